// Login items: each file accepted by its desktop's validator and removed when off, only one Linux
// kind at a time, unusable paths refused, and the switch's first-sign-in default.
#include "tray/login_item.h"

#include <unistd.h>

#include <algorithm>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "base/subprocess.h"
#include "testing/stand_ins.h"
#include "testing/temp_dir.h"

namespace tavrin::tray {
namespace {

using ::testing::HasSubstr;

// Paths that the quoting rules of each format have to get right. A unit cannot name a program
// with a quote (either kind) or a backslash at all.
constexpr char kAwkwardDir[] = "Apps $HOME %h \"q\" \\ & <x>";
constexpr char kUnitAwkwardDir[] = "Apps $HOME %h & <x>";

base::RunResult RunTool(const std::string& program, std::vector<std::string> args) {
  base::SubprocessOptions o;
  o.program = program;
  o.args = std::move(args);
  o.output = base::OutputMode::kCapture;
  auto run = base::Run(*base::Context::Background(), std::move(o));
  EXPECT_TRUE(run.ok()) << program << ": " << (run.ok() ? "" : run.error().message());
  return run.ok() ? *run : base::RunResult{};
}

class LoginItemTest : public ::testing::Test {
 protected:
  // Each test's own executable, so a validator that checks the program finds exactly this one.
  std::string Executable(const std::string& dir) {
    std::string exe = home_.Join(dir + "/tavrin-agent");
    testing::WriteFile(exe, "#!/bin/sh\n", 0755);
    return exe;
  }
  void SetUserManager(bool running) {
    // The user manager's socket; a plain file is enough for the check.
    std::string socket = runtime_.Join("systemd/private");
    if (running) {
      testing::WriteFile(socket, "");
    } else {
      ::unlink(socket.c_str());
    }
  }

  testing::TempHome home_;
  testing::TempDir runtime_;
  testing::ScopedEnv runtime_env_{"XDG_RUNTIME_DIR", runtime_.path()};
  testing::ScopedEnv config_env_{"XDG_CONFIG_HOME", std::nullopt};
};

TEST_F(LoginItemTest, LinuxItemIsAcceptedByItsValidatorAndRemovedWhenOff) {
  struct Case {
    bool user_manager;
    std::string dir;
    LoginItemKind kind;
    std::string path;
    std::vector<std::string> validate;  // the file's path is appended
  } cases[] = {
      {true,
       kUnitAwkwardDir,
       LoginItemKind::kSystemdUnit,
       ".config/systemd/user/tavrin.service",
       {"systemd-analyze", "verify"}},
      {false,
       kAwkwardDir,
       LoginItemKind::kAutostartEntry,
       ".config/autostart/tavrin.desktop",
       {"desktop-file-validate"}},
      // A program path that no unit can name still starts at login.
      {true,
       kAwkwardDir,
       LoginItemKind::kAutostartEntry,
       ".config/autostart/tavrin.desktop",
       {"desktop-file-validate"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir + " " + c.path);
    SetUserManager(c.user_manager);
    auto place = LoginItemPlace::FromEnvironment("linux");
    ASSERT_TRUE(place.ok()) << place.error().message();
    std::string exe = Executable(c.dir);

    LoginItem item(*place);
    ASSERT_TRUE(item.Enable(exe).ok());
    ASSERT_EQ(item.Installed(), c.kind);
    const std::string& path = place->Path(c.kind);
    EXPECT_EQ(path, home_.Join(c.path));
    std::vector<std::string> args(c.validate.begin() + 1, c.validate.end());
    args.push_back(path);
    base::RunResult check = RunTool(c.validate[0], args);
    // Both tools only warn about some faults, so any output fails the check too.
    EXPECT_TRUE(check.status.Success()) << check.status.String() << "\n" << check.output;
    EXPECT_EQ(check.output, "") << testing::ReadFile(path);

    if (c.kind == LoginItemKind::kSystemdUnit) {
      // Enabled as "systemctl --user enable" would: the link that starts it with the session.
      char target[4096] = {};
      ASSERT_GT(::readlink(place->wants_link.c_str(), target, sizeof target - 1), 0);
      EXPECT_EQ(std::string(target), path);
      EXPECT_THAT(testing::ReadFile(path), HasSubstr("\nRestart=on-failure\n"));
    }

    ASSERT_TRUE(item.Disable().ok());
    EXPECT_EQ(item.Installed(), std::nullopt);
    EXPECT_EQ(testing::FileNames(home_.Join(".config/autostart")), std::vector<std::string>{});
    EXPECT_EQ(testing::FileNames(home_.Join(".config/systemd/user/default.target.wants")), std::vector<std::string>{});
    EXPECT_TRUE(item.Disable().ok()) << "nothing left to remove is no error";
  }
}

TEST_F(LoginItemTest, OnlyOneLinuxItemWhenTheUserManagerComesOrGoes) {
  std::string exe = Executable("bin");
  SetUserManager(true);
  ASSERT_TRUE(LoginItem(*LoginItemPlace::FromEnvironment("linux")).Enable(exe).ok());
  SetUserManager(false);
  LoginItem later(*LoginItemPlace::FromEnvironment("linux"));
  ASSERT_TRUE(later.Enable(exe).ok());
  EXPECT_EQ(later.Installed(), LoginItemKind::kAutostartEntry);
  EXPECT_EQ(testing::FileNames(home_.Join(".config/systemd/user")), std::vector<std::string>{"default.target.wants"});

  SetUserManager(true);
  LoginItem again(*LoginItemPlace::FromEnvironment("linux"));
  ASSERT_TRUE(again.Enable(exe).ok());
  EXPECT_EQ(testing::FileNames(home_.Join(".config/autostart")), std::vector<std::string>{});
  // Off finds the item whichever kind this run would write.
  ASSERT_TRUE(later.Disable().ok());
  EXPECT_EQ(again.Installed(), std::nullopt);
}

TEST_F(LoginItemTest, ValidatorsRejectAnItemForAMissingProgram) {
  // The check above means something only if the validator looks at the program's path.
  SetUserManager(true);
  auto place = LoginItemPlace::FromEnvironment("linux");
  ASSERT_TRUE(place.ok());
  ASSERT_TRUE(LoginItem(*place).Enable(home_.Join("gone/tavrin-agent")).ok());
  base::RunResult check = RunTool("systemd-analyze", {"verify", place->unit});
  EXPECT_THAT(check.output, HasSubstr("is not executable"));
}

TEST_F(LoginItemTest, LaunchAgentHasTheKeysAndIsNotLoadedIntoTheRunningSession) {
  // Loading it now would start a second agent beside this one (RunAtLoad).
  testing::StandIns desk({"launchctl"});
  auto place = LoginItemPlace::FromEnvironment("darwin");
  ASSERT_TRUE(place.ok());
  EXPECT_EQ(place->plist, home_.Join("Library/LaunchAgents/app.tavrin.agent.plist"));
  LoginItem item(*place);
  std::string exe = Executable(kAwkwardDir);
  ASSERT_TRUE(item.Enable(exe).ok());

  // Read back by the reference reader of the format, not by ours.
  base::RunResult parsed = RunTool(
      "/usr/bin/python3",
      {"-c", "import json, plistlib, sys; print(json.dumps(plistlib.load(open(sys.argv[1], 'rb'))))", place->plist});
  ASSERT_TRUE(parsed.status.Success()) << parsed.output;
  auto plist = nlohmann::json::parse(parsed.output);
  EXPECT_EQ(plist["Label"], "app.tavrin.agent");
  EXPECT_EQ(plist["ProgramArguments"], nlohmann::json::array({exe}));
  EXPECT_EQ(plist["RunAtLoad"], true);
  // Restarted only after an unsuccessful exit: Quit from the menu stays quit.
  EXPECT_EQ(plist["KeepAlive"], (nlohmann::json{{"SuccessfulExit", false}}));
  // launchd's own PATH lacks Homebrew's folders, where the engine usually is; the system's stay.
  ASSERT_TRUE(plist["EnvironmentVariables"]["PATH"].is_string()) << parsed.output;
  std::vector<std::string> path_dirs;
  std::string path_text = plist["EnvironmentVariables"]["PATH"];
  for (std::size_t from = 0, colon; from <= path_text.size(); from = colon + 1) {
    colon = std::min(path_text.find(':', from), path_text.size());
    path_dirs.push_back(path_text.substr(from, colon - from));
  }
  EXPECT_EQ(path_dirs, (std::vector<std::string>{"/opt/homebrew/bin", "/usr/local/bin", "/usr/bin", "/bin", "/usr/sbin",
                                                 "/sbin"}));
  EXPECT_EQ(plist["EnvironmentVariables"].size(), 1u);

  // A moved executable: rewritten for the next login.
  std::string moved = home_.Join("Moved/tavrin-agent");
  ASSERT_TRUE(item.Enable(moved).ok());
  EXPECT_THAT(testing::ReadFile(place->plist), HasSubstr("<string>" + moved + "</string>"));
  EXPECT_EQ(desk.Calls(), "");

  ASSERT_TRUE(item.Disable().ok());
  EXPECT_EQ(item.Installed(), std::nullopt);
}

TEST_F(LoginItemTest, UnusablePathsAreRefused) {
  for (const std::string& exe : {std::string(), std::string("relative/tavrin-agent"), home_.Join("a\nb")}) {
    for (const char* os : {"darwin", "linux"}) {
      LoginItem item(*LoginItemPlace::FromEnvironment(os));
      EXPECT_FALSE(item.Enable(exe).ok()) << os << " " << exe;
      EXPECT_EQ(item.Installed(), std::nullopt);
    }
  }
}

TEST_F(LoginItemTest, SwitchIsOnAfterTheFirstSignInUnlessTheUserChose) {
  std::string exe = Executable("bin");
  auto place = *LoginItemPlace::FromEnvironment("linux");
  testing::TempDir data;
  config::DesktopSettings settings(data.path());
  LoginSwitch sw(settings, LoginItem(place), [&]() -> base::Result<std::string> { return exe; });
  EXPECT_FALSE(sw.On());
  sw.Refresh();
  EXPECT_EQ(LoginItem(place).Installed(), std::nullopt) << "nothing before anyone chose";

  sw.SignedIn();
  EXPECT_TRUE(sw.On());
  EXPECT_THAT(testing::ReadFile(place.autostart), HasSubstr(exe));

  ASSERT_TRUE(sw.Set(false).ok());
  sw.SignedIn();  // a later sign-in respects the user's choice
  EXPECT_FALSE(sw.On());
  EXPECT_EQ(LoginItem(place).Installed(), std::nullopt);
  EXPECT_EQ(config::DesktopSettings(data.path()).Get().start_at_login, false) << "kept for the next start";

  // On again, then the executable moves (an update, a reinstall): the next start follows it.
  ASSERT_TRUE(sw.Set(true).ok());
  exe = Executable("moved");
  sw.Refresh();
  EXPECT_THAT(testing::ReadFile(place.autostart), HasSubstr(home_.Join("moved/tavrin-agent")));

  // A failure leaves the switch where it was.
  exe = "relative";
  ASSERT_TRUE(sw.Set(false).ok());
  EXPECT_FALSE(sw.Set(true).ok());
  EXPECT_FALSE(sw.On());
}

}  // namespace
}  // namespace tavrin::tray
