// Atomic writes and their modes, directories, home and executable paths, path joining, free folder
// paths and the checks on server-given paths.
#include "base/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace tavrin::base {
namespace {

using testing::FileMode;
using testing::TempDir;

// Restores the process umask when a test ends.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : previous_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(previous_); }

 private:
  mode_t previous_;
};

TEST(FsTest, ReadFileRoundTripsBytesAndReportsMissingAsNotFound) {
  TempDir dir;
  std::string data("line\n\0binary\xff", 13);
  ASSERT_TRUE(WriteFile(dir.Join("f"), data, 0600).ok());
  auto read = ReadFile(dir.Join("f"));
  ASSERT_TRUE(read.ok()) << read.error().message();
  EXPECT_EQ(*read, data);

  auto missing = ReadFile(dir.Join("missing"));
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(Is(missing.error(), ErrorKind::kNotFound));
  EXPECT_EQ(missing.error().message(), "open " + dir.Join("missing") + ": No such file or directory");
}

TEST(FsTest, NewFileGetsExactlyTheModeWhateverTheUmask) {
  struct Case {
    mode_t umask;
    mode_t mode;
  };
  for (Case c : {Case{0, 0600}, Case{077, 0644}, Case{022, 0660}, Case{077, 0600}}) {
    SCOPED_TRACE(fmt::format("umask {:o} mode {:o}", c.umask, c.mode));
    ScopedUmask mask(c.umask);
    TempDir dir;
    ASSERT_TRUE(WriteFile(dir.Join("state"), "x", c.mode).ok());
    EXPECT_EQ(FileMode(dir.Join("state")), static_cast<int>(c.mode));
  }
}

TEST(FsTest, RewriteTruncatesAndKeepsTheExistingMode) {
  ScopedUmask mask(077);
  TempDir dir;
  std::string path = dir.Join("state");
  ASSERT_TRUE(WriteFile(path, "a much longer first content", 0644).ok());
  ASSERT_TRUE(WriteFile(path, "short", 0600).ok());
  EXPECT_EQ(FileMode(path), 0644);
  EXPECT_EQ(testing::ReadFile(path), "short");
}

// The new content arrives in one step: whoever holds the old file keeps reading the old content,
// and the path never shows a mix of the two.
TEST(FsTest, RewriteReplacesTheFileInOneStep) {
  TempDir dir;
  std::string path = dir.Join("tokens.json");
  ASSERT_TRUE(WriteFile(path, "old content", 0600).ok());
  int held = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_TRUE(WriteFile(path, "new", 0600).ok());
  char buf[64] = {};
  ssize_t n = ::pread(held, buf, sizeof buf - 1, 0);
  ::close(held);
  EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), "old content");
  EXPECT_EQ(testing::ReadFile(path), "new");
  EXPECT_EQ(FileMode(path), 0600);
}

// A write that cannot be completed leaves what was there and no temporary file behind.
TEST(FsTest, FailedWriteLeavesNoTemporaryFile) {
  TempDir dir;
  ASSERT_EQ(::mkdir(dir.Join("state").c_str(), 0700), 0);  // nothing can be renamed over it
  auto st = WriteFile(dir.Join("state"), "x", 0600);
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().message().find("rename "), std::string::npos) << st.error().message();
  DIR* d = ::opendir(dir.path().c_str());
  ASSERT_NE(d, nullptr);
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(d);
  EXPECT_EQ(names, std::vector<std::string>{"state"});
}

TEST(FsTest, WriteFileIntoMissingDirectoryFails) {
  TempDir dir;
  auto st = WriteFile(dir.Join("no/such/file"), "x", 0600);
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(Is(st.error(), ErrorKind::kNotFound));
}

TEST(FsTest, MkdirAllCreatesParentsWithModeAndLeavesExistingDirectoriesAlone) {
  ScopedUmask mask(077);
  TempDir dir;
  ASSERT_EQ(::mkdir(dir.Join("existing").c_str(), 0700), 0);

  ASSERT_TRUE(MkdirAll(dir.Join("existing/a/b/c"), 0751).ok());
  EXPECT_EQ(FileMode(dir.Join("existing")), 0700);
  for (const char* made : {"existing/a", "existing/a/b", "existing/a/b/c"}) {
    EXPECT_EQ(FileMode(dir.Join(made)), 0751) << made;
  }
  // Once more changes nothing and succeeds.
  ASSERT_TRUE(::chmod(dir.Join("existing/a/b/c").c_str(), 0700) == 0);
  ASSERT_TRUE(MkdirAll(dir.Join("existing/a/b/c"), 0755).ok());
  EXPECT_EQ(FileMode(dir.Join("existing/a/b/c")), 0700);
}

TEST(FsTest, MkdirAllFailsOnAFileInTheWay) {
  TempDir dir;
  testing::WriteFile(dir.Join("file"), "x");
  for (const char* target : {"file", "file/sub"}) {
    auto st = MkdirAll(dir.Join(target), 0755);
    ASSERT_FALSE(st.ok()) << target;
    EXPECT_NE(st.error().message().find("Not a directory"), std::string::npos) << st.error().message();
  }
}

TEST(FsTest, HomeDirNeedsANonEmptyHome) {
  {
    testing::ScopedEnv home("HOME", "/home/someone");
    auto h = HomeDir();
    ASSERT_TRUE(h.ok());
    EXPECT_EQ(*h, "/home/someone");
  }
  for (const std::optional<std::string>& value : {std::optional<std::string>(), std::optional<std::string>("")}) {
    testing::ScopedEnv home("HOME", value);
    auto h = HomeDir();
    ASSERT_FALSE(h.ok());
    EXPECT_EQ(h.error().message(), "$HOME is not defined");
  }
}

TEST(FsTest, ExecutablePathIsThisTestBinary) {
  auto path = ExecutablePath();
  ASSERT_TRUE(path.ok()) << path.error().message();
  ASSERT_FALSE(path->empty());
  EXPECT_EQ((*path)[0], '/');
  EXPECT_EQ(path->substr(path->rfind('/') + 1), "base_test");
  EXPECT_TRUE(IsExecutableFile(*path));
}

TEST(FsTest, ModifiedTimeIsTheContentChangeToTheNanosecond) {
  TempDir dir;
  testing::WriteFile(dir.Join("f"), "x", 0644);
  const struct timespec times[2] = {{1000, 5}, {1700000000, 123456789}};  // access, modification
  ASSERT_EQ(::utimensat(AT_FDCWD, dir.Join("f").c_str(), times, 0), 0);
  struct stat st {};
  ASSERT_EQ(::stat(dir.Join("f").c_str(), &st), 0);
  struct timespec modified = ModifiedTime(st);
  EXPECT_EQ(modified.tv_sec, 1700000000);
  EXPECT_EQ(modified.tv_nsec, 123456789);
}

TEST(FsTest, RenameNoReplaceAtNeverOverwrites) {
  TempDir dir;
  testing::WriteFile(dir.Join("new"), "new", 0644);
  testing::WriteFile(dir.Join("taken"), "old", 0644);

  errno = 0;
  EXPECT_EQ(RenameNoReplaceAt(AT_FDCWD, dir.Join("new"), dir.Join("taken")), -1);
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(testing::ReadFile(dir.Join("taken")), "old");
  EXPECT_EQ(testing::ReadFile(dir.Join("new")), "new");

  ASSERT_EQ(::mkdir(dir.Join("sub").c_str(), 0755), 0);  // a directory is taken too
  EXPECT_EQ(RenameNoReplaceAt(AT_FDCWD, dir.Join("new"), dir.Join("sub")), -1);
  EXPECT_EQ(errno, EEXIST);

  ASSERT_EQ(RenameNoReplaceAt(AT_FDCWD, dir.Join("new"), dir.Join("free")), 0);
  EXPECT_EQ(testing::ReadFile(dir.Join("free")), "new");
  EXPECT_EQ(::access(dir.Join("new").c_str(), F_OK), -1);

  EXPECT_EQ(RenameNoReplaceAt(AT_FDCWD, dir.Join("new"), dir.Join("again")), -1);
  EXPECT_EQ(errno, ENOENT);
}

// The way down from a folder follows no link, wherever it points; the folder itself may be one.
TEST(FsTest, OpenDirBelowFollowsNoLink) {
  TempDir dir;
  const std::string root = dir.Join("root");
  ASSERT_TRUE(MkdirAll(root + "/a/b", 0755).ok());
  ASSERT_TRUE(MkdirAll(dir.Join("outside"), 0755).ok());
  testing::WriteFile(root + "/file", "x", 0644);
  ASSERT_EQ(::symlink(dir.Join("outside").c_str(), (root + "/out").c_str()), 0);
  ASSERT_EQ(::symlink("b", (root + "/a/inner").c_str()), 0);  // even a link that stays inside
  ASSERT_EQ(::symlink(root.c_str(), dir.Join("root-link").c_str()), 0);
  struct Case {
    std::string root, dir;
    std::optional<ErrorKind> error;
  };
  const Case cases[] = {
      {root, root, std::nullopt},
      {root, root + "/a/b", std::nullopt},
      {dir.Join("root-link"), dir.Join("root-link/a"), std::nullopt},
      {root, root + "/out", ErrorKind::kRefused},
      {root, root + "/out/x", ErrorKind::kRefused},
      {root, root + "/a/inner", ErrorKind::kRefused},
      {root, root + "/missing", ErrorKind::kNotFound},
      {root, root + "/file", ErrorKind::kNotFound},
      {root, dir.Join("outside"), ErrorKind::kRefused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir);
    auto fd = OpenDirBelow(c.root, c.dir);
    ASSERT_EQ(fd.ok(), !c.error.has_value()) << (fd.ok() ? "" : fd.error().message());
    if (fd.ok()) {
      struct stat st {};
      EXPECT_EQ(::fstat(*fd, &st), 0);
      EXPECT_TRUE(S_ISDIR(st.st_mode));
      ::close(*fd);
    } else {
      EXPECT_TRUE(Is(fd.error(), *c.error)) << fd.error().message();
    }
  }
}

TEST(FsTest, IsExecutableFile) {
  TempDir dir;
  testing::WriteFile(dir.Join("plain"), "x", 0644);
  testing::WriteFile(dir.Join("tool"), "#!/bin/sh\n", 0755);
  testing::WriteFile(dir.Join("owner-only"), "#!/bin/sh\n", 0700);
  ASSERT_EQ(::mkdir(dir.Join("dir").c_str(), 0755), 0);
  ASSERT_EQ(::symlink(dir.Join("tool").c_str(), dir.Join("link-to-tool").c_str()), 0);
  ASSERT_EQ(::symlink(dir.Join("plain").c_str(), dir.Join("link-to-plain").c_str()), 0);
  ASSERT_EQ(::symlink(dir.Join("gone").c_str(), dir.Join("dangling").c_str()), 0);

  struct Case {
    const char* name;
    bool executable;
  };
  for (Case c :
       {Case{"plain", false}, Case{"tool", true}, Case{"owner-only", true}, Case{"dir", false},
        Case{"link-to-tool", true}, Case{"link-to-plain", false}, Case{"dangling", false}, Case{"missing", false}}) {
    EXPECT_EQ(IsExecutableFile(dir.Join(c.name)), c.executable) << c.name;
  }
}

TEST(FsTest, JoinPathCleans) {
  struct Case {
    std::string got;
    std::string want;
  };
  for (const Case& c : {
           Case{JoinPath("a", "b"), "a/b"},
           Case{JoinPath("/home/u/", "/.config/", "x"), "/home/u/.config/x"},
           Case{JoinPath("", "a", "", "b"), "a/b"},
           Case{JoinPath("", ""), ""},
           Case{JoinPath("a/b", "../c"), "a/c"},
           Case{JoinPath("a", "../../b"), "../b"},
           Case{JoinPath("/", "..", "x"), "/x"},
           Case{JoinPath("./a", "."), "a"},
           Case{JoinPath("a", ".."), "."},
           Case{CleanPath(""), "."},
           Case{CleanPath("//a//b/"), "/a/b"},
           Case{CleanPath("/.."), "/"},
       }) {
    EXPECT_EQ(c.got, c.want);
  }
}

// The other person names a shared folder: the label must never make two folders overlap.
TEST(FsTest, FreeFolderPath) {
  const std::string base = "/home/u/Tavrin";
  const std::vector<std::string> usual = {"/home/u/Tavrin/syncthing", "/home/u/Tavrin/NAS"};
  struct Case {
    std::string label;
    std::vector<std::string> taken;
    bool ignore_case;
    std::string want;  // the path, or the error's text
  } cases[] = {
      {"Photos", usual, false, "/home/u/Tavrin/Photos"},
      {"Photos", {"/home/u/Tavrin/Photos"}, false, "/home/u/Tavrin/Photos (2)"},
      {"Photos", {"/home/u/Tavrin/Photos", "/home/u/Tavrin/Photos (2)/"}, false, "/home/u/Tavrin/Photos (3)"},
      {"Photos", {"/home/u/Tavrin/Photos/2024"}, false, "/home/u/Tavrin/Photos (2)"},  // would contain it
      {"Photos", {"/home/u/Tavrin/Photography"}, false, "/home/u/Tavrin/Photos"},
      {"Photos", {"/home/u/Tavrin/photos"}, false, "/home/u/Tavrin/Photos"},
      {"Photos", {"/home/u/Tavrin/photos"}, true, "/home/u/Tavrin/Photos (2)"},
      {"syncthing", usual, false, "/home/u/Tavrin/syncthing (2)"},
      {"nas", usual, true, "/home/u/Tavrin/nas (2)"},
      {"Photos", {"/home/u/Tavrin"}, false, "the folder would lie inside the synced folder /home/u/Tavrin"},
      {"Photos", {"/home/u/"}, false, "the folder would lie inside the synced folder /home/u/"},
      {"", {}, false, "a folder name cannot be empty, \".\" or \"..\", or contain \"/\""},
      {".", {}, false, "a folder name cannot be empty, \".\" or \"..\", or contain \"/\""},
      {"..", {}, false, "a folder name cannot be empty, \".\" or \"..\", or contain \"/\""},
      {"../../Library/LaunchAgents", {}, false, "a folder name cannot be empty, \".\" or \"..\", or contain \"/\""},
      {"a/b", {}, false, "a folder name cannot be empty, \".\" or \"..\", or contain \"/\""},
      {"..Photos", {}, false, "/home/u/Tavrin/..Photos"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto got = FreeFolderPath(base, c.label, c.taken, c.ignore_case);
    EXPECT_EQ(got.ok() ? *got : got.error().message(), c.want);
  }
}

TEST(FsTest, CheckServerPath) {
  constexpr auto kFolder = ServerPathUse::kFolder;
  constexpr auto kMount = ServerPathUse::kMountPoint;
  struct Case {
    std::string path;
    std::string home;
    ServerPathUse use;
    bool ignore_case;
    std::string want;  // "" when allowed, else the start of the reason
  } cases[] = {
      {"/home/u/Tavrin/Photos", "/home/u", kFolder, false, ""},
      {"/home/u/Tavrin/Photos", "/home/u", kMount, false, ""},
      {"/srv/share/Photos", "/home/u", kFolder, false, ""},
      {"/tmp/x", "/home/u", kFolder, false, ""},
      {"/home/u/Librarian", "/home/u", kFolder, false, ""},
      {"/usrdata/x", "/home/u", kFolder, false, ""},
      {"/home/u/Tavrin/./x/../y", "/home/u/", kFolder, false, ""},
      {std::string("/home/u/T\0/../../../etc", 23), "/home/u", kFolder, false, "contains a NUL byte"},
      {"", "/home/u", kFolder, false, "not an absolute path"},
      {"Tavrin/Photos", "/home/u", kFolder, false, "not an absolute path"},
      {"~/Tavrin", "/home/u", kMount, false, "not an absolute path"},
      {"/home/u/x", "", kFolder, false, "the home directory is unknown"},
      {"/", "/home/u", kFolder, false, "the root directory"},
      {"//.", "/home/u", kMount, false, "the root directory"},
      {"/home/u", "/home/u", kFolder, false, "the home directory itself"},
      {"/home/u/Tavrin/..", "/home/u", kMount, false, "the home directory itself"},
      {"/home/U/", "/home/u", kFolder, true, "the home directory itself"},
      {"/home/u/Library", "/home/u", kFolder, false, "inside ~/Library"},
      {"/home/u/Library/LaunchAgents", "/home/u", kFolder, false, "inside ~/Library"},
      {"/home/u/library/launchagents", "/home/u", kMount, true, "inside ~/Library"},
      {"/home/u/library/launchagents", "/home/u", kFolder, false, ""},  // another directory where case counts
      {"/home/u/Tavrin/../../../etc", "/home/u", kFolder, false, "inside the system directory /etc"},
      {"/usr/local/share", "/home/u", kFolder, false, "inside the system directory /usr"},
      {"/Applications", "/home/u", kFolder, false, "inside the system directory /Applications"},
      {"/system/library/x", "/Users/u", kFolder, true, "inside the system directory /System"},
      {"/system/library/x", "/Users/u", kFolder, false, ""},
      {"/private/etc", "/Users/u", kFolder, false, "inside the system directory /private"},
      {"/proc", "/home/u", kFolder, false, "inside the system directory /proc"},
      {"/srv/share", "/home/u", kMount, false, "outside the home directory"},
      {"/home/uu/x", "/home/u", kMount, false, "outside the home directory"},
      {"/home/u/../v/x", "/home/u", kMount, false, "outside the home directory"},
      // A home below a system directory holds the user's folders; the rest of that directory stays closed.
      {"/var/root/Tavrin/Photos", "/var/root", kFolder, false, ""},
      {"/var/root/Tavrin/Photos", "/var/root", kMount, false, ""},
      {"/var/db/x", "/var/root", kFolder, false, "inside the system directory /var"},
      {"/var/root/Library/x", "/var/root", kFolder, false, "inside ~/Library"},
      // A home that is itself a system directory, or "/", opens nothing.
      {"/etc/cron.d", "/etc", kFolder, false, "inside the system directory /etc"},
      {"/etc/cron.d", "/etc", kMount, false, "inside the system directory /etc"},
      {"/etc/x", "/", kFolder, false, "inside the system directory /etc"},
      {"/etc/x", "/", kMount, false, "outside the home directory"},
      // A mount point never goes into a hidden folder of the home (where programs keep their keys and
      // what they start); the folders a user syncs may.
      {"/home/u/.ssh", "/home/u", kMount, false, "inside the hidden folder ~/.ssh"},
      {"/home/u/.config/autostart", "/home/u", kMount, false, "inside the hidden folder ~/.config"},
      {"/home/u/Tavrin/NAS/.x/y", "/home/u", kMount, false, "inside the hidden folder ~/Tavrin/NAS/.x"},
      {"/home/u/Tavrin/x/../../.local/bin", "/home/u", kMount, false, "inside the hidden folder ~/.local"},
      {"/Users/u/.SSH", "/Users/u", kMount, true, "inside the hidden folder ~/.ssh"},
      {"/home/u/.dotfiles", "/home/u", kFolder, false, ""},
      {"/home/u/Tavrin/NAS/a.b./c.", "/home/u", kMount, false, ""},
      {"/home/.homes/u/Tavrin/NAS/x", "/home/.homes/u", kMount, false, ""},  // hidden above the home: not ours to judge
  };
  for (const Case& c : cases) {
    Status st = CheckServerPath(c.path, c.home, c.use, c.ignore_case);
    SCOPED_TRACE(c.path + " home " + c.home + (c.use == kFolder ? " folder" : " mount") +
                 (c.ignore_case ? " ignoring case" : ""));
    if (c.want.empty()) {
      EXPECT_TRUE(st.ok()) << st.error().message();
    } else {
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.error().message().rfind(c.want, 0), 0u) << st.error().message();
    }
  }
}

}  // namespace
}  // namespace tavrin::base
