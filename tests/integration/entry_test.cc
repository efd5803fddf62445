// The agent process from the outside: its log file, its signals and its exit statuses. Each test
// runs in a network namespace of its own (netns-run), so the dashboard port is its own.

#include <signal.h>

#include <chrono>
#include <regex>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent_without_engine.h"
#include "base/subprocess.h"
#include "testing/temp_dir.h"

namespace tavrin {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

bool WaitForLog(const std::string& path, const std::string& needle, base::Subprocess& agent) {
  for (auto until = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < until;) {
    if (testing::ReadFile(path).find(needle) != std::string::npos) return true;
    if (agent.Exited()) return false;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

TEST(EntryProcess, FreshLogStartsWithSeparatorPathAndBannerAndSignalsStopIt) {
  testing::TempHome home;
  std::string log = home.Join("Library/Logs/Tavrin/agent.log");
  auto agent = testing::StartAgentWithoutEngine(home.path());
  ASSERT_NE(agent, nullptr);
  ASSERT_TRUE(WaitForLog(log, "[main] running without syncthing", *agent)) << agent->Output();

  // The first signal starts the shutdown; a second one changes nothing.
  ASSERT_TRUE(agent->Signal(SIGINT).ok());
  (void)agent->Signal(SIGINT);  // it may have finished already
  auto exit = agent->WaitFor(30s);
  ASSERT_TRUE(exit.has_value());
  EXPECT_EQ(exit->String(), "exit status 0");

  auto lines = Lines(testing::ReadFile(log));
  ASSERT_GE(lines.size(), 6u);
  const std::regex line_format(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} [a-z_]+\.cc:\d+: (.*)$)");
  std::vector<std::string> messages;
  for (const auto& line : lines) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, line_format)) << line;
    messages.push_back(m[1]);
  }
  EXPECT_EQ(messages[0], "══════════════════════════════════════");
  EXPECT_EQ(messages[1], "log: " + log);
  EXPECT_EQ(messages[2], "[main] Tavrin v0.4.21 (2026.03.28) starting on linux/amd64");
  EXPECT_EQ(messages[3], "[main] server: https://accounts.tavrin.app");
  EXPECT_EQ(messages[4], "[main] dataDir: " + home.Join("Library/Application Support/Tavrin"));
  EXPECT_EQ(std::count(messages.begin(), messages.end(), "[main] shutdown signal"), 1);
  EXPECT_EQ(messages.back(), "[main] stopped");
}

TEST(EntryProcess, UnusableHomeIsAConfigurationErrorWithStatus1) {
  testing::TempHome home;
  // The data directory cannot be made where "Library/Application Support" is a file.
  testing::WriteFile(home.Join("Library/Application Support"), "");
  auto agent = testing::StartAgentWithoutEngine(home.path());
  ASSERT_NE(agent, nullptr);
  auto exit = agent->WaitFor(30s);
  ASSERT_TRUE(exit.has_value());
  EXPECT_EQ(exit->String(), "exit status 1");
  EXPECT_THAT(testing::ReadFile(home.Join("Library/Logs/Tavrin/agent.log")),
              HasSubstr("[main] config: data dir: create data dir: "));
}

}  // namespace
}  // namespace tavrin
