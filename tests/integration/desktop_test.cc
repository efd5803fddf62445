// The agent process with the real engine: pausing and resuming every engine folder from the
// dashboard, across a restart of the agent; and the login-item switch writing and removing the
// autostart entry. Each test runs in a network namespace of its own (netns-run).

#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <climits>
#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent_without_engine.h"
#include "base/subprocess.h"
#include "processes.h"
#include "syncthing/client.h"
#include "syncthing/state.h"
#include "testing/build_paths.h"
#include "testing/eventually.h"
#include "testing/json_call.h"
#include "testing/temp_dir.h"

namespace tavrin {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

constexpr char kDashboard[] = "http://127.0.0.1:18080";

using testing::ProcessesWithArg;

class DesktopTest : public ::testing::Test {
 protected:
  void TearDown() override {
    StopAgent();
    for (pid_t pid : ProcessesWithArg("--home=" + DataDir() + "/syncthing")) ::kill(pid, SIGKILL);
  }

  std::string DataDir() const { return home_.Join("Library/Application Support/Tavrin"); }
  std::string Log() const { return testing::ReadFile(home_.Join("Library/Logs/Tavrin/agent.log")); }

  void StartAgent() {
    agent_ = testing::StartAgentWithEngine(home_.path());
    ASSERT_TRUE(agent_);
  }
  void StopAgent() {
    if (!agent_ || agent_->Exited()) return;
    (void)agent_->Signal(SIGTERM);
    auto exit = agent_->WaitFor(60s);
    if (!exit) (void)agent_->Signal(SIGKILL);
    EXPECT_TRUE(exit.has_value() && exit->Success()) << (exit ? exit->String() : "still running") << "\n" << Log();
  }
  // The engine's device ID as the dashboard reports it once the engine is ready.
  bool EngineReady() {
    return testing::Eventually(
               [&] {
                 return agent_->Exited() || !testing::JsonCall("GET", std::string(kDashboard) + "/ui/status")
                                                 .body.value("device_id", "")
                                                 .empty();
               },
               60s) &&
           !agent_->Exited();
  }

  std::unique_ptr<syncthing::Client> Engine() {
    auto key = syncthing::LoadOrCreateAPIKey(DataDir());
    EXPECT_TRUE(key.ok());
    return std::make_unique<syncthing::Client>(syncthing::Client::BaseURLForPort(8384), key.ok() ? *key : "");
  }
  // True once the engine has at least `count` folders and every one is paused (or resumed).
  static bool AllFolders(syncthing::Client& engine, bool paused, std::size_t count) {
    return testing::Eventually(
        [&] {
          auto cfg = engine.GetConfig(*base::Context::Background());
          if (!cfg.ok() || cfg->folders.size() < count) return false;
          for (const auto& f : cfg->folders) {
            if (f.paused != paused) return false;
          }
          return true;
        },
        60s);
  }
  static bool StatusPaused() {
    return testing::JsonCall("GET", std::string(kDashboard) + "/ui/status").body.value("sync_paused", false);
  }

  testing::TempHome home_;
  std::shared_ptr<base::Subprocess> agent_;
};

TEST_F(DesktopTest, PauseCoversEveryEngineFolderAndSurvivesARestart) {
  StartAgent();
  ASSERT_TRUE(EngineReady()) << Log();
  auto engine = Engine();
  // The engine's own first folder and the common shared folder.
  ASSERT_TRUE(AllFolders(*engine, false, 2)) << Log();
  EXPECT_FALSE(StatusPaused());

  auto paused = testing::DashboardCall("POST", std::string(kDashboard) + "/ui/pause");
  ASSERT_EQ(paused.status, 200) << Log();
  EXPECT_EQ(paused.body, (nlohmann::json{{"sync_paused", true}}));
  EXPECT_TRUE(AllFolders(*engine, true, 2));
  EXPECT_TRUE(StatusPaused());
  EXPECT_THAT(Log(), HasSubstr("[agent] syncing paused"));

  // A folder that arrives while paused, here straight into the engine: the restarted agent pauses
  // it, since the pause is the agent's and not only what the engine had stored.
  testing::TempDir extra;
  ASSERT_TRUE(engine->AddFolder(*base::Context::Background(), "extra", "Extra", extra.path()).ok());
  StopAgent();
  StartAgent();
  ASSERT_TRUE(EngineReady()) << Log();
  EXPECT_TRUE(StatusPaused());
  EXPECT_TRUE(AllFolders(*engine, true, 3)) << Log();

  auto resumed = testing::DashboardCall("POST", std::string(kDashboard) + "/ui/resume");
  ASSERT_EQ(resumed.status, 200) << Log();
  EXPECT_EQ(resumed.body, (nlohmann::json{{"sync_paused", false}}));
  EXPECT_TRUE(AllFolders(*engine, false, 3));
  EXPECT_FALSE(StatusPaused());
}

TEST_F(DesktopTest, LoginSwitchWritesTheAutostartEntryForTheAgentAndRemovesIt) {
  // No user manager in this session: the XDG autostart entry.
  agent_ = testing::StartAgentWithoutEngine(home_.path());
  ASSERT_TRUE(agent_);
  const std::string url = std::string(kDashboard) + "/ui/desktop-settings";
  ASSERT_TRUE(
      testing::Eventually([&] { return testing::JsonCall("GET", url).status == 200 || agent_->Exited(); }, 60s));
  EXPECT_EQ(testing::JsonCall("GET", url).body, (nlohmann::json{{"notifications", true}, {"start_at_login", false}}));

  char resolved[PATH_MAX];
  ASSERT_NE(::realpath(testing::kAgentPath, resolved), nullptr);
  const std::string entry = home_.Join(".config/autostart/tavrin.desktop");
  auto on = testing::DashboardCall("POST", url, {{"start_at_login", true}, {"notifications", false}});
  ASSERT_EQ(on.status, 200) << Log();
  EXPECT_EQ(on.body, (nlohmann::json{{"notifications", false}, {"start_at_login", true}}));
  EXPECT_THAT(testing::ReadFile(entry), HasSubstr("\nExec=\"" + std::string(resolved) + "\"\n"));

  auto off = testing::DashboardCall("POST", url, {{"start_at_login", false}});
  ASSERT_EQ(off.status, 200);
  EXPECT_EQ(off.body["start_at_login"], false);
  EXPECT_EQ(testing::FileMode(entry), -1);
}

}  // namespace
}  // namespace tavrin
