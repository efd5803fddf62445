// The agent process serves its dashboard on 127.0.0.1:18080. Run through ctest: each test gets a
// network namespace of its own (netns-run), so port 18080 is its own, as root.

#include <signal.h>

#include <chrono>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent_without_engine.h"
#include "base/context.h"
#include "base/http_client.h"
#include "base/subprocess.h"
#include "testing/temp_dir.h"

namespace tavrin {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr char kDashboard[] = "http://127.0.0.1:18080";

base::Result<base::HttpResponse> Fetch(const std::string& path) {
  base::HttpClient::Options o;
  o.proxy_from_environment = false;
  o.timeout = 5s;
  base::HttpClient client(o);
  base::HttpRequest req;
  req.url = std::string(kDashboard) + path;
  return client.Do(*base::Context::Background(), req);
}

// Waits until the dashboard answers the path with 200.
std::optional<base::HttpResponse> WaitForPage(const std::string& path, base::Subprocess& agent) {
  auto deadline = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < deadline && !agent.Exited()) {
    auto r = Fetch(path);
    if (r.ok() && r->status == 200) return *r;
    std::this_thread::sleep_for(50ms);
  }
  return std::nullopt;
}

TEST(DashboardProcess, AnswersOnTheLoopbackPortAndStopsCleanly) {
  testing::TempHome home;
  auto agent = testing::StartAgentWithoutEngine(home.path());
  ASSERT_NE(agent, nullptr);

  auto page = WaitForPage("/", *agent);
  ASSERT_TRUE(page.has_value()) << agent->Output();
  EXPECT_EQ(page->Header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_THAT(page->body, HasSubstr("<title>Tavrin</title>"));

  auto status = Fetch("/ui/status");
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(
      status->body,
      "{\"device_id\":\"\",\"syncthing_running\":false,\"sync_pct\":100,\"online_devices\":0,\"total_files\":0,"
      "\"paired_contacts\":0,\"server_url\":\"\",\"logged_in\":false,\"version\":\"0.4.21\",\"sync_paused\":false}\n");
  // Lines logged after the fan-out reach the dashboard's log; earlier ones do not.
  auto logs = Fetch("/ui/logs");
  ASSERT_TRUE(logs.ok());
  EXPECT_THAT(logs->body, HasSubstr("[main] running without syncthing"));
  EXPECT_THAT(logs->body, ::testing::Not(HasSubstr("[main] dashboard: http://localhost:18080")));

  ASSERT_TRUE(agent->Signal(SIGTERM).ok());
  auto exit = agent->WaitFor(30s);
  ASSERT_TRUE(exit.has_value());
  EXPECT_EQ(exit->code, 0) << exit->String();
  std::string log = testing::ReadFile(home.Join("Library/Logs/Tavrin/agent.log"));
  EXPECT_THAT(log, HasSubstr("[ui] serving on http://127.0.0.1:18080"));
  EXPECT_THAT(log, HasSubstr("[main] dashboard: http://localhost:18080"));
  EXPECT_THAT(log, HasSubstr("[main] stopped"));
  // The port is free again.
  EXPECT_FALSE(Fetch("/").ok());
}

TEST(DashboardProcess, SecondAgentOnTheSamePortExitsWithStatus1) {
  testing::TempHome home;
  auto first = testing::StartAgentWithoutEngine(home.path());
  ASSERT_NE(first, nullptr);
  ASSERT_TRUE(WaitForPage("/", *first).has_value()) << first->Output();

  testing::TempHome home2;
  auto second = testing::StartAgentWithoutEngine(home2.path());
  ASSERT_NE(second, nullptr);
  auto exit = second->WaitFor(30s);
  ASSERT_TRUE(exit.has_value());
  EXPECT_EQ(exit->code, 1);
  std::string log = testing::ReadFile(home2.Join("Library/Logs/Tavrin/agent.log"));
  EXPECT_THAT(log, HasSubstr("[main] UI server failed to start: ui server: listen tcp 127.0.0.1:18080: bind: "
                             "address already in use"));

  // The first one is unaffected.
  EXPECT_TRUE(WaitForPage("/ui/auth", *first).has_value());
  ASSERT_TRUE(first->Signal(SIGTERM).ok());
  auto first_exit = first->WaitFor(30s);
  ASSERT_TRUE(first_exit.has_value());
  EXPECT_EQ(first_exit->code, 0);
}

}  // namespace
}  // namespace tavrin
