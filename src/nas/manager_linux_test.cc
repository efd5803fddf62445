// The mount manager over this platform's mount program, with stand-ins for it: mount point rules,
// SMB address forms, no password in failures, plain-word states, cancellation, test mounts,
// unmounting only our own; and a real mount point in a mount namespace of the test's own.
#include "nas/manager.h"

#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/fs.h"
#include "base/subprocess.h"
#include "nas/mount.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace tavrin::nas {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Stand-ins for the system's mount programs, first (and only) on PATH. Each appends its arguments,
// one per line after a "--" line, to calls.txt, and keeps its environment and what it read on its
// standard input in calls.txt.<program>.env and .stdin (its last call's); STANDIN_MODE makes it
// fail (echoing its arguments and input, as a mount program may) or hang.
constexpr char kStandIn[] = R"(#!/bin/sh
{ echo "-- ${0##*/}"; for a in "$@"; do echo "$a"; done; } >> "$STANDIN_LOG"
/usr/bin/env > "$STANDIN_LOG.${0##*/}.env"
/bin/cat > "$STANDIN_LOG.${0##*/}.stdin"
case "$STANDIN_MODE" in
  fail) echo "cannot mount $1 as $(/bin/cat "$STANDIN_LOG.${0##*/}.stdin"): authentication error" >&2; exit 68 ;;
  hang) exec /bin/sleep 600 ;;
  say) echo "$STANDIN_SAY" >&2; exit 1 ;;
esac
exit 0
)";

// What a symbolic link points to; empty when it cannot be read.
std::string LinkTarget(const std::string& path) {
  char buf[256];
  ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
  return n < 0 ? "" : std::string(buf, static_cast<size_t>(n));
}

class NasTest : public ::testing::Test {
 protected:
  NasTest() {
    for (const char* name : {"mount_smbfs", "diskutil"}) testing::WriteFile(bin_.Join(name), kStandIn, 0755);
  }

  // Every call the stand-ins saw, each as its program name followed by its arguments.
  std::vector<std::vector<std::string>> Calls() const {
    std::vector<std::vector<std::string>> calls;
    std::string text = testing::ReadFile(bin_.Join("calls.txt"));
    size_t pos = 0;
    while (pos < text.size()) {
      size_t end = text.find('\n', pos);
      std::string line = text.substr(pos, end - pos);
      pos = end == std::string::npos ? text.size() : end + 1;
      if (line.rfind("-- ", 0) == 0) {
        calls.push_back({line.substr(3)});
      } else if (!calls.empty()) {
        calls.back().push_back(line);
      }
    }
    return calls;
  }

  // A mount point inside the network drives' folder, which is made when missing.
  std::string Nas(const std::string& name) const { return home_.Join("Tavrin/NAS/" + name); }

  testing::TempHome home_;
  testing::TempDir bin_;
  testing::ScopedEnv path_{"PATH", bin_.path()};
  testing::ScopedEnv log_{"STANDIN_LOG", bin_.Join("calls.txt")};
  testing::ScopedEnv mode_{"STANDIN_MODE", "ok"};
  testing::LogCapture logs_;
  base::ContextPtr ctx_ = base::WithCancel(base::Context::Background());
  Manager mgr_{0ms};
};

TEST(SmbURLEncode, EscapesOnlyTheEightAddressCharacters) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"a b", "a%20b"},
      {"x@y", "x%40y"},
      {"#%/:?@\\", "%23%25%2F%3A%3F%40%5C"},
      {"plain-Name_1.+=!", "plain-Name_1.+=!"},
      {"pässwört €", "pässwört%20€"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(SmbUrlEncode(c.in), c.want) << c.in;
}

TEST_F(NasTest, MountPointsInHiddenOrSystemPlacesAreRefusedBeforeAnythingIsMade) {
  for (const std::string& mp :
       {std::string("/"), home_.path(), std::string("~"), home_.Join("Library/LaunchAgents"), std::string("relative/m"),
        home_.Join("Tavrin/../../etc"), std::string("/mnt/x"), std::string("/etc/x"), std::string("~/.ssh"),
        home_.Join(".config/autostart"), home_.Join("Tavrin/NAS/../../.local/bin"), home_.Join("Tavrin/NAS")}) {
    auto st = mgr_.Mount(*ctx_, {"r", "R", "h", "s", "", "", mp});
    ASSERT_FALSE(st.ok()) << mp;
    EXPECT_THAT(st.error().message(), HasSubstr(" refused: ")) << mp;
    EXPECT_TRUE(base::Is(st.error(), base::ErrorKind::kRefused)) << mp;
    EXPECT_FALSE(mgr_.MountPoint("r").has_value()) << mp;
  }
  EXPECT_TRUE(Calls().empty());
  for (const char* made : {"Library", "Tavrin", ".ssh", ".config", ".local"}) {
    EXPECT_EQ(testing::FileMode(home_.Join(made)), -1) << made;
  }
  EXPECT_TRUE(mgr_.Mount(*ctx_, {"ok", "Ok", "h", "s", "", "", "~/Tavrin/NAS/ok"}).ok());
}

// Outside the network drives' folder a share goes only onto a folder the person picked, existing
// and empty: it would hide whatever the folder holds (and a link may lead anywhere).
TEST_F(NasTest, OutsideTheNasFolderOnlyAnEmptyFolderIsMountedOn) {
  ASSERT_TRUE(base::MkdirAll(home_.Join("Shares/Office"), 0750).ok());
  testing::WriteFile(home_.Join("Shown/.DS_Store"), "x");  // Finder's view settings are no content
  testing::WriteFile(home_.Join("Documents/letter.txt"), "x");
  ASSERT_TRUE(base::MkdirAll(home_.Join(".ssh"), 0700).ok());
  ASSERT_EQ(::symlink(home_.Join(".ssh").c_str(), home_.Join("innocent").c_str()), 0);
  struct Case {
    std::string mount_point;
    std::string refusal;  // "" when mounted
  } cases[] = {
      {Nas("Fresh"), ""},
      {home_.Join("Shares/Office"), ""},
      {home_.Join("Shown"), ""},
      {home_.Join("bin"), "no such folder: pick an empty folder, or leave the mount point out for one in ~/Tavrin/NAS"},
      {home_.Join("Documents"), "the folder is not empty: the share would hide what it holds"},
      {home_.Join("innocent"), "it leads to " + home_.Join(".ssh") + ": inside the hidden folder ~/.ssh"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mount_point);
    size_t calls = Calls().size();
    std::string id = "c" + std::to_string(n++);
    auto st = mgr_.Mount(*ctx_, {id, id, "h", "s", "", "", c.mount_point});
    if (c.refusal.empty()) {
      EXPECT_TRUE(st.ok()) << st.error().message();
      ASSERT_EQ(Calls().size(), calls + 1);
      EXPECT_EQ(Calls().back(), (std::vector<std::string>{"mount_smbfs", "//h/s", c.mount_point}));
    } else {
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.error().message(), "mount point " + c.mount_point + " refused: " + c.refusal);
      EXPECT_TRUE(base::Is(st.error(), base::ErrorKind::kRefused));
      EXPECT_EQ(Calls().size(), calls);
    }
  }
  EXPECT_EQ(testing::FileMode(home_.Join("bin")), -1);

  // Nor is anything made through a link that leads out of the network drives' folder.
  ASSERT_TRUE(base::MkdirAll(home_.Join(".config"), 0700).ok());
  ASSERT_TRUE(base::MkdirAll(home_.Join("Tavrin"), 0750).ok());
  ASSERT_EQ(::rename(home_.Join("Tavrin/NAS").c_str(), home_.Join("Tavrin/Old").c_str()), 0);
  ASSERT_EQ(::symlink(home_.Join(".config").c_str(), home_.Join("Tavrin/NAS").c_str()), 0);
  auto st = mgr_.Mount(*ctx_, {"l", "L", "h", "s", "", "", Nas("autostart")});
  ASSERT_FALSE(st.ok());
  EXPECT_THAT(st.error().message(), HasSubstr("inside the hidden folder ~/.config"));
  EXPECT_EQ(testing::FileMode(home_.Join(".config/autostart")), -1);
}

// Anyone can read a program's command line (ps); its environment and input are this user's.
TEST_F(NasTest, ThePasswordReachesTheMountProgramOnItsStandardInputOnly) {
  const std::string password = "hunter2 p@ss:w";
  ASSERT_TRUE(mgr_.Mount(*ctx_, {"o", "Office", "nas.local", "media", "ann", password, Nas("Office")}).ok());
  auto calls = Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0], (std::vector<std::string>{"mount_smbfs", "//ann@nas.local/media", Nas("Office")}));
  for (const auto& arg : calls[0]) EXPECT_THAT(arg, Not(HasSubstr("hunter2")));
  std::string env = testing::ReadFile(bin_.Join("calls.txt.mount_smbfs.env"));
  ASSERT_THAT(env, HasSubstr("STANDIN_LOG="));
  EXPECT_THAT(env, Not(HasSubstr("hunter2")));
  EXPECT_EQ(testing::ReadFile(bin_.Join("calls.txt.mount_smbfs.stdin")), password + "\n");

  // Without a password the program reads nothing.
  ASSERT_TRUE(mgr_.Mount(*ctx_, {"b", "Bob", "nas.local", "media", "bob", "", Nas("Bob")}).ok());
  EXPECT_EQ(Calls().back(), (std::vector<std::string>{"mount_smbfs", "//bob@nas.local/media", Nas("Bob")}));
  EXPECT_EQ(testing::ReadFile(bin_.Join("calls.txt.mount_smbfs.stdin")), "");
}

TEST_F(NasTest, MountAddressForms) {
  struct Case {
    std::string user, password, share, want_address;
  } cases[] = {
      {"ann@corp", "p:w d", "/media", "//ann%40corp@nas.local/media"},
      {"ann", "", "media", "//ann@nas.local/media"},
      {"", "secret", "//media", "//nas.local//media"},  // no user: the password is not used
  };
  int n = 0;
  for (const auto& c : cases) {
    std::string mp = Nas("m" + std::to_string(n++));
    ASSERT_TRUE(mgr_.Mount(*ctx_, {"id" + mp, "Share", "nas.local", c.share, c.user, c.password, mp}).ok());
    ASSERT_FALSE(Calls().empty());
    EXPECT_EQ(Calls().back(), (std::vector<std::string>{"mount_smbfs", c.want_address, mp}));
    EXPECT_EQ(mgr_.MountPoint("id" + mp), mp);
  }
  EXPECT_TRUE(logs_.Contains("[nas] mounting \"Share\" → " + Nas("m0")));
  EXPECT_TRUE(logs_.Contains("[nas] mounted \"Share\" at " + Nas("m0")));
}

TEST_F(NasTest, RecordedConnectionRunsNoCommandAndAFullFolderIsMountedOn) {
  Connection c{"c1", "Office", "h", "s", "", "", Nas("office")};
  ASSERT_TRUE(mgr_.Mount(*ctx_, c).ok());
  size_t logged = logs_.Messages().size();
  c.mount_point = home_.Join("elsewhere");  // a recorded ID is not touched, wherever the list now points
  ASSERT_TRUE(mgr_.Mount(*ctx_, c).ok());
  EXPECT_EQ(Calls().size(), 1u);
  EXPECT_EQ(logs_.Messages().size(), logged);
  EXPECT_EQ(mgr_.MountPoint("c1"), Nas("office"));

  // What Finder leaves in a folder it has shown does not make the folder a mount.
  testing::WriteFile(Nas("full/.DS_Store"), "x");
  testing::WriteFile(Nas("full/file.txt"), "x");
  ASSERT_TRUE(mgr_.Mount(*ctx_, {"c2", "Full", "h", "s", "", "", Nas("full")}).ok());
  ASSERT_EQ(Calls().size(), 2u);
  EXPECT_EQ(Calls().back(), (std::vector<std::string>{"mount_smbfs", "//h/s", Nas("full")}));
  EXPECT_FALSE(logs_.Contains("already mounted"));
  EXPECT_EQ(mgr_.MountState("c2").mounted_at, "");
}

// Runs again in a mount namespace of its own (unshare -m), where a tmpfs can be mounted without
// touching this machine's mounts.
TEST_F(NasTest, AMountPointCountsAsMountedUntilItIsUnmounted) {
  std::string share = home_.Join("share");
  const char* outer = std::getenv("TAVRIN_NAS_MOUNT_NAMESPACE");  // the namespace of the first run
  if (outer == nullptr) {
    if (geteuid() != 0) GTEST_SKIP() << "a mount namespace needs root";
    auto exe = base::ExecutablePath();
    ASSERT_TRUE(exe.ok());
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    base::SubprocessOptions opts;
    opts.program = "/usr/bin/unshare";
    opts.args = {"--mount", "--propagation", "private", *exe,
                 fmt::format("--gtest_filter={}.{}", test->test_suite_name(), test->name())};
    opts.env = {{"TAVRIN_NAS_MOUNT_NAMESPACE", LinkTarget("/proc/self/ns/mnt")}};
    opts.output = base::OutputMode::kCapture;
    auto run = base::Run(*ctx_, opts);
    ASSERT_TRUE(run.ok()) << run.error().message();
    EXPECT_TRUE(run->status.Success()) << run->output;
    EXPECT_THAT(run->output, HasSubstr("[  PASSED  ] 1 test.")) << run->output;
    return;
  }
  // Never in the first run's namespace, whoever set the variable.
  ASSERT_THAT(outer, StartsWith("mnt:["));
  ASSERT_NE(LinkTarget("/proc/self/ns/mnt"), outer);
  ASSERT_TRUE(base::MkdirAll(share, 0750).ok());
  EXPECT_FALSE(IsMountPoint(share));
  ASSERT_EQ(::mount("tmpfs", share.c_str(), "tmpfs", 0, "size=1m"), 0) << base::ErrnoText(errno);
  EXPECT_TRUE(IsMountPoint(share));
  EXPECT_TRUE(IsMountPoint(share + "/"));

  ASSERT_TRUE(mgr_.Mount(*ctx_, {"m", "M", "h", "s", "", "", share}).ok());
  EXPECT_TRUE(Calls().empty());
  EXPECT_TRUE(logs_.Contains("[nas] \"M\" already mounted at " + share));
  EXPECT_EQ(mgr_.MountState("m").mounted_at, share);
  EXPECT_EQ(mgr_.MountState("m").error, "");

  ASSERT_EQ(::umount(share.c_str()), 0) << base::ErrnoText(errno);
  EXPECT_EQ(mgr_.MountState("m").mounted_at, "");
  EXPECT_EQ(mgr_.MountState("m").error, "The share is no longer mounted at " + share);
}

TEST_F(NasTest, FailuresCarryTheirTextWithoutThePasswordAndAreNotRecorded) {
  testing::WriteFile(home_.Join("afile"), "x");
  auto st = mgr_.Mount(*ctx_, {"f", "F", "h", "s", "", "", home_.Join("afile")});
  ASSERT_FALSE(st.ok());
  EXPECT_THAT(st.error().message(), HasSubstr("create mount point " + home_.Join("afile") + ": "));
  EXPECT_TRUE(Calls().empty());

  testing::ScopedEnv fail("STANDIN_MODE", "fail");
  std::vector<Connection> list = {{"x", "Secret Share", "h", "s", "ann", "hunter2 pw", Nas("x")}};
  mgr_.MountAll(*ctx_, list);
  EXPECT_FALSE(mgr_.MountPoint("x").has_value());
  EXPECT_TRUE(
      logs_.Contains("[nas] mount \"Secret Share\" failed: mount: mount_smbfs: exit status 68 — cannot "
                     "mount //ann@h/s as *****: authentication error"));
  for (const auto& m : logs_.Messages()) {
    EXPECT_THAT(m, Not(HasSubstr("hunter2"))) << m;
  }
  mgr_.MountAll(*ctx_, list);  // not recorded, so tried again
  EXPECT_EQ(Calls().size(), 2u);
}

TEST_F(NasTest, MissingProgramFailsWithTheLookupError) {
  testing::ScopedEnv empty("PATH", home_.Join("nothing-here"));
  auto st = mgr_.Mount(*ctx_, {"m", "M", "h", "s", "", "", Nas("m")});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "mount: mount_smbfs: exec: \"mount_smbfs\": executable file not found in $PATH");
}

TEST_F(NasTest, MountStateTellsWhyInPlainWords) {
  testing::ScopedEnv say("STANDIN_MODE", "say");
  struct Case {
    std::string said, want;
  } cases[] = {
      {"mount_smbfs: server connection failed: No route to host", "Can't reach nas.local: the host is unreachable"},
      {"mount_smbfs: server connection failed: Operation timed out", "Can't reach nas.local: the host is unreachable"},
      {"mount_smbfs: server rejected the connection: Authentication error",
       "The server refused the sign-in: check the user name and password"},
      {"mount_smbfs: mount error: Permission denied",
       "The server refused the sign-in: check the user name and password"},
      {"mount_smbfs: share does not exist", "The share \"Photos\" was not found on nas.local"},
      {"something else entirely", "mount: mount_smbfs: exit status 1 — something else entirely"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.said);
    testing::ScopedEnv text("STANDIN_SAY", c.said);
    std::string id = "c" + std::to_string(n++);
    mgr_.MountAll(*ctx_, {{id, id, "nas.local", "Photos", "", "", Nas(id)}});
    auto state = mgr_.MountState(id);
    EXPECT_EQ(state.error, c.want);
    EXPECT_EQ(state.mounted_at, "");
  }
  testing::ScopedEnv empty("PATH", home_.Join("nothing-here"));
  mgr_.MountAll(*ctx_, {{"gone", "gone", "nas.local", "Photos", "", "", Nas("gone")}});
  EXPECT_EQ(mgr_.MountState("gone").error, "The mount program (mount_smbfs) is not installed on this computer");
  EXPECT_EQ(mgr_.MountState("never tried").error, "");
}

TEST_F(NasTest, MountedAtOnlyWhileTheShareIsMounted) {
  // The stand-in succeeds without mounting anything: the directory is not a mount point.
  mgr_.MountAll(*ctx_, {{"a", "A", "h", "s", "", "", Nas("a")}});
  ASSERT_TRUE(mgr_.MountPoint("a").has_value());
  auto state = mgr_.MountState("a");
  EXPECT_EQ(state.mounted_at, "");
  EXPECT_EQ(state.error, "The share is no longer mounted at " + Nas("a"));
}

TEST_F(NasTest, CancellationKillsAHangingMount) {
  testing::ScopedEnv hang("STANDIN_MODE", "hang");
  auto ctx = base::WithTimeout(ctx_, 300ms);
  auto started = std::chrono::steady_clock::now();
  auto st = mgr_.Mount(*ctx, {"h", "H", "h", "s", "", "", Nas("h")});
  EXPECT_FALSE(st.ok());
  EXPECT_LT(std::chrono::steady_clock::now() - started, 60s);  // far below the stand-in's 600 s
  EXPECT_FALSE(mgr_.MountPoint("h").has_value());
}

TEST_F(NasTest, TestConnectionMountsThenUnmountsAtThePointGiven) {
  std::string mp = home_.Join("probe/");
  ASSERT_TRUE(TestConnection(*ctx_, "h", "s", "u", "p", mp, 0ms).ok());
  auto calls = Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0], (std::vector<std::string>{"mount_smbfs", "//u@h/s", home_.Join("probe")}));
  EXPECT_EQ(testing::ReadFile(bin_.Join("calls.txt.mount_smbfs.stdin")), "p\n");
  EXPECT_EQ(calls[1], (std::vector<std::string>{"diskutil", "unmount", mp}));

  testing::ScopedEnv fail("STANDIN_MODE", "fail");
  EXPECT_FALSE(TestConnection(*ctx_, "h", "s", "", "", home_.Join("probe2"), 0ms).ok());
}

TEST_F(NasTest, UnmountForgetsOnlyWhatThisProcessMounted) {
  ASSERT_TRUE(mgr_.Mount(*ctx_, {"a", "A", "h", "s", "", "", Nas("a")}).ok());
  ASSERT_TRUE(mgr_.Unmount(*ctx_, "unknown").ok());
  EXPECT_EQ(Calls().size(), 1u);

  ASSERT_TRUE(mgr_.Unmount(*ctx_, "a").ok());
  EXPECT_EQ(Calls().back(), (std::vector<std::string>{"diskutil", "unmount", Nas("a")}));
  EXPECT_FALSE(mgr_.MountPoint("a").has_value());
  ASSERT_TRUE(mgr_.Mount(*ctx_, {"a", "A", "h", "s", "", "", Nas("a")}).ok());  // mounted anew
  EXPECT_EQ(Calls().back()[0], "mount_smbfs");
}

}  // namespace
}  // namespace tavrin::nas
