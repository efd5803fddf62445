// Heartbeat, remote commands and the session's token refresh.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent/agent_fixture.h"
#include "api/tokens.h"
#include "base/mutex.h"
#include "testing/gate.h"

namespace tavrin::agent {
namespace {

TEST_F(AgentTest, HeartbeatWaitsForRegistration) {
  std::atomic<int> beats{0}, polls{0};
  std::atomic<bool> up{false};
  account_.Handle("PUT", "/heartbeat/*", [&](const RecordedRequest&) {
    ++beats;
    return FakeResponse(200, "{}");
  });
  account_.Handle("GET", "/devices/commands", [&](const RecordedRequest&) {
    ++polls;
    return FakeResponse(200, R"({"commands":[]})");
  });
  account_.Handle("POST", "/devices", [&](const RecordedRequest&) {
    return up ? FakeResponse(201, R"({"id":"srv-1"})") : FakeResponse(503);
  });
  cfg_.auth_token = "tok";
  Options o = ShortOptions();
  o.registration_retry = 1h;
  MakeAgent(o);
  ASSERT_TRUE(Steps().OnSyncthingReady(ctx_).ok());  // registration refused: signed in, not registered
  std::thread heartbeat([&] { Steps().HeartbeatLoop(ctx_); });
  std::thread poll([&] { Steps().CommandPollLoop(ctx_); });
  // The command poll ticks on the same period: a few of its ticks are a few heartbeat ticks.
  ASSERT_TRUE(Eventually([&] { return polls >= 4; }));
  EXPECT_EQ(beats.load(), 0);
  up = true;
  ASSERT_TRUE(Steps().RegisterWithServer(ctx_, kMyID).ok());
  ASSERT_TRUE(Eventually([&] { return beats >= 2; }));
  ctx_->Cancel();
  heartbeat.join();
  poll.join();
  EXPECT_EQ(Count("PUT", "/heartbeat/srv-1"), beats.load());
}

class RecordingTrigger : public UpgradeTrigger {
 public:
  void TriggerNow(const base::ContextPtr&) override { ++calls; }
  std::atomic<int> calls{0};
};

TEST_F(AgentTest, CommandPollSendsDeviceHeaderAndActsOnUpgrade) {
  cfg_.auth_token = "tok";
  std::atomic<int> polls{0};
  account_.Handle("GET", "/devices/commands", [&](const RecordedRequest&) {
    return ++polls == 1 ? FakeResponse(200, R"({"commands":["upgrade","reboot","upgrade"]})")
                        : FakeResponse(200, R"({"commands":[]})");
  });
  ASSERT_TRUE(api::SaveTokens(data_.path(), "tok", "r").ok());
  MakeAgent();
  RecordingTrigger trigger;
  agent_->SetUpgradeTrigger(&trigger);
  ASSERT_TRUE(Steps().OnSyncthingReady(ctx_).ok());
  std::thread loop([&] { Steps().CommandPollLoop(ctx_); });
  ASSERT_TRUE(Eventually([&] { return polls >= 2; }));
  ctx_->Cancel();
  loop.join();
  EXPECT_EQ(trigger.calls.load(), 2);
  EXPECT_EQ(log_.Count("[agent] remote upgrade command received"), 2);
  for (const auto& r : account_.Requests()) {
    if (r.Path() != "/devices/commands") continue;
    EXPECT_EQ(r.Header("X-Agent-Device-Id"), kMyID);
    EXPECT_EQ(r.Header("Authorization"), "Bearer tok");
  }
}

TEST_F(AgentTest, RefreshOutcomes) {
  struct Case {
    const char* name;
    FakeResponse answer;
    const char* saved_refresh;
    bool expect_request;
    const char* want_token;
    const char* want_saved_access;
    const char* want_log;
  };
  const Case cases[] = {
      {"success", FakeResponse(200, R"({"access_token":"a2","refresh_token":"r2"})"), "r1", true, "a2", "a2",
       "[agent] session token refreshed"},
      {"rejected", FakeResponse(401, R"({"error":"invalid refresh token"})"), "r1", true, "", "",
       "[agent] session expired — please log in again at http://localhost:18080"},
      {"no refresh token", FakeResponse(200, "{}"), "", false, "a1", "a1", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LogCapture log;
    account_.ClearRequests();
    FakeResponse answer = c.answer;
    account_.Handle("POST", "/auth/refresh", [answer](const RecordedRequest&) { return answer; });
    ASSERT_TRUE(api::SaveTokens(data_.path(), "a1", c.saved_refresh).ok());
    cfg_.auth_token = "a1";
    MakeAgent();
    Steps().RefreshToken(ctx_);
    EXPECT_EQ(Count("POST", "/auth/refresh"), c.expect_request ? 1 : 0);
    EXPECT_EQ(agent_->AuthToken(), c.want_token);
    auto saved = api::LoadTokens(data_.path());
    ASSERT_TRUE(saved.ok());
    EXPECT_EQ(saved->access, c.want_saved_access);
    if (c.want_log != nullptr) {
      EXPECT_TRUE(log.Contains(c.want_log));
    }
    agent_.reset();
  }
}

TEST_F(AgentTest, RefreshFaultsKeepTheSessionUnlessRejected) {
  enum Fault { kDown, kAnswer, kShutdown };
  struct Case {
    const char* name;
    Fault fault;
    FakeResponse answer;
    RefreshOutcome want;
    bool kept;
    std::string want_log;  // empty: no session line at all
  };
  const std::string closed = ClosedURL();
  const Case cases[] = {
      {"server down",
       kDown,
       {},
       RefreshOutcome::kFailed,
       true,
       "[agent] session refresh failed: cannot reach server at " + closed + ": "},
      {"answers 500", kAnswer, FakeResponse(500, "oops", "text/plain"), RefreshOutcome::kFailed, true,
       "[agent] session refresh failed: POST /auth/refresh: status 500 — will retry"},
      {"answers 503 with a message", kAnswer, FakeResponse(503, R"({"error":"maintenance"})"), RefreshOutcome::kFailed,
       true, "[agent] session refresh failed: maintenance — will retry"},
      {"answers 429", kAnswer, FakeResponse(429, R"({"error":"slow down"})"), RefreshOutcome::kFailed, true,
       "[agent] session refresh failed: slow down — will retry"},
      {"answers 401", kAnswer, FakeResponse(401, R"({"error":"invalid refresh token"})"), RefreshOutcome::kRejected,
       false, "[agent] session expired — please log in again at http://localhost:18080"},
      {"answers 400", kAnswer, FakeResponse(400, R"({"error":"bad refresh token"})"), RefreshOutcome::kRejected, false,
       "[agent] session expired — please log in again at http://localhost:18080"},
      {"cancelled by shutdown", kShutdown, {}, RefreshOutcome::kCanceled, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    account_.ClearRequests();
    // Shared: the handler may outlive this round.
    auto arrived = std::make_shared<testing::Gate>(), released = std::make_shared<testing::Gate>();
    if (c.fault == kShutdown) {
      account_.Handle("POST", "/auth/refresh", [arrived, released](const RecordedRequest&) {
        arrived->Open();
        released->Wait();
        return FakeResponse(200, R"({"access_token":"late","refresh_token":"late-r"})");
      });
    } else {
      FakeResponse answer = c.answer;
      account_.Handle("POST", "/auth/refresh", [answer](const RecordedRequest&) { return answer; });
    }
    ASSERT_TRUE(api::SaveTokens(data_.path(), "a1", "r1").ok());
    const std::string file_before = testing::ReadFile(data_.Join("tokens.json"));
    cfg_.auth_token = "a1";
    cfg_.server_url = c.fault == kDown ? closed : account_.base_url();
    MakeAgent();
    testing::LogCapture log;
    auto refresh_ctx = base::WithCancel(ctx_);
    std::thread shutdown;
    if (c.fault == kShutdown) {
      shutdown = std::thread([&] {
        if (arrived->Wait()) refresh_ctx->Cancel();
      });
    }
    EXPECT_EQ(Steps().RefreshToken(refresh_ctx), c.want);
    released->Open();
    if (shutdown.joinable()) shutdown.join();

    EXPECT_EQ(agent_->AuthToken(), c.kept ? "a1" : "");
    EXPECT_EQ(agent_->IsLoggedIn(), c.kept);
    auto saved = api::LoadTokens(data_.path());
    ASSERT_TRUE(saved.ok());
    EXPECT_EQ(saved->access, c.kept ? "a1" : "");
    EXPECT_EQ(saved->refresh, c.kept ? "r1" : "");
    if (c.kept) {
      EXPECT_EQ(testing::ReadFile(data_.Join("tokens.json")), file_before);
    }
    if (c.want_log.empty()) {
      EXPECT_EQ(log.Count("session"), 0);
    } else {
      EXPECT_TRUE(log.Contains(c.want_log));
      EXPECT_EQ(log.Count("session"), 1);
    }

    // Kept: the next refresh, with the server answering (a server that was down is back at its
    // address), uses the same refresh token. Rejected: there is nothing left to refresh with.
    std::unique_ptr<FakeHttpServer> back;
    if (c.fault == kDown) back = std::make_unique<FakeHttpServer>(std::stoi(closed.substr(closed.rfind(':') + 1)));
    FakeHttpServer& server = back ? *back : account_;
    server.ClearRequests();
    server.Handle("POST", "/auth/refresh", [](const RecordedRequest&) {
      return FakeResponse(200, R"({"access_token":"a2","refresh_token":"r2"})");
    });
    EXPECT_EQ(Steps().RefreshToken(ctx_), c.kept ? RefreshOutcome::kRefreshed : RefreshOutcome::kNothing);
    auto refreshes = server.Requests();
    if (c.kept) {
      ASSERT_EQ(refreshes.size(), 1u);
      EXPECT_EQ(refreshes[0].Path(), "/auth/refresh");
      EXPECT_EQ(Json::parse(refreshes[0].body), Json({{"refresh_token", "r1"}}));
      EXPECT_EQ(agent_->AuthToken(), "a2");
    } else {
      EXPECT_EQ(refreshes.size(), 0u);
    }
    agent_.reset();
  }
}

TEST_F(AgentTest, RefreshRetriesSoonerWithBackoffWhileOffline) {
  base::Mutex mu;
  std::vector<std::chrono::steady_clock::time_point> times;
  account_.Handle("POST", "/auth/refresh", [&](const RecordedRequest&) {
    base::MutexLock lock(mu);
    times.push_back(std::chrono::steady_clock::now());
    if (times.size() <= 3) return FakeResponse(502, "bad gateway", "text/plain");
    return FakeResponse(200, R"({"access_token":"a2","refresh_token":"r2"})");
  });
  ASSERT_TRUE(api::SaveTokens(data_.path(), "a1", "r1").ok());
  cfg_.auth_token = "a1";
  Options o = ShortOptions();
  o.token_refresh = 1h;
  o.refresh_retry = 40ms;
  MakeAgent(o);
  auto loop_ctx = base::WithCancel(ctx_);
  std::thread loop([&] { Steps().TokenRefreshLoop(loop_ctx); });
  EXPECT_TRUE(Eventually([&] { return agent_->AuthToken() == "a2"; }));
  EXPECT_TRUE(log_.WaitFor("[agent] session token refreshed"));
  // Back on the regular schedule: nothing more within the hour.
  std::this_thread::sleep_for(200ms);
  loop_ctx->Cancel();
  loop.join();
  base::MutexLock lock(mu);
  ASSERT_EQ(times.size(), 4u);
  EXPECT_GE(times[1] - times[0], 40ms);
  EXPECT_GE(times[2] - times[1], 80ms);
  EXPECT_GE(times[3] - times[2], 160ms);
  EXPECT_EQ(log_.Count("[agent] session refresh failed: POST /auth/refresh: status 502 — will retry"), 3);
  EXPECT_FALSE(log_.Contains("session expired"));
}

TEST_F(AgentTest, RotatedTokenOutlivesAFailedWrite) {
  base::Mutex mu;
  std::vector<std::string> sent;
  account_.Handle("POST", "/auth/refresh", [&](const RecordedRequest& r) {
    base::MutexLock lock(mu);
    sent.push_back(Json::parse(r.body).value("refresh_token", ""));
    std::string n = std::to_string(sent.size() + 1);
    return FakeResponse(200, Json{{"access_token", "a" + n}, {"refresh_token", "r" + n}}.dump());
  });
  ASSERT_TRUE(api::SaveTokens(data_.path(), "a1", "r1").ok());
  cfg_.auth_token = "a1";
  MakeAgent();
  // Nothing can replace the token file: a directory stands at its name.
  const std::string file = data_.Join("tokens.json");
  ASSERT_EQ(::unlink(file.c_str()), 0);
  ASSERT_EQ(::mkdir(file.c_str(), 0700), 0);

  EXPECT_EQ(Steps().RefreshToken(ctx_), RefreshOutcome::kRefreshed);
  EXPECT_EQ(agent_->AuthToken(), "a2");
  EXPECT_TRUE(log_.Contains("[agent] save session: rename "));
  EXPECT_TRUE(log_.Contains("— kept in memory"));
  // The server has rotated r1 away; the next refresh sends r2, held in memory.
  EXPECT_EQ(Steps().RefreshToken(ctx_), RefreshOutcome::kRefreshed);
  EXPECT_EQ(agent_->AuthToken(), "a3");
  // Writable again: the next refresh saves the pair in use.
  ASSERT_EQ(::rmdir(file.c_str()), 0);
  EXPECT_EQ(Steps().RefreshToken(ctx_), RefreshOutcome::kRefreshed);
  {
    base::MutexLock lock(mu);
    EXPECT_THAT(sent, ::testing::ElementsAre("r1", "r2", "r3"));
  }
  auto saved = api::LoadTokens(data_.path());
  ASSERT_TRUE(saved.ok());
  EXPECT_EQ(saved->access, "a4");
  EXPECT_EQ(saved->refresh, "r4");
}

TEST_F(AgentTest, SignInDuringRefreshWins) {
  base::Mutex mu;
  base::CondVar cv;
  bool arrived = false, release = false;
  account_.Handle("POST", "/auth/refresh", [&](const RecordedRequest&) {
    base::MutexLock lock(mu);
    arrived = true;
    cv.NotifyAll();
    while (!release) cv.Wait(mu);
    return FakeResponse(401, R"({"error":"expired"})");
  });
  account_.Handle("POST", "/auth/login", [](const RecordedRequest&) {
    return FakeResponse(200, R"({"access_token":"new","refresh_token":"newr"})");
  });
  ASSERT_TRUE(api::SaveTokens(data_.path(), "old", "oldr").ok());
  cfg_.auth_token = "old";
  MakeAgent();
  std::thread refresh([&] { Steps().RefreshToken(ctx_); });
  {
    const auto until = std::chrono::steady_clock::now() + 20s;
    base::MutexLock lock(mu);
    while (!arrived && cv.WaitUntil(mu, until)) {
    }
    ASSERT_TRUE(arrived);
  }
  ASSERT_TRUE(agent_->Login(ctx_, "u@example.com", "pw", "").ok());
  {
    base::MutexLock lock(mu);
    release = true;
  }
  cv.NotifyAll();
  refresh.join();
  EXPECT_EQ(agent_->AuthToken(), "new");
  auto saved = api::LoadTokens(data_.path());
  ASSERT_TRUE(saved.ok());
  EXPECT_EQ(saved->access, "new");
  EXPECT_FALSE(log_.Contains("session expired"));
}

}  // namespace
}  // namespace tavrin::agent
