// Where the engine program is looked for and in which order, what counts as executable, and the
// launch grace read from the engine's home.
#include "syncthing/binary.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "base/build_info.h"
#include "testing/temp_dir.h"

namespace tavrin::syncthing {
namespace {

using namespace std::chrono_literals;
using testing::ScopedEnv;
using testing::TempDir;
using testing::WriteFile;

constexpr char kScript[] = "#!/bin/sh\nexit 0\n";

// An agent's folder, an SYNCTHING_BIN candidate and a PATH folder, each possibly holding an engine.
class ResolveBinaryTest : public ::testing::Test {
 protected:
  std::string Agent() const { return agent_dir_.Join("tavrin-agent"); }
  std::string Beside() const { return agent_dir_.Join("syncthing"); }
  std::string OnPath() const { return path_dir_.Join("syncthing"); }

  TempDir agent_dir_;
  TempDir other_;
  TempDir path_dir_;
  ScopedEnv path_{"PATH", path_dir_.path()};
  ScopedEnv bin_{"SYNCTHING_BIN", std::nullopt};
};

TEST_F(ResolveBinaryTest, BesideTheAgentWinsOverEverything) {
  WriteFile(Beside(), kScript, 0755);
  WriteFile(other_.Join("st"), kScript, 0755);
  WriteFile(OnPath(), kScript, 0755);
  setenv("SYNCTHING_BIN", other_.Join("st").c_str(), 1);
  auto found = detail::ResolveBinaryFrom(Agent());
  ASSERT_TRUE(found.ok()) << found.error().message();
  EXPECT_EQ(*found, Beside());
}

TEST_F(ResolveBinaryTest, ThenTheVariableThenPath) {
  WriteFile(Beside(), kScript, 0644);  // not executable: passed over
  WriteFile(other_.Join("st"), kScript, 0700);
  WriteFile(OnPath(), kScript, 0755);

  setenv("SYNCTHING_BIN", other_.Join("st").c_str(), 1);
  auto found = detail::ResolveBinaryFrom(Agent());
  ASSERT_TRUE(found.ok()) << found.error().message();
  EXPECT_EQ(*found, other_.Join("st"));

  setenv("SYNCTHING_BIN", "", 1);  // empty counts as unset
  found = detail::ResolveBinaryFrom(base::Error("no executable path"));
  ASSERT_TRUE(found.ok()) << found.error().message();
  EXPECT_EQ(*found, OnPath());
}

// An agent started at login has launchd's PATH, without Homebrew's folders: they come after PATH.
TEST_F(ResolveBinaryTest, ThenThePackageManagersFoldersInTheirOrder) {
  TempDir first;
  TempDir second;
  const std::vector<std::string> dirs = {first.path(), second.path()};
  struct Case {
    const char* name;
    bool on_path, in_first, in_second;
    std::string want;  // empty: not found
  } cases[] = {
      {"only in the second", false, false, true, second.Join("syncthing")},
      {"in both", false, true, true, first.Join("syncthing")},
      {"PATH first", true, true, true, OnPath()},
      {"nowhere", false, false, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& [present, path] : {std::pair{c.on_path, OnPath()}, std::pair{c.in_first, first.Join("syncthing")},
                                        std::pair{c.in_second, second.Join("syncthing")}}) {
      if (present) {
        WriteFile(path, kScript, 0755);
      } else {
        ::unlink(path.c_str());
      }
    }
    auto found = detail::ResolveBinaryFrom(Agent(), dirs);
    if (c.want.empty()) {
      ASSERT_FALSE(found.ok());
      EXPECT_TRUE(base::Is(found.error(), base::ErrorKind::kNotFound));
    } else {
      ASSERT_TRUE(found.ok()) << found.error().message();
      EXPECT_EQ(*found, c.want);
    }
  }
  // A folder's program that cannot run is passed over like any other.
  WriteFile(first.Join("syncthing"), kScript, 0644);
  WriteFile(second.Join("syncthing"), kScript, 0755);
  EXPECT_EQ(detail::ResolveBinaryFrom(Agent(), dirs).value_or(""), second.Join("syncthing"));
}

TEST(PackageManagerDirsTest, HomebrewsFoldersOnAMacOnly) {
  EXPECT_EQ(PackageManagerDirs("darwin"), (std::vector<std::string>{"/opt/homebrew/bin", "/usr/local/bin"}));
  EXPECT_EQ(PackageManagerDirs("linux"), std::vector<std::string>{});
}

TEST_F(ResolveBinaryTest, UnusableVariableEndsTheSearch) {
  WriteFile(OnPath(), kScript, 0755);
  WriteFile(other_.Join("plain"), kScript, 0644);
  for (const std::string& value : {other_.path(), other_.Join("plain"), other_.Join("missing")}) {
    SCOPED_TRACE(value);
    setenv("SYNCTHING_BIN", value.c_str(), 1);
    auto found = detail::ResolveBinaryFrom(Agent());
    ASSERT_FALSE(found.ok());
    EXPECT_EQ(found.error().message(), "SYNCTHING_BIN=\"" + value + "\" is not executable");
  }
}

TEST_F(ResolveBinaryTest, NotFoundNamesTheDownloadPage) {
  auto found = detail::ResolveBinaryFrom(Agent());
  ASSERT_FALSE(found.ok());
  EXPECT_EQ(found.error().message(),
            std::string("syncthing binary not found; install syncthing or set SYNCTHING_BIN\nDownload: ") +
                base::kEngineDownloadURL);
  EXPECT_TRUE(base::Is(found.error(), base::ErrorKind::kNotFound));
}

TEST_F(ResolveBinaryTest, UsesTheRunningProgramsPath) {
  // Nothing named "syncthing" sits beside the test binary, so the variable decides.
  WriteFile(other_.Join("st"), kScript, 0755);
  setenv("SYNCTHING_BIN", other_.Join("st").c_str(), 1);
  auto found = ResolveBinary();
  ASSERT_TRUE(found.ok()) << found.error().message();
  EXPECT_EQ(*found, other_.Join("st"));
}

TEST(IsExecutableTest, Cases) {
  TempDir dir;
  WriteFile(dir.Join("x"), kScript, 0755);
  ASSERT_EQ(symlink(dir.Join("x").c_str(), dir.Join("link").c_str()), 0);
  ASSERT_EQ(symlink(dir.Join("gone").c_str(), dir.Join("dangling").c_str()), 0);
  struct Case {
    std::string name;
    int mode;  // -1: leave as made above
    bool want;
  };
  const Case cases[] = {
      {"x", -1, true},     {"user", 0100, true}, {"group", 0010, true},   {"other", 0001, true},
      {"rw", 0644, false}, {"link", -1, true},   {"dangling", -1, false}, {"missing", -1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.mode >= 0) WriteFile(dir.Join(c.name), kScript, c.mode);
    EXPECT_EQ(IsExecutable(dir.Join(c.name)), c.want);
  }
  EXPECT_FALSE(IsExecutable(dir.path()));  // a directory, though it has execute bits
}

TEST(ChooseGraceTest, FromTheEngineHome) {
  struct Case {
    std::vector<std::string> entries;
    std::chrono::seconds want;
  };
  const Case cases[] = {
      {{}, 180s},
      {{"CURRENT"}, 180s},
      {{"config.xml"}, 120s},
      {{"config.xml", "CURRENT"}, 300s},
      {{"config.xml", "CURRENT", "index.db"}, 120s},
      {{"config.xml", "index.db"}, 120s},
  };
  for (const auto& c : cases) {
    TempDir dir;
    std::string names;
    for (const auto& e : c.entries) {
      WriteFile(dir.Join(e), "", 0600);
      names += e + " ";
    }
    SCOPED_TRACE(names);
    EXPECT_EQ(ChooseGrace(dir.path()), c.want);
  }
  TempDir dir;
  EXPECT_EQ(ChooseGrace(dir.Join("not-made-yet")), 180s);
}

}  // namespace
}  // namespace tavrin::syncthing
