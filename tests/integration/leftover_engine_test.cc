// The agent with the real engine, killed outright as a crash would (SIGKILL): its engine outlives it,
// and the next start must end that engine and run its own, leaving any other engine alone. Each
// test runs in a network namespace of its own (netns-run): ports 8384, 8385 and 18080 are its own.

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/subprocess.h"
#include "processes.h"
#include "testing/eventually.h"
#include "testing/json_call.h"
#include "testing/temp_dir.h"

namespace tavrin {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

using testing::ProcessesWithArg;

bool Alive(pid_t pid) {
  std::string stat = testing::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  auto paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z';
}

pid_t SessionOf(pid_t pid) { return ::getsid(pid); }

class LeftoverEngine : public ::testing::Test {
 protected:
  void TearDown() override {
    if (agent_ && !agent_->Exited()) {
      (void)agent_->Signal(SIGTERM);
      if (!agent_->WaitFor(30s)) (void)agent_->Signal(SIGKILL);
    }
    // Whatever is left of any engine of this test, ours or the other one.
    for (const auto& home : {EngineHome(), OtherHome()}) {
      for (pid_t pid : ProcessesWithArg("--home=" + home)) ::kill(pid, SIGKILL);
    }
  }

  std::string EngineHome() const { return home_.Join("Library/Application Support/Tavrin/syncthing"); }
  std::string OtherHome() const { return other_.Join("syncthing"); }
  std::string Log() const { return testing::ReadFile(home_.Join("Library/Logs/Tavrin/agent.log")); }
  // The log of the latest run only: each run starts with its banner.
  std::string LatestRunLog() const {
    std::string log = Log();
    auto at = log.rfind("[main] Tavrin v");
    return at == std::string::npos ? "" : log.substr(at);
  }

  void StartAgent() {
    agent_ = testing::StartAgentWithEngine(home_.path());
    ASSERT_TRUE(agent_);
  }

  // The engine's device ID as the dashboard reports it once the engine is ready; "" before.
  static std::string DeviceID() {
    return testing::JsonCall("GET", "http://127.0.0.1:18080/ui/status").body.value("device_id", "");
  }

  testing::TempHome home_;
  testing::TempDir other_;
  std::shared_ptr<base::Subprocess> agent_;
};

TEST_F(LeftoverEngine, KilledAgentsEngineIsEndedAndTheNextStartRunsItsOwn) {
  // Someone else's engine, with another home: never touched.
  base::SubprocessOptions o;
  o.program = "/usr/bin/syncthing";
  o.args = {"serve", "--home=" + OtherHome(), "--gui-address=127.0.0.1:8385", "--no-browser", "--no-restart"};
  o.env = testing::ChildEnv({{"HOME", other_.path()}});
  o.inherit_env = false;
  o.output = base::OutputMode::kDiscard;
  o.new_process_group = true;
  auto other = base::Subprocess::Start(o);
  ASSERT_TRUE(other.ok()) << other.error().message();

  StartAgent();
  std::string device_id;
  ASSERT_TRUE(testing::Eventually([&] { return !(device_id = DeviceID()).empty() || agent_->Exited(); }, 60s)) << Log();
  ASSERT_FALSE(device_id.empty()) << Log();
  std::vector<pid_t> first = ProcessesWithArg("--home=" + EngineHome());
  ASSERT_EQ(first.size(), 2u) << "monitor and inner engine";
  std::vector<pid_t> others;
  ASSERT_TRUE(
      testing::Eventually([&] { return (others = ProcessesWithArg("--home=" + OtherHome())).size() == 2; }, 60s));

  ASSERT_TRUE(agent_->Signal(SIGKILL).ok());
  ASSERT_TRUE(agent_->WaitFor(30s).has_value());
  for (pid_t pid : first) EXPECT_TRUE(Alive(pid)) << pid << ": the engine outlives a crashed agent";

  auto restarted = std::chrono::steady_clock::now();
  StartAgent();
  std::string again;
  ASSERT_TRUE(testing::Eventually([&] { return !(again = DeviceID()).empty() || agent_->Exited(); }, 60s)) << Log();
  auto took = std::chrono::steady_clock::now() - restarted;
  EXPECT_EQ(again, device_id);  // the same engine home
  EXPECT_LT(took, 30s);

  for (pid_t pid : first) EXPECT_FALSE(Alive(pid)) << pid;
  std::string log = LatestRunLog();
  std::smatch started;
  ASSERT_TRUE(std::regex_search(log, started, std::regex(R"(\[syncthing\] started PID (\d+), port 8384)"))) << log;
  pid_t monitor = std::stoi(started[1]);
  // Exactly one engine with our home: the one this run launched, monitor and inner engine.
  std::vector<pid_t> now = ProcessesWithArg("--home=" + EngineHome());
  EXPECT_EQ(now.size(), 2u);
  for (pid_t pid : now) EXPECT_EQ(SessionOf(pid), monitor) << pid;
  EXPECT_THAT(log, HasSubstr("[syncthing] engine of an earlier run still running (PID "));
  EXPECT_THAT(log, Not(HasSubstr("still in use")));
  EXPECT_THAT(log, Not(HasSubstr("exited during startup")));
  EXPECT_THAT(log, Not(HasSubstr("exited unexpectedly")));

  for (pid_t pid : others) EXPECT_TRUE(Alive(pid)) << pid;
  EXPECT_FALSE((*other)->Exited());

  ASSERT_TRUE(agent_->Signal(SIGTERM).ok());
  auto exit = agent_->WaitFor(30s);
  ASSERT_TRUE(exit.has_value());
  EXPECT_EQ(exit->String(), "exit status 0");
  EXPECT_TRUE(ProcessesWithArg("--home=" + EngineHome()).empty());
  for (pid_t pid : others) EXPECT_TRUE(Alive(pid)) << pid;
}

}  // namespace
}  // namespace tavrin
