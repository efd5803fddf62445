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
// one per line after a "--" line, to calls.txt; STANDIN_MODE makes it fail (echoing its arguments,
// as a mount program may) or hang.
constexpr char kStandIn[] = R"(#!/bin/sh
{ echo "-- ${0##*/}"; for a in "$@"; do echo "$a"; done; } >> "$STANDIN_LOG"
case "$STANDIN_MODE" in
  fail) echo "cannot mount $1: authentication error" >&2; exit 68 ;;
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

TEST_F(NasTest, MountPointsOutsideTheHomeAreRefusedBeforeAnythingIsMade) {
  for (const std::string& mp : {std::string("/"), home_.path(), home_.Join("Library/LaunchAgents"),
                                std::string("relative/m"), home_.Join("Tavrin/../../etc"), std::string("/mnt/x")}) {
    auto st = mgr_.Mount(*ctx_, {"r", "R", "h", "s", "", "", mp});
    ASSERT_FALSE(st.ok()) << mp;
    EXPECT_THAT(st.error().message(), HasSubstr(" refused: ")) << mp;
    EXPECT_FALSE(mgr_.MountPoint("r").has_value()) << mp;
  }
  EXPECT_TRUE(Calls().empty());
  EXPECT_EQ(testing::FileMode(home_.Join("Library")), -1);
  EXPECT_EQ(testing::FileMode(home_.Join("Tavrin")), -1);
  EXPECT_TRUE(mgr_.Mount(*ctx_, {"ok", "Ok", "h", "s", "", "", "~/Tavrin/NAS/ok"}).ok());
}

TEST_F(NasTest, MountAddressForms) {
  struct Case {
    std::string user, password, share, want_address;
  } cases[] = {
      {"ann@corp", "p:w d", "/media", "//ann%40corp:p%3Aw%20d@nas.local/media"},
      {"ann", "", "media", "//ann@nas.local/media"},
      {"", "secret", "//media", "//nas.local//media"},  // no user: the password is not used
  };
  int n = 0;
  for (const auto& c : cases) {
    std::string mp = home_.Join("m" + std::to_string(n++));
    ASSERT_TRUE(mgr_.Mount(*ctx_, {"id" + mp, "Share", "nas.local", c.share, c.user, c.password, mp}).ok());
    ASSERT_FALSE(Calls().empty());
    EXPECT_EQ(Calls().back(), (std::vector<std::string>{"mount_smbfs", c.want_address, mp}));
    EXPECT_EQ(mgr_.MountPoint("id" + mp), mp);
  }
  EXPECT_TRUE(logs_.Contains("[nas] mounting \"Share\" → " + home_.Join("m0")));
  EXPECT_TRUE(logs_.Contains("[nas] mounted \"Share\" at " + home_.Join("m0")));
}

TEST_F(NasTest, RecordedConnectionRunsNoCommandAndAFullFolderIsMountedOn) {
  Connection c{"c1", "Office", "h", "s", "", "", home_.Join("office")};
  ASSERT_TRUE(mgr_.Mount(*ctx_, c).ok());
  size_t logged = logs_.Messages().size();
  c.mount_point = home_.Join("elsewhere");  // a recorded ID is not touched, wherever the list now points
  ASSERT_TRUE(mgr_.Mount(*ctx_, c).ok());
  EXPECT_EQ(Calls().size(), 1u);
  EXPECT_EQ(logs_.Messages().size(), logged);
  EXPECT_EQ(mgr_.MountPoint("c1"), home_.Join("office"));

  // What Finder leaves in a folder it has shown does not make the folder a mount.
  testing::WriteFile(home_.Join("full/.DS_Store"), "x");
  testing::WriteFile(home_.Join("full/file.txt"), "x");
  ASSERT_TRUE(mgr_.Mount(*ctx_, {"c2", "Full", "h", "s", "", "", home_.Join("full")}).ok());
  ASSERT_EQ(Calls().size(), 2u);
  EXPECT_EQ(Calls().back(), (std::vector<std::string>{"mount_smbfs", "//h/s", home_.Join("full")}));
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
  std::vector<Connection> list = {{"x", "Secret Share", "h", "s", "ann", "hunter2 pw", home_.Join("x")}};
  mgr_.MountAll(*ctx_, list);
  EXPECT_FALSE(mgr_.MountPoint("x").has_value());
  EXPECT_TRUE(
      logs_.Contains("[nas] mount \"Secret Share\" failed: mount: mount_smbfs: exit status 68 — cannot "
                     "mount //ann:*****@h/s: authentication error"));
  for (const auto& m : logs_.Messages()) {
    EXPECT_THAT(m, Not(HasSubstr("hunter2"))) << m;
  }
  mgr_.MountAll(*ctx_, list);  // not recorded, so tried again
  EXPECT_EQ(Calls().size(), 2u);
}

TEST_F(NasTest, MissingProgramFailsWithTheLookupError) {
  testing::ScopedEnv empty("PATH", home_.Join("nothing-here"));
  auto st = mgr_.Mount(*ctx_, {"m", "M", "h", "s", "", "", home_.Join("m")});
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
    mgr_.MountAll(*ctx_, {{id, id, "nas.local", "Photos", "", "", home_.Join(id)}});
    auto state = mgr_.MountState(id);
    EXPECT_EQ(state.error, c.want);
    EXPECT_EQ(state.mounted_at, "");
  }
  testing::ScopedEnv empty("PATH", home_.Join("nothing-here"));
  mgr_.MountAll(*ctx_, {{"gone", "gone", "nas.local", "Photos", "", "", home_.Join("gone")}});
  EXPECT_EQ(mgr_.MountState("gone").error, "The mount program (mount_smbfs) is not installed on this computer");
  EXPECT_EQ(mgr_.MountState("never tried").error, "");
}

TEST_F(NasTest, MountedAtOnlyWhileTheShareIsMounted) {
  // The stand-in succeeds without mounting anything: the directory is not a mount point.
  mgr_.MountAll(*ctx_, {{"a", "A", "h", "s", "", "", home_.Join("a")}});
  ASSERT_TRUE(mgr_.MountPoint("a").has_value());
  auto state = mgr_.MountState("a");
  EXPECT_EQ(state.mounted_at, "");
  EXPECT_EQ(state.error, "The share is no longer mounted at " + home_.Join("a"));
}

TEST_F(NasTest, CancellationKillsAHangingMount) {
  testing::ScopedEnv hang("STANDIN_MODE", "hang");
  auto ctx = base::WithTimeout(ctx_, 300ms);
  auto started = std::chrono::steady_clock::now();
  auto st = mgr_.Mount(*ctx, {"h", "H", "h", "s", "", "", home_.Join("h")});
  EXPECT_FALSE(st.ok());
  EXPECT_LT(std::chrono::steady_clock::now() - started, 60s);  // far below the stand-in's 600 s
  EXPECT_FALSE(mgr_.MountPoint("h").has_value());
}

TEST_F(NasTest, TestConnectionMountsThenUnmountsAtThePointGiven) {
  std::string mp = home_.Join("probe/");
  ASSERT_TRUE(TestConnection(*ctx_, "h", "s", "u", "p", mp, 0ms).ok());
  auto calls = Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0], (std::vector<std::string>{"mount_smbfs", "//u:p@h/s", home_.Join("probe")}));
  EXPECT_EQ(calls[1], (std::vector<std::string>{"diskutil", "unmount", mp}));

  testing::ScopedEnv fail("STANDIN_MODE", "fail");
  EXPECT_FALSE(TestConnection(*ctx_, "h", "s", "", "", home_.Join("probe2"), 0ms).ok());
}

TEST_F(NasTest, UnmountForgetsOnlyWhatThisProcessMounted) {
  ASSERT_TRUE(mgr_.Mount(*ctx_, {"a", "A", "h", "s", "", "", home_.Join("a")}).ok());
  ASSERT_TRUE(mgr_.Unmount(*ctx_, "unknown").ok());
  EXPECT_EQ(Calls().size(), 1u);

  ASSERT_TRUE(mgr_.Unmount(*ctx_, "a").ok());
  EXPECT_EQ(Calls().back(), (std::vector<std::string>{"diskutil", "unmount", home_.Join("a")}));
  EXPECT_FALSE(mgr_.MountPoint("a").has_value());
  ASSERT_TRUE(mgr_.Mount(*ctx_, {"a", "A", "h", "s", "", "", home_.Join("a")}).ok());  // mounted anew
  EXPECT_EQ(Calls().back()[0], "mount_smbfs");
}

}  // namespace
}  // namespace tavrin::nas
