// The agent's steps, one at a time, against a fake engine, account server and broker.
#include "agent/agent.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent/agent_test_peer.h"
#include "api/tokens.h"
#include "base/json.h"
#include "base/strings.h"
#include "syncthing/client.h"
#include "syncthing/state.h"
#include "testing/eventually.h"
#include "testing/fake_broker.h"
#include "testing/fake_engine.h"
#include "testing/fake_http_server.h"
#include "testing/gate.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace tavrin::agent {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;
using testing::FakeEngine;
using testing::FakeEngineFolder;
using testing::FakeHttpServer;
using testing::FakeResponse;
using testing::RecordedRequest;
using Json = nlohmann::json;

const std::string kMyID = FakeEngine::kDefaultMyID;
constexpr char kPeerA[] = "AAAAAAA-AAAAAAA-AAAAAAA-AAAAAAA-AAAAAAA-AAAAAAA-AAAAAAA-AAAAAAA";
constexpr char kPeerB[] = "BBBBBBB-BBBBBBB-BBBBBBB-BBBBBBB-BBBBBBB-BBBBBBB-BBBBBBB-BBBBBBB";

Options ShortOptions() {
  Options o;
  o.heartbeat = 50ms;
  o.command_poll = 50ms;
  o.token_refresh = 1h;
  o.registration_retry = 100ms;
  o.deferred_registration = 50ms;
  o.device_loop = 1h;
  o.folder_loop = 1h;
  o.list_bound = 500ms;
  return o;
}

// One computer's surroundings: its data directory, a fake engine that holds that directory's API key,
// a scripted account server that registers it as "srv-1", and the configuration pointing at them.
struct Computer {
  Computer() {
    auto key = syncthing::LoadOrCreateAPIKey(data.path());
    EXPECT_TRUE(key.ok());
    engine = std::make_unique<FakeEngine>(key.ok() ? *key : "");
    cfg.data_dir = data.path();
    cfg.syncthing_data_dir = data.Join("st");
    cfg.syncthing_port = engine->port();
    cfg.server_url = account.base_url();
    account.Handle("POST", "/devices", [](const RecordedRequest&) {
      return FakeResponse(201, R"({"id":"srv-1","syncthing_device_id":"x"})");
    });
    SetDevices(Json::array());
  }

  void SetDevices(Json devices) {
    std::string body = Json{{"devices", devices}}.dump();
    account.Handle("GET", "/devices", [body](const RecordedRequest&) { return FakeResponse(200, body); });
  }

  testing::TempDir data;
  FakeHttpServer account;
  std::unique_ptr<FakeEngine> engine;
  config::Config cfg;
};

// An agent wired to a fake engine and a fake account server, with its own HOME and data directory.
// The engine program is a stand-in that is never started: these tests drive the agent's steps.
class AgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::WriteFile(data_.Join("bin/syncthing"), "#!/bin/sh\nexit 0\n", 0755);
    bin_ = std::make_unique<testing::ScopedEnv>("SYNCTHING_BIN", data_.Join("bin/syncthing"));
  }

  void MakeAgent(Options o = ShortOptions()) {
    auto a = Agent::New(cfg_, std::move(o));
    ASSERT_TRUE(a.ok()) << a.error().message();
    agent_ = std::move(*a);
  }

  AgentTestPeer steps() { return AgentTestPeer(*agent_); }

  void SetDevices(Json devices) { me_.SetDevices(std::move(devices)); }

  int Count(const std::string& method, const std::string& path_prefix) const {
    int n = 0;
    for (const auto& r : account_.Requests()) n += r.method == method && r.Path().rfind(path_prefix, 0) == 0;
    return n;
  }

  testing::TempHome home_;
  Computer me_;
  testing::TempDir& data_ = me_.data;
  FakeHttpServer& account_ = me_.account;
  std::unique_ptr<FakeEngine>& engine_ = me_.engine;
  config::Config& cfg_ = me_.cfg;
  std::unique_ptr<testing::ScopedEnv> bin_;
  testing::LogCapture log_;
  base::ContextPtr ctx_ = base::WithCancel(base::Context::Background());
  std::unique_ptr<Agent> agent_;  // last: its tasks end before the fakes go

  void TearDown() override {
    ctx_->Cancel();
    agent_.reset();
  }
};

TEST_F(AgentTest, NewStoresKeyAndFailsWithoutEngineProgram) {
  MakeAgent();
  EXPECT_FALSE(cfg_.syncthing_api_key.empty());
  EXPECT_EQ(agent_->SyncthingClient()->APIKey(), cfg_.syncthing_api_key);
  EXPECT_TRUE(log_.Contains("[agent] syncthing binary: " + data_.Join("bin/syncthing")));

  testing::ScopedEnv no_bin("SYNCTHING_BIN", std::nullopt);
  testing::ScopedEnv no_path("PATH", data_.Join("empty"));
  auto a = Agent::New(cfg_, ShortOptions());
  EXPECT_FALSE(a.ok());
}

TEST_F(AgentTest, ReadyWhileSignedInRegistersAndSetsUpSharedFolder) {
  cfg_.auth_token = "tok";
  ASSERT_TRUE(api::SaveTokens(data_.path(), "tok", "r").ok());  // the account client starts with the saved token
  MakeAgent();
  ASSERT_TRUE(steps().OnSyncthingReady(ctx_).ok());
  EXPECT_EQ(agent_->DeviceID(), kMyID);
  EXPECT_EQ(steps().ServerDeviceId(), "srv-1");
  EXPECT_TRUE(log_.Contains(std::string("[agent] syncthing device ID: ") + kMyID));
  EXPECT_TRUE(log_.Contains("[agent] registered with server, device ID: srv-1"));
  std::string shared = home_.Join("Tavrin/syncthing");
  EXPECT_TRUE(log_.Contains("[agent] shared folder ready: " + shared));
  auto folder = engine_->Folder(syncthing::kSharedFolderID);
  ASSERT_TRUE(folder.has_value());
  EXPECT_EQ(folder->path, shared);
  EXPECT_EQ(testing::FileMode(home_.Join("Tavrin")), 0750);
  auto reg = account_.Requests();
  auto it = std::find_if(reg.begin(), reg.end(), [](const RecordedRequest& r) { return r.method == "POST"; });
  ASSERT_NE(it, reg.end());
  EXPECT_EQ(Json::parse(it->body)["syncthing_device_id"], kMyID);
  EXPECT_EQ(it->Header("Authorization"), "Bearer tok");

  // A relaunch skips the folder set-up, registers again and starts no second pair of loops.
  ASSERT_TRUE(steps().OnSyncthingReady(ctx_).ok());
  EXPECT_TRUE(log_.Contains("[agent] syncthing restarted — skipping folder re-init (already configured)"));
  EXPECT_EQ(Count("POST", "/devices"), 2);
  EXPECT_EQ(log_.Count("[agent] shared folder ready"), 1);
}

TEST_F(AgentTest, ReadyFailsWhenEngineDoesNotAnswer) {
  MakeAgent();
  engine_->server().Handle("GET", "/rest/system/status", [](const RecordedRequest&) { return FakeResponse(500); });
  auto st = steps().OnSyncthingReady(ctx_);
  ASSERT_FALSE(st.ok());
  EXPECT_THAT(st.error().message(), ::testing::StartsWith("read device id: "));
  EXPECT_EQ(account_.Requests().size(), 0u);
}

TEST_F(AgentTest, FailedRegistrationIsRetriedSilently) {
  cfg_.auth_token = "tok";
  std::atomic<int> calls{0};
  account_.Handle("POST", "/devices", [&](const RecordedRequest&) {
    if (++calls < 4) return FakeResponse(503, R"({"error":"down"})");
    return FakeResponse(201, R"({"id":"srv-9"})");
  });
  MakeAgent();
  ASSERT_TRUE(steps().OnSyncthingReady(ctx_).ok());
  ASSERT_TRUE(log_.WaitFor("[agent] server registration succeeded on retry"));
  EXPECT_EQ(steps().ServerDeviceId(), "srv-9");
  EXPECT_EQ(log_.Count("[agent] server registration failed (will retry): down"), 1);
  EXPECT_EQ(log_.Count("down"), 1);  // the retries themselves log nothing
  EXPECT_EQ(calls.load(), 4);
}

TEST_F(AgentTest, SignInThroughDashboardRegistersWithinSeconds) {
  MakeAgent();
  ASSERT_TRUE(steps().OnSyncthingReady(ctx_).ok());
  EXPECT_EQ(Count("POST", "/devices"), 0);
  EXPECT_TRUE(steps().ServerDeviceId().empty());

  // The deferred task, not the login's own registration: give it a login whose context has ended.
  account_.Handle("POST", "/auth/login", [](const RecordedRequest&) {
    return FakeResponse(200, R"({"access_token":"a1","refresh_token":"r1"})");
  });
  auto login_ctx = base::WithCancel(base::Context::Background());
  ASSERT_TRUE(agent_->Login(login_ctx, "u@example.com", "pw", "").ok());
  login_ctx->Cancel();
  EXPECT_TRUE(agent_->IsLoggedIn());
  ASSERT_TRUE(Eventually([&] { return steps().ServerDeviceId() == "srv-1"; }, 5s));
  auto saved = api::LoadTokens(data_.path());
  ASSERT_TRUE(saved.ok());
  EXPECT_EQ(saved->access, "a1");
  EXPECT_EQ(saved->refresh, "r1");
}

TEST_F(AgentTest, LoginRegistersAndSendsOneHeartbeat) {
  account_.Handle("POST", "/auth/login", [](const RecordedRequest&) {
    return FakeResponse(200, R"({"access_token":"a1","refresh_token":"r1"})");
  });
  account_.Handle("PUT", "/heartbeat/*", [](const RecordedRequest&) { return FakeResponse(200, "{}"); });
  MakeAgent();
  // Before the engine was ready: signed in, nothing registered.
  ASSERT_TRUE(agent_->Login(ctx_, "u@example.com", "pw", "").ok());
  EXPECT_EQ(agent_->AuthToken(), "a1");
  EXPECT_EQ(Count("POST", "/devices"), 0);

  ASSERT_TRUE(steps().OnSyncthingReady(ctx_).ok());
  ASSERT_TRUE(agent_->Login(ctx_, "u@example.com", "pw", "").ok());
  ASSERT_TRUE(Eventually([&] { return Count("PUT", "/heartbeat/srv-1") == 1; }));

  account_.Handle("POST", "/auth/login",
                  [](const RecordedRequest&) { return FakeResponse(401, R"({"error":"invalid credentials"})"); });
  auto st = agent_->Login(ctx_, "u@example.com", "bad", "");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "invalid credentials");
  EXPECT_EQ(agent_->AuthToken(), "a1");

  std::atomic<int> logouts{0};
  std::string logout_body, logout_auth;
  account_.Handle("POST", "/auth/logout", [&](const RecordedRequest& r) {
    logout_body = r.body;
    logout_auth = r.Header("Authorization");
    ++logouts;
    return FakeResponse(204, "");
  });
  agent_->Logout(ctx_);
  EXPECT_FALSE(agent_->IsLoggedIn());
  EXPECT_EQ(steps().ServerDeviceId(), "srv-1");
  auto saved = api::LoadTokens(data_.path());
  ASSERT_TRUE(saved.ok());
  EXPECT_EQ(saved->access, "");
  EXPECT_EQ(saved->refresh, "");
  // The server is told to end the session it handed out, with the tokens it gave.
  ASSERT_TRUE(Eventually([&] { return logouts == 1; }));
  EXPECT_EQ(logout_auth, "Bearer a1");
  EXPECT_THAT(logout_body, ::testing::HasSubstr(R"("refresh_token":"r1")"));
}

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
  ASSERT_TRUE(steps().OnSyncthingReady(ctx_).ok());  // registration refused: signed in, not registered
  std::thread heartbeat([&] { steps().HeartbeatLoop(ctx_); });
  std::thread poll([&] { steps().CommandPollLoop(ctx_); });
  // The command poll ticks on the same period: a few of its ticks are a few heartbeat ticks.
  ASSERT_TRUE(Eventually([&] { return polls >= 4; }));
  EXPECT_EQ(beats.load(), 0);
  up = true;
  ASSERT_TRUE(steps().RegisterWithServer(ctx_, kMyID).ok());
  ASSERT_TRUE(Eventually([&] { return beats >= 2; }));
  ctx_->Cancel();
  heartbeat.join();
  poll.join();
  EXPECT_EQ(Count("PUT", "/heartbeat/srv-1"), beats.load());
}

// Each topic wakes its own loop at once (periods of an hour here), and a burst of hints during a
// pass gives exactly one more pass, never one alongside it.
TEST_F(AgentTest, HintsWakeTheirLoopForOneMorePass) {
  // Holds each pass of one loop in its request to the account server until opened.
  struct HeldPasses {
    std::mutex mu;
    std::condition_variable cv;
    int started = 0, running = 0, most_at_once = 0;
    bool open = true;
    int Passes() {
      std::lock_guard lock(mu);
      return started;
    }
    void SetOpen(bool o) {
      {
        std::lock_guard lock(mu);
        open = o;
      }
      cv.notify_all();
    }
  };
  struct Case {
    std::string topic;
    std::string path;  // what the loop's pass asks the account server
    HeldPasses passes;
  };
  Case cases[] = {{"commands", "/devices/commands", {}}, {"devices", "/devices", {}}};
  for (auto& tc : cases) {
    account_.Handle("GET", tc.path, [&g = tc.passes](const RecordedRequest&) {
      std::unique_lock lock(g.mu);
      g.started++;
      g.most_at_once = std::max(g.most_at_once, ++g.running);
      g.cv.notify_all();
      g.cv.wait(lock, [&] { return g.open; });
      g.running--;
      return FakeResponse(200, R"({"commands":[],"devices":[]})");
    });
  }
  cfg_.auth_token = "tok";
  Options o = ShortOptions();
  o.command_poll = 1h;
  MakeAgent(o);
  ASSERT_TRUE(steps().OnSyncthingReady(ctx_).ok());  // starts the device loop, which runs one pass
  ASSERT_TRUE(Eventually([&] { return cases[1].passes.Passes() == 1; }));
  std::thread poll([&] { steps().CommandPollLoop(ctx_); });
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.topic);
    HeldPasses& g = tc.passes;
    int before = g.Passes();
    g.SetOpen(false);
    steps().OnSyncHint({"invites", "folders"});  // not this loop's
    steps().OnSyncHint({tc.topic});
    ASSERT_TRUE(Eventually([&] { return g.Passes() == before + 1; }));
    for (int i = 0; i < 3; i++) steps().OnSyncHint({tc.topic});  // while that pass waits
    g.SetOpen(true);
    ASSERT_TRUE(Eventually([&] { return g.Passes() == before + 2; }));
    // A stray wake would start a third pass straight after the second.
    EXPECT_FALSE(Eventually([&] { return g.Passes() > before + 2; }, 1s));
  }
  ctx_->Cancel();
  poll.join();
  for (auto& tc : cases) EXPECT_EQ(tc.passes.most_at_once, 1) << tc.topic;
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
  ASSERT_TRUE(steps().OnSyncthingReady(ctx_).ok());
  std::thread loop([&] { steps().CommandPollLoop(ctx_); });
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
    steps().RefreshToken(ctx_);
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

// A base URL where nothing listens: connections are refused.
std::string ClosedURL() {
  FakeHttpServer gone;
  return gone.base_url();
}

int PortOf(const std::string& url) { return std::stoi(url.substr(url.rfind(':') + 1)); }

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
    EXPECT_EQ(steps().RefreshToken(refresh_ctx), c.want);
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

    // Kept: the next refresh, with the server answering, uses the same refresh token. Rejected:
    // there is nothing left to refresh with.
    account_.ClearRequests();
    account_.Handle("POST", "/auth/refresh", [](const RecordedRequest&) {
      return FakeResponse(200, R"({"access_token":"a2","refresh_token":"r2"})");
    });
    agent_->SetServerURL(account_.base_url());
    EXPECT_EQ(steps().RefreshToken(ctx_), c.kept ? RefreshOutcome::kRefreshed : RefreshOutcome::kNothing);
    if (c.kept) {
      ASSERT_EQ(Count("POST", "/auth/refresh"), 1);
      EXPECT_EQ(Json::parse(account_.Requests()[0].body), Json({{"refresh_token", "r1"}}));
      EXPECT_EQ(agent_->AuthToken(), "a2");
    } else {
      EXPECT_EQ(Count("POST", "/auth/refresh"), 0);
    }
    agent_.reset();
  }
}

TEST_F(AgentTest, RefreshRetriesSoonerWithBackoffWhileOffline) {
  std::mutex mu;
  std::vector<std::chrono::steady_clock::time_point> times;
  account_.Handle("POST", "/auth/refresh", [&](const RecordedRequest&) {
    std::lock_guard lock(mu);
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
  std::thread loop([&] { steps().TokenRefreshLoop(loop_ctx); });
  EXPECT_TRUE(Eventually([&] { return agent_->AuthToken() == "a2"; }));
  EXPECT_TRUE(log_.WaitFor("[agent] session token refreshed"));
  // Back on the regular schedule: nothing more within the hour.
  std::this_thread::sleep_for(200ms);
  loop_ctx->Cancel();
  loop.join();
  std::lock_guard lock(mu);
  ASSERT_EQ(times.size(), 4u);
  EXPECT_GE(times[1] - times[0], 40ms);
  EXPECT_GE(times[2] - times[1], 80ms);
  EXPECT_GE(times[3] - times[2], 160ms);
  EXPECT_EQ(log_.Count("[agent] session refresh failed: POST /auth/refresh: status 502 — will retry"), 3);
  EXPECT_FALSE(log_.Contains("session expired"));
}

TEST_F(AgentTest, RotatedTokenOutlivesAFailedWrite) {
  std::mutex mu;
  std::vector<std::string> sent;
  account_.Handle("POST", "/auth/refresh", [&](const RecordedRequest& r) {
    std::lock_guard lock(mu);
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

  EXPECT_EQ(steps().RefreshToken(ctx_), RefreshOutcome::kRefreshed);
  EXPECT_EQ(agent_->AuthToken(), "a2");
  EXPECT_TRUE(log_.Contains("[agent] save session: rename "));
  EXPECT_TRUE(log_.Contains("— kept in memory"));
  // The server has rotated r1 away; the next refresh sends r2, held in memory.
  EXPECT_EQ(steps().RefreshToken(ctx_), RefreshOutcome::kRefreshed);
  EXPECT_EQ(agent_->AuthToken(), "a3");
  // Writable again: the next refresh saves the pair in use.
  ASSERT_EQ(::rmdir(file.c_str()), 0);
  EXPECT_EQ(steps().RefreshToken(ctx_), RefreshOutcome::kRefreshed);
  {
    std::lock_guard lock(mu);
    EXPECT_THAT(sent, ::testing::ElementsAre("r1", "r2", "r3"));
  }
  auto saved = api::LoadTokens(data_.path());
  ASSERT_TRUE(saved.ok());
  EXPECT_EQ(saved->access, "a4");
  EXPECT_EQ(saved->refresh, "r4");
}

TEST_F(AgentTest, SignInElsewhereMovesTheServerOnlyOnSuccess) {
  account_.Handle("POST", "/contacts", [](const RecordedRequest&) { return FakeResponse(201, "{}"); });
  FakeHttpServer other;
  other.Handle("POST", "/contacts", [](const RecordedRequest&) { return FakeResponse(201, "{}"); });
  const std::string configured = account_.base_url();
  const std::string closed = ClosedURL();
  MakeAgent();
  struct Case {
    const char* name;
    std::string url;
    FakeResponse answer;
    std::string want_error;  // start of it
  };
  const Case cases[] = {
      {"refused there", other.base_url(), FakeResponse(401, R"({"error":"invalid e-mail address or password"})"),
       "invalid e-mail address or password"},
      {"nobody there", closed, {}, "cannot reach server at " + closed + ": "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeResponse answer = c.answer;
    other.Handle("POST", "/auth/login", [answer](const RecordedRequest&) { return answer; });
    auto st = agent_->Login(ctx_, "u@example.com", "pw", c.url);
    ASSERT_FALSE(st.ok());
    EXPECT_THAT(st.error().message(), ::testing::StartsWith(c.want_error));
    EXPECT_EQ(agent_->ServerURL(), configured);
    EXPECT_FALSE(agent_->IsLoggedIn());
    // The agent's own client still talks to the configured server.
    ASSERT_TRUE(agent_->AddContact(ctx_, "x@example.com").ok());
    EXPECT_EQ(account_.Requests().back().Path(), "/contacts");
  }
  EXPECT_EQ(Count("POST", "/auth/login"), 0);

  other.Handle("POST", "/auth/login", [](const RecordedRequest&) {
    return FakeResponse(200, R"({"access_token":"o1","refresh_token":"or1"})");
  });
  ASSERT_TRUE(agent_->Login(ctx_, "u@example.com", "pw", other.base_url()).ok());
  EXPECT_EQ(agent_->ServerURL(), other.base_url());
  EXPECT_EQ(cfg_.server_url, other.base_url());
  EXPECT_EQ(agent_->AuthToken(), "o1");
  ASSERT_TRUE(agent_->AddContact(ctx_, "x@example.com").ok());
  EXPECT_EQ(other.Requests().back().Path(), "/contacts");
  EXPECT_EQ(other.Requests().back().Header("Authorization"), "Bearer o1");
}

TEST_F(AgentTest, SignInDuringRefreshWins) {
  std::mutex mu;
  std::condition_variable cv;
  bool arrived = false, release = false;
  account_.Handle("POST", "/auth/refresh", [&](const RecordedRequest&) {
    std::unique_lock lock(mu);
    arrived = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
    return FakeResponse(401, R"({"error":"expired"})");
  });
  account_.Handle("POST", "/auth/login", [](const RecordedRequest&) {
    return FakeResponse(200, R"({"access_token":"new","refresh_token":"newr"})");
  });
  ASSERT_TRUE(api::SaveTokens(data_.path(), "old", "oldr").ok());
  cfg_.auth_token = "old";
  MakeAgent();
  std::thread refresh([&] { steps().RefreshToken(ctx_); });
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 20s, [&] { return arrived; }));
  }
  ASSERT_TRUE(agent_->Login(ctx_, "u@example.com", "pw", "").ok());
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  refresh.join();
  EXPECT_EQ(agent_->AuthToken(), "new");
  auto saved = api::LoadTokens(data_.path());
  ASSERT_TRUE(saved.ok());
  EXPECT_EQ(saved->access, "new");
  EXPECT_FALSE(log_.Contains("session expired"));
}

TEST_F(AgentTest, SessionRestore) {
  struct Case {
    const char* name;
    bool save_tokens;
    const char* saved_access;
    int status;
    const char* want_log;
    const char* want_token;
  };
  const Case cases[] = {
      {"no file", false, "", 200, "[main] no saved session — login via browser", ""},
      {"empty access", true, "", 200, "[main] no saved session — login via browser", ""},
      {"refresh rejected", true, "a1", 401, "[main] session expired — login via browser", ""},
      {"restored", true, "a1", 200, "[main] session restored", "a2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    cfg_.data_dir = dir.path();
    cfg_.auth_token = "";
    account_.ClearRequests();
    int status = c.status;
    account_.Handle("POST", "/auth/refresh", [status](const RecordedRequest&) {
      return FakeResponse(status,
                          status == 200 ? R"({"access_token":"a2","refresh_token":"r2"})" : R"({"error":"bad"})");
    });
    if (c.save_tokens) {
      ASSERT_TRUE(api::SaveTokens(dir.path(), c.saved_access, "r1").ok());
    }
    testing::LogCapture log;
    MakeAgent();
    agent_->RestoreSession();
    EXPECT_TRUE(log.Contains(c.want_log));
    EXPECT_EQ(agent_->AuthToken(), c.want_token);
    EXPECT_EQ(cfg_.auth_token, c.want_token);
    if (std::string(c.want_token) == "a2") {
      auto saved = api::LoadTokens(dir.path());
      ASSERT_TRUE(saved.ok());
      EXPECT_EQ(saved->refresh, "r2");
      // The agent's own client now sends the new token.
      account_.Handle("POST", "/contacts", [](const RecordedRequest&) { return FakeResponse(201, "{}"); });
      ASSERT_TRUE(agent_->AddContact(ctx_, "x@example.com").ok());
      EXPECT_EQ(account_.Requests().back().Header("Authorization"), "Bearer a2");
    }
    agent_.reset();
  }
}

std::string Ago(std::chrono::seconds d) { return base::FormatRFC3339(std::chrono::system_clock::now() - d); }

TEST_F(AgentTest, DevicesOnlineRule) {
  SetDevices(Json::array({
      {{"id", "d9"}, {"name", "nine"}, {"user_id", "u"}, {"last_seen_at", Ago(9min)}},
      {{"id", "d10"}, {"name", "ten"}, {"last_seen_at", Ago(10min)}},
      {{"id", "d11"}, {"name", "eleven"}, {"last_seen_at", Ago(11min)}},
      {{"id", "dn"}, {"name", "never"}, {"last_seen_at", nullptr}, {"syncthing_device_id", kPeerA}},
  }));
  MakeAgent();
  auto list = agent_->Devices();
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 4u);
  EXPECT_EQ((*list)[0].id, "d9");
  EXPECT_TRUE((*list)[0].is_online);
  EXPECT_FALSE((*list)[1].is_online);
  EXPECT_FALSE((*list)[2].is_online);
  EXPECT_FALSE((*list)[3].is_online);
  EXPECT_FALSE((*list)[3].last_seen_at.has_value());
  EXPECT_EQ((*list)[3].syncthing_device_id, kPeerA);
}

TEST_F(AgentTest, ListsAreBoundedAndEmptyOnFailure) {
  // Shared with the handlers, which may still be waking up when the test body ends.
  struct Hold {
    std::mutex mu;
    std::condition_variable cv;
    bool release = false;
  };
  auto hold = std::make_shared<Hold>();
  std::mutex& mu = hold->mu;
  std::condition_variable& cv = hold->cv;
  bool& release = hold->release;
  auto block = [hold](const RecordedRequest&) {
    std::unique_lock lock(hold->mu);
    hold->cv.wait(lock, [&] { return hold->release; });
    return FakeResponse(200, R"({"devices":[],"contacts":[]})");
  };
  account_.Handle("GET", "/devices", block);
  account_.Handle("GET", "/contacts", block);
  MakeAgent();
  auto start = std::chrono::steady_clock::now();
  auto devices = agent_->Devices();
  auto contacts = agent_->Contacts();
  auto took = std::chrono::steady_clock::now() - start;
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  ASSERT_TRUE(devices.has_value());
  ASSERT_TRUE(contacts.has_value());
  EXPECT_TRUE(devices->empty());
  EXPECT_TRUE(contacts->empty());
  EXPECT_LT(took, 5s);  // two bounds of 500 ms, far below the 5 s a hang would reach

  account_.Handle("GET", "/devices", [](const RecordedRequest&) { return FakeResponse(500); });
  EXPECT_TRUE(agent_->Devices()->empty());
}

TEST_F(AgentTest, ContactsOnlineFromSecondCall) {
  account_.Handle("GET", "/contacts", [](const RecordedRequest&) {
    return FakeResponse(200, R"({"contacts":[{"id":"u1","email":"a@x","display_name":"A","mutual":true},
                                             {"id":"u2","email":"b@x","display_name":"B"}]})");
  });
  account_.Handle("GET", "/contacts/online",
                  [](const RecordedRequest&) { return FakeResponse(200, R"({"online":["u2"]})"); });
  MakeAgent();
  auto list = agent_->Contacts();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_TRUE((*list)[0].mutual);
  EXPECT_FALSE((*list)[0].is_online);
  EXPECT_TRUE((*list)[1].is_online);

  account_.Handle("GET", "/contacts/online", [](const RecordedRequest&) { return FakeResponse(500); });
  list = agent_->Contacts();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_FALSE((*list)[0].is_online || (*list)[1].is_online);
}

TEST_F(AgentTest, ServerURLChangeReachesClient) {
  MakeAgent();
  FakeHttpServer other;
  other.Handle("POST", "/auth/register", [](const RecordedRequest&) { return FakeResponse(201, "{}"); });
  agent_->SetServerURL(other.base_url());
  EXPECT_EQ(agent_->ServerURL(), other.base_url());
  ASSERT_TRUE(agent_->Register(ctx_, "u@x", "pw", "U").ok());
  EXPECT_EQ(other.Requests().size(), 1u);
}

// --- reconciliation ---

class ReconcileTest : public AgentTest {
 protected:
  void Registered() {
    cfg_.auth_token = "tok";
    MakeAgent();
    ASSERT_TRUE(steps().OnSyncthingReady(ctx_).ok());
    ASSERT_EQ(steps().ServerDeviceId(), "srv-1");
  }
  void SetFolders(Json folders) {
    std::string body = Json{{"folders", folders}}.dump();
    account_.Handle("GET", "/folders", [body](const RecordedRequest&) { return FakeResponse(200, body); });
  }
  static Json Folder(const std::string& id, const std::string& label, Json paths) {
    return {{"id", "x"}, {"label", label}, {"syncthing_id", id}, {"device_paths", paths}};
  }
};

TEST_F(ReconcileTest, SignedOutOrUnregisteredPassSendsNothing) {
  MakeAgent();
  ASSERT_TRUE(steps().OnSyncthingReady(ctx_).ok());
  account_.ClearRequests();
  engine_->ClearRequests();
  steps().SyncFolders(ctx_);
  steps().SyncDevicesToSyncthing(ctx_);
  EXPECT_TRUE(account_.Requests().empty());
  EXPECT_TRUE(engine_->Requests().empty());
}

TEST_F(ReconcileTest, FolderPass) {
  SetDevices(Json::array({
      {{"id", "srv-1"}, {"syncthing_device_id", kMyID}},
      {{"id", "srv-2"}, {"syncthing_device_id", kPeerA}},
      {{"id", "srv-3"}, {"syncthing_device_id", ""}},
      {{"id", "srv-4"}, {"syncthing_device_id", kPeerB}},
  }));
  Registered();
  // Let the device loop's first pass (started by the ready handling) finish: it talks to the engine too.
  ASSERT_TRUE(Eventually([&] { return engine_->Devices().size() == 3; }));
  // And the folder pass the registration wakes, which ends at the server's 404 for the folder list:
  // running beside the pass below, it could add "New" first.
  ASSERT_TRUE(
      Eventually([&] { return log_.Contains("[agent] sync-folders: fetch failed: GET /folders: status 404"); }));
  engine_->AddFolder(FakeEngineFolder{"stale", "stale", data_.Join("stale"), "sendreceive", {}});
  engine_->AddFolder(FakeEngineFolder{"kept", "kept", data_.Join("engine-path"), "sendreceive", {kPeerA}});
  // A file where a directory should go: the folder is skipped.
  testing::WriteFile(data_.Join("blocker"), "x");
  std::string new_path = data_.Join("new/deep");
  SetFolders(Json::array({
      Folder(
          "new", "New",
          {{{"device_id", "srv-2"}, {"local_path", "/elsewhere"}}, {{"device_id", "srv-1"}, {"local_path", new_path}}}),
      Folder("kept", "Kept", {{{"device_id", "srv-1"}, {"local_path", data_.Join("server-path")}}}),
      Folder("nopath", "NoPath", {{{"device_id", "srv-1"}, {"local_path", ""}}}),
      Folder("blocked", "Blocked", {{{"device_id", "srv-1"}, {"local_path", data_.Join("blocker/sub")}}}),
      Folder("", "NoID", {{{"device_id", "srv-1"}, {"local_path", data_.Join("noid")}}}),
      Folder("other", "Other", {{{"device_id", "srv-2"}, {"local_path", data_.Join("other")}}}),
  }));
  engine_->AddFolder(FakeEngineFolder{"nopath", "nopath", data_.Join("np"), "sendreceive", {}});

  steps().SyncFolders(ctx_);

  EXPECT_FALSE(engine_->Folder("stale").has_value());
  EXPECT_TRUE(log_.Contains("[agent] sync-folders: removing \"stale\" from Syncthing (no longer in server list)"));
  EXPECT_TRUE(engine_->Folder(syncthing::kSharedFolderID).has_value());
  EXPECT_TRUE(engine_->Folder("nopath").has_value());  // wanted, though never added
  EXPECT_FALSE(engine_->Folder("other").has_value());
  EXPECT_FALSE(engine_->Folder("blocked").has_value());
  EXPECT_TRUE(log_.Contains("[agent] sync-folders: mkdir " + data_.Join("blocker/sub") + ": "));

  auto added = engine_->Folder("new");
  ASSERT_TRUE(added.has_value());
  EXPECT_EQ(added->path, new_path);
  EXPECT_EQ(added->label, "New");
  EXPECT_THAT(added->devices, ::testing::UnorderedElementsAre(kMyID, kPeerA, kPeerB));
  EXPECT_EQ(testing::FileMode(new_path), 0750);
  EXPECT_TRUE(log_.Contains("[agent] sync-folders: adding \"New\" to Syncthing at " + new_path + " (peers: 2)"));
  EXPECT_TRUE(log_.Contains("[agent] sync-folders: \"New\" added to Syncthing with 2 peer(s)"));

  auto kept = engine_->Folder("kept");
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->path, data_.Join("engine-path"));
  EXPECT_THAT(kept->devices, ::testing::UnorderedElementsAre(kMyID, kPeerA, kPeerB));

  // Steady state: one configuration read, no writes.
  engine_->ClearRequests();
  steps().SyncFolders(ctx_);
  EXPECT_TRUE(engine_->Writes().empty());
  EXPECT_EQ(engine_->Requests().size(), 1u);
}

TEST_F(ReconcileTest, FolderPassFailuresEndPass) {
  Registered();
  engine_->AddFolder(FakeEngineFolder{"stale", "stale", data_.Join("stale"), "sendreceive", {}});
  account_.Handle("GET", "/folders", [](const RecordedRequest&) { return FakeResponse(500); });
  steps().SyncFolders(ctx_);
  EXPECT_TRUE(log_.Contains("[agent] sync-folders: fetch failed: GET /folders: status 500"));
  SetFolders(Json::array());
  account_.Handle("GET", "/devices", [](const RecordedRequest&) { return FakeResponse(502); });
  steps().SyncFolders(ctx_);
  EXPECT_TRUE(log_.Contains("[agent] sync-folders: list devices failed: "));
  EXPECT_TRUE(engine_->Folder("stale").has_value());

  // An empty list removes everything but the shared folder.
  SetDevices(Json::array());
  steps().SyncFolders(ctx_);
  ASSERT_EQ(engine_->Folders().size(), 1u);
  EXPECT_EQ(engine_->Folders()[0].id, syncthing::kSharedFolderID);
}

TEST_F(ReconcileTest, RegistrationWakesFolderLoop) {
  // Signed in but the server refuses registration at first: the first pass finds no server ID.
  std::atomic<bool> up{false};
  account_.Handle("POST", "/devices", [&](const RecordedRequest&) {
    return up ? FakeResponse(201, R"({"id":"srv-1"})") : FakeResponse(503);
  });
  SetFolders(Json::array({Folder("f1", "F1", {{{"device_id", "srv-1"}, {"local_path", data_.Join("f1")}}})}));
  cfg_.auth_token = "tok";
  Options o = ShortOptions();
  o.registration_retry = 200ms;
  MakeAgent(o);  // folder loop period: an hour
  ASSERT_TRUE(steps().OnSyncthingReady(ctx_).ok());
  up = true;
  ASSERT_TRUE(Eventually([&] { return engine_->Folder("f1").has_value(); }));
  EXPECT_EQ(Count("GET", "/folders"), 1);
}

// Paths a server might give to plant files where the system or the user's login would read them.
struct RefusedPath {
  std::string name;
  std::string path;
  std::string reason;
};

bool Exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

TEST_F(ReconcileTest, ServerFolderPathsAreCheckedAndRefusalsLoggedOnce) {
  SetDevices(Json::array(
      {{{"id", "srv-1"}, {"syncthing_device_id", kMyID}}, {{"id", "srv-2"}, {"syncthing_device_id", kPeerA}}}));
  Registered();
  // Enough ".." to climb from <home>/Tavrin to "/", so the path lands on /etc wherever the test's home is.
  std::string to_etc = home_.Join("Tavrin");
  for (char ch : home_.path()) to_etc += ch == '/' ? "/.." : "";
  to_etc += "/../etc";
  // Named after this test's home, so that no earlier run's leftover in the working directory counts.
  std::string relative = "tavrin-relative-" + home_.path().substr(home_.path().rfind('/') + 1);
  const RefusedPath refused[] = {
      {"Root", "/", "the root directory"},
      {"Home", home_.path(), "the home directory itself"},
      {"Agents", home_.Join("Library/LaunchAgents"), "inside ~/Library"},
      {"Relative", relative, "not an absolute path"},
      {"Etc", to_etc, "inside the system directory /etc"},
  };
  Json folders = Json::array();
  for (const auto& r : refused) {
    folders.push_back(Folder("id-" + r.name, r.name, {{{"device_id", "srv-1"}, {"local_path", r.path}}}));
  }
  std::string photos = home_.Join("Tavrin/Photos");
  folders.push_back(Folder("photos", "Photos", {{{"device_id", "srv-1"}, {"local_path", photos}}}));
  SetFolders(folders);

  steps().SyncFolders(ctx_);
  steps().SyncFolders(ctx_);

  auto added = engine_->Folder("photos");
  ASSERT_TRUE(added.has_value());
  EXPECT_EQ(added->path, photos);
  EXPECT_TRUE(Exists(photos));
  EXPECT_EQ(engine_->Folders().size(), 2u);  // Photos and the shared folder
  for (const auto& w : engine_->Writes()) EXPECT_THAT(w.Path() + w.body, ::testing::Not(::testing::HasSubstr("id-")));
  EXPECT_FALSE(Exists(home_.Join("Library")));
  EXPECT_FALSE(Exists(relative));
  for (const auto& r : refused) {
    EXPECT_EQ(log_.Count("[agent] sync-folders: refusing path " + base::Quote(r.path) + " of " + base::Quote(r.name) +
                         " from the server: " + r.reason),
              1)
        << r.name;
  }
  EXPECT_EQ(log_.Count("refusing path"), 5);
}

TEST_F(ReconcileTest, DevicePassAddsOthersOnly) {
  SetDevices(Json::array({
      {{"id", "1"}, {"name", "me"}, {"syncthing_device_id", kMyID}},
      {{"id", "2"}, {"name", "laptop"}, {"syncthing_device_id", kPeerA}},
      {{"id", "3"}, {"name", "none"}, {"syncthing_device_id", ""}},
      {{"id", "4"}, {"name", "desk-new-name"}, {"syncthing_device_id", kPeerB}},
  }));
  cfg_.auth_token = "tok";
  MakeAgent();
  engine_->AddDevice({kPeerB, "desk", {"dynamic"}});
  engine_->AddDevice({"CCCCCCC-CCCCCCC-CCCCCCC-CCCCCCC-CCCCCCC-CCCCCCC-CCCCCCC-CCCCCCC", "gone", {"dynamic"}});
  ASSERT_TRUE(steps().OnSyncthingReady(ctx_).ok());  // starts the device loop: its first pass runs at once
  ASSERT_TRUE(Eventually([&] {
    for (const auto& d : engine_->Devices()) {
      if (d.id == kPeerA) return true;
    }
    return false;
  }));
  std::map<std::string, std::string> names;
  for (const auto& d : engine_->Devices()) names[d.id] = d.name;
  EXPECT_EQ(names[kPeerA], "laptop");
  EXPECT_EQ(names[kPeerB], "desk");
  EXPECT_EQ(names.size(), 4u);  // self, laptop, desk, gone
}

// --- pairing ---

// Device IDs as real engines made them: the check characters matter.
constexpr char kIDAnn[] = "7HIV7J2-YBAL6FW-OTEAOUN-D54PQIP-GQN5PH4-66P5H5X-DRDXWPK-6PGIEQS";
constexpr char kIDBea[] = "TP43UJT-EC3EBMQ-G6YS5AX-F4WQWNP-45WH7XP-XEWUPY6-LPPQMCK-U63FXQL";
constexpr char kIDXav[] = "NCI7BIR-HYIFBBI-IDXLWJS-NR4ATRP-OQPGATE-UTHVD6I-G5LNDMR-63PHRAO";

TEST(ValidDeviceID, OnlyTheEngineForm) {
  const std::string good = kIDAnn;
  std::string lower = good;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  std::string plain = good;
  plain.erase(std::remove(plain.begin(), plain.end(), '-'), plain.end());
  struct Case {
    std::string id;
    bool valid;
  };
  const Case cases[] = {
      {kIDAnn, true},
      {kIDBea, true},
      {kIDXav, true},
      {"", false},
      {good.substr(0, 62) + "T", false},                                           // wrong check character
      {"7HIV7J2-YBAL6FX-" + good.substr(16), false},                               // one data character changed
      {"7HIV7J2-YBAL6FW-OTEAOUN-D54PQIP-GQN5PH4-66P5H5X-DRDXWPK-6PGIEQ1", false},  // not base32
      {kPeerB, false},
      {lower, false},
      {plain, false},
      {good + "\n", false},
      {good.substr(0, 7) + " " + good.substr(8), false},
  };
  for (const auto& c : cases) EXPECT_EQ(ValidDeviceID(c.id), c.valid) << base::Quote(c.id);
}

std::string HostName() {
  char buf[256] = {};
  EXPECT_EQ(gethostname(buf, sizeof buf - 1), 0);
  return buf;
}

// The engine name of a device; empty when the engine does not have it.
std::string EngineDeviceName(const FakeEngine& engine, const std::string& id) {
  for (const auto& d : engine.Devices()) {
    if (d.id == id) return d.name;
  }
  return {};
}

FakeEngineFolder SharedFolder(const std::string& path) {
  FakeEngineFolder f;
  f.id = syncthing::kSharedFolderID;
  f.label = syncthing::kSharedFolderLabel;
  f.path = path;
  return f;
}

bool SharesWith(const FakeEngine& engine, const std::string& id) {
  auto f = engine.Folder(syncthing::kSharedFolderID);
  return f.has_value() && std::count(f->devices.begin(), f->devices.end(), id) == 1;
}

// --- folders shared with other people ---

std::vector<std::string> FolderDevices(const FakeEngine& engine, const std::string& id) {
  auto f = engine.Folder(id);
  return f ? f->devices : std::vector<std::string>{};
}

// Another person's computers reach this engine only for the folder they share, leave it when the
// share ends, and a server without member data changes nothing.
TEST_F(ReconcileTest, MembersGetTheirFolderOnly) {
  SetDevices(Json::array(
      {{{"id", "srv-1"}, {"syncthing_device_id", kMyID}}, {{"id", "srv-2"}, {"syncthing_device_id", kPeerA}}}));
  Registered();
  ASSERT_TRUE(Eventually([&] { return engine_->Devices().size() == 2; }));
  ASSERT_TRUE(
      Eventually([&] { return log_.Contains("[agent] sync-folders: fetch failed: GET /folders: status 404"); }));
  // Paired with Xav through the common folder; a read-only share that the dashboard added as send-receive.
  engine_->AddDevice({kIDXav, "xav", {"dynamic"}});
  engine_->AddFolder(
      {syncthing::kSharedFolderID, "syncthing", home_.Join("Tavrin/syncthing"), "sendreceive", {kIDXav}});
  engine_->AddFolder({"inbox", "Inbox", home_.Join("Tavrin/Inbox"), "sendreceive", {}});
  auto own = [&](const std::string& name) {
    return Json{{"device_id", "srv-1"}, {"local_path", home_.Join("Tavrin/" + name)}, {"syncthing_device_id", kMyID}};
  };
  auto member = [](const std::string& id, const std::string& name) {
    return Json{{"device_id", "m-" + name}, {"syncthing_device_id", id}, {"name", name}};
  };
  auto folder = [](const std::string& id, const std::string& permission, Json paths) {
    Json f = Folder(id, id, std::move(paths));
    f["permission"] = permission;
    return f;
  };
  SetFolders(Json::array({
      folder("photos", "owner",
             {own("photos"), member(kIDBea, "Bea (laptop)"), member(kMyID, "me"), member("NOT-AN-ID", "bad")}),
      folder("private", "owner", {own("private")}),
      folder("docs", "readonly", {own("docs"), member(kIDAnn, "Ann (studio)")}),
      folder("inbox", "readonly", {own("inbox"), member(kIDAnn, "Ann (studio)")}),
  }));

  steps().SyncFolders(ctx_);
  EXPECT_EQ(EngineDeviceName(*engine_, kIDBea), "Bea (laptop)");
  EXPECT_EQ(EngineDeviceName(*engine_, kIDAnn), "Ann (studio)");
  EXPECT_EQ(EngineDeviceName(*engine_, "NOT-AN-ID"), "");
  EXPECT_THAT(FolderDevices(*engine_, "photos"), ::testing::UnorderedElementsAre(kMyID, kPeerA, kIDBea));
  EXPECT_THAT(FolderDevices(*engine_, "private"), ::testing::UnorderedElementsAre(kMyID, kPeerA));
  EXPECT_THAT(FolderDevices(*engine_, "docs"), ::testing::UnorderedElementsAre(kMyID, kPeerA, kIDAnn));
  EXPECT_THAT(FolderDevices(*engine_, syncthing::kSharedFolderID), ::testing::UnorderedElementsAre(kMyID, kIDXav));
  EXPECT_EQ(engine_->Folder("photos")->type, "sendreceive");
  EXPECT_EQ(engine_->Folder("docs")->type, "receiveonly");
  EXPECT_EQ(engine_->Folder("inbox")->type, "receiveonly");
  EXPECT_EQ(testing::FileMode(data_.Join("share_devices.json")), 0600);

  // Bea's share ends, and a device nobody listed sits on a shared folder: both are taken off; Bea's
  // computer, which this agent added, leaves the engine; Xav, paired, stays on the common folder.
  engine_->AddFolder({"private", "private", home_.Join("Tavrin/private"), "sendreceive", {kPeerA, kIDXav}});
  SetFolders(Json::array({
      folder("photos", "owner", {own("photos")}),
      folder("private", "owner", {own("private")}),
      folder("docs", "readonly", {own("docs"), member(kIDAnn, "Ann (studio)")}),
  }));
  steps().SyncFolders(ctx_);
  EXPECT_THAT(FolderDevices(*engine_, "photos"), ::testing::UnorderedElementsAre(kMyID, kPeerA));
  EXPECT_THAT(FolderDevices(*engine_, "private"), ::testing::UnorderedElementsAre(kMyID, kPeerA));
  EXPECT_EQ(EngineDeviceName(*engine_, kIDBea), "");
  EXPECT_EQ(EngineDeviceName(*engine_, kIDXav), "xav");
  EXPECT_THAT(FolderDevices(*engine_, syncthing::kSharedFolderID), ::testing::UnorderedElementsAre(kMyID, kIDXav));
  EXPECT_TRUE(log_.Contains(std::string("[agent] sync-folders: \"photos\" is no longer shared with ") + kIDBea));
  EXPECT_TRUE(log_.Contains(std::string("[agent] sync-folders: removing device ") + kIDBea));
  EXPECT_EQ(Json::parse(testing::ReadFile(data_.Join("share_devices.json"))), Json::array({kIDAnn}));

  // A server that gives no member data: no folder loses a device, no device leaves the engine.
  engine_->AddFolder({"photos", "photos", home_.Join("Tavrin/photos"), "sendreceive", {kPeerA, kIDXav}});
  SetFolders(Json::array({
      Folder("photos", "photos", {{{"device_id", "srv-1"}, {"local_path", home_.Join("Tavrin/photos")}}}),
      Folder("private", "private", {{{"device_id", "srv-1"}, {"local_path", home_.Join("Tavrin/private")}}}),
      Folder("docs", "docs", {{{"device_id", "srv-1"}, {"local_path", home_.Join("Tavrin/docs")}}}),
  }));
  engine_->ClearRequests();
  steps().SyncFolders(ctx_);
  EXPECT_THAT(FolderDevices(*engine_, "photos"), ::testing::UnorderedElementsAre(kMyID, kPeerA, kIDXav));
  EXPECT_THAT(FolderDevices(*engine_, "docs"), ::testing::UnorderedElementsAre(kMyID, kPeerA, kIDAnn));
  EXPECT_EQ(EngineDeviceName(*engine_, kIDAnn), "Ann (studio)");
  for (const auto& w : engine_->Writes()) ADD_FAILURE() << w.method << " " << w.Path() << " " << w.body;
}

// Runs an agent's broker connection on a task of its own until the object goes.
class PairingLoop {
 public:
  explicit PairingLoop(Agent& agent) : thread_([this, &agent] { AgentTestPeer(agent).PairingLoop(ctx_); }) {}
  ~PairingLoop() {
    ctx_->Cancel();
    thread_.join();
  }

 private:
  base::ContextPtr ctx_ = base::WithCancel(base::Context::Background());
  std::thread thread_;
};

// The agent against a fake broker; each test scripts the signed-in user's contacts.
class PairingTest : public AgentTest {
 protected:
  // What an agent hands to the notifications, as "kind|text".
  struct Notices {
    std::mutex mu;
    std::vector<std::string> sent;
    std::function<void(const std::string&, const std::string&)> Hook() {
      return [this](const std::string& kind, const std::string& text) {
        std::lock_guard lock(mu);
        sent.push_back(kind + "|" + text);
      };
    }
    std::vector<std::string> Sent() {
      std::lock_guard lock(mu);
      return sent;
    }
  };

  Options PairingOptions() {
    Options o = ShortOptions();
    o.pairing_url = broker_.base_url();
    o.pairing.retry_delay = 100ms;
    return o;
  }
  static void SetContacts(FakeHttpServer& account, Json contacts) {
    std::string body = Json{{"contacts", contacts}}.dump();
    account.Handle("GET", "/contacts", [body](const RecordedRequest&) { return FakeResponse(200, body); });
  }
  static Json Contact(const std::string& id, const std::string& name, bool mutual) {
    return {{"id", id}, {"email", id + "@example.com"}, {"display_name", name}, {"mutual", mutual}};
  }
  // What the broker delivers, as it fills in the sender.
  void Deliver(const std::string& type, const std::string& from, const std::string& engine_id) {
    Json payload = {{"to_user_id", "user-ann"}, {"from_user_id", from}, {"from_name", "Xavier"}};
    if (type == "pair_incoming") payload["device_name"] = "studio";
    payload["syncthing_id"] = engine_id;
    broker_.Push(Json{{"type", type}, {"payload", payload}}.dump());
  }
  bool WaitForSessions(int n) {
    return broker_.WaitUntil([&] { return broker_.Sessions() == n; });
  }
  bool WaitForMessages(size_t n) {
    return broker_.WaitUntil([&] { return broker_.Messages().size() == n; });
  }
  static Json Sent(const testing::BrokerMessage& m) { return Json::parse(m.text); }

  testing::FakeBroker broker_;
};

// A second agent with a context of its own, ended before the agent goes.
struct OtherAgent {
  ~OtherAgent() {
    ctx->Cancel();
    agent.reset();
  }
  base::ContextPtr ctx = base::WithCancel(base::Context::Background());
  std::unique_ptr<Agent> agent;
};

TEST_F(PairingTest, ContactsPairThroughTheBroker) {
  // Ann is the fixture's computer; Bea has one of her own. The broker knows both by their tokens.
  Computer bea;
  engine_->SetMyID(kIDAnn);
  bea.engine->SetMyID(kIDBea);
  broker_.AddUser("tok-ann", "user-ann", "Ann");
  broker_.AddUser("tok-bea", "user-bea", "Bea");
  SetContacts(account_, Json::array({Contact("user-bea", "Bea", true)}));
  SetContacts(bea.account, Json::array({Contact("user-ann", "Ann", true)}));
  for (auto [c, token] : {std::pair<Computer*, std::string>{&me_, "tok-ann"}, {&bea, "tok-bea"}}) {
    c->cfg.auth_token = token;
    ASSERT_TRUE(api::SaveTokens(c->data.path(), token, "r").ok());
  }
  MakeAgent(PairingOptions());
  OtherAgent b;
  auto made = Agent::New(bea.cfg, PairingOptions());
  ASSERT_TRUE(made.ok()) << made.error().message();
  b.agent = std::move(*made);
  Notices ann_notices, bea_notices;
  agent_->SetNotify(ann_notices.Hook());
  b.agent->SetNotify(bea_notices.Hook());
  ASSERT_TRUE(steps().OnSyncthingReady(ctx_).ok());
  ASSERT_TRUE(AgentTestPeer(*b.agent).OnSyncthingReady(b.ctx).ok());
  PairingLoop ann_loop(*agent_);
  PairingLoop bea_loop(*b.agent);
  ASSERT_TRUE(broker_.WaitUntil(
      [&] { return broker_.UserSessions("user-ann") == 1 && broker_.UserSessions("user-bea") == 1; }));

  ASSERT_TRUE(agent_->PairWithContact(ctx_, "user-bea").ok());

  const std::string host = HostName();
  ASSERT_TRUE(log_.WaitFor("[pairing] incoming pair request from Ann (" + host + ")"));
  ASSERT_TRUE(log_.WaitFor("[pairing] accepted pair with Ann, Syncthing sync starting"));
  ASSERT_TRUE(log_.WaitFor("[pairing] pair accepted by user-bea, adding their device"));
  ASSERT_TRUE(log_.WaitFor("[pairing] paired with user-bea — Syncthing sync active"));
  EXPECT_EQ(EngineDeviceName(*bea.engine, kIDAnn), "Ann (" + host + ")");
  EXPECT_TRUE(SharesWith(*bea.engine, kIDAnn));
  EXPECT_EQ(EngineDeviceName(*engine_, kIDBea), "user-bea");
  EXPECT_TRUE(SharesWith(*engine_, kIDBea));
  // Each side is told, by the name it knows the other by.
  // Told right after the line above: waited for, as the line may come first.
  EXPECT_TRUE(Eventually([&] { return !ann_notices.Sent().empty(); }, 10s));
  EXPECT_EQ(ann_notices.Sent(), std::vector<std::string>{"paired|Paired with Bea"});
  EXPECT_EQ(bea_notices.Sent(), std::vector<std::string>{"paired|Paired with Ann"});

  auto sent = broker_.Messages();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(Sent(sent[0])["type"], "pair_invite");
  EXPECT_EQ(Sent(sent[0])["payload"], (Json{{"to_user_id", "user-bea"},
                                            {"from_user_id", ""},
                                            {"from_name", ""},
                                            {"device_name", host},
                                            {"syncthing_id", kIDAnn}}));
  EXPECT_EQ(Sent(sent[1])["type"], "pair_accept");
  EXPECT_EQ(Sent(sent[1])["payload"],
            (Json{{"to_user_id", "user-ann"}, {"from_user_id", ""}, {"from_name", ""}, {"syncthing_id", kIDBea}}));
}

TEST_F(PairingTest, EachPendingFolderInvitationIsNotifiedOnce) {
  Json invites = Json::array({
      {{"share_id", "s1"},
       {"folder_label", "Photos"},
       {"owner_name", "Bea"},
       {"owner_email", "bea@x"},
       {"status", "pending"}},
      {{"share_id", "s2"}, {"folder_label", "Old"}, {"owner_name", "Bea"}, {"status", "accepted"}},
      {{"share_id", "s3"},
       {"folder_label", "Tax \"2026\""},
       {"owner_name", ""},
       {"owner_email", "cy@x"},
       {"status", "pending"}},
      {{"share_id", 7}, {"status", "pending"}},  // not from this server: skipped, not thrown on
  });
  account_.Handle("GET", "/folder-invites", [&](const RecordedRequest&) {
    return FakeResponse(200, Json{{"invites", invites}}.dump());
  });
  cfg_.auth_token = "tok";
  MakeAgent();
  Notices notices;
  agent_->SetNotify(notices.Hook());
  steps().NotifyNewInvites(ctx_);
  steps().NotifyNewInvites(ctx_);  // the next hint: nothing new
  EXPECT_EQ(notices.Sent(),
            (std::vector<std::string>{R"(folder_invite|Bea invited you to the folder "Photos")",
                                      R"(folder_invite|cy@x invited you to the folder "Tax \"2026\"")"}));
}

// Nothing from a sender who is not a mutual contact, and no malformed device ID, reaches the engine,
// and no answer goes out.
TEST_F(PairingTest, RefusedBeforeTheEngine) {
  enum Listing { kAbsent, kOneWay, kMutual, kUnreadable };
  struct Case {
    const char* name;
    bool signed_in;
    Listing xavier;
    const char* type;
    std::string engine_id;
    std::string want_log;
  };
  // want_log empty: the message leaves no line of its own beyond the request's first one.
  const Case cases[] = {
      {"not a contact", true, kAbsent, "pair_incoming", kIDXav, ""},
      {"one-way contact", true, kOneWay, "pair_accepted", kIDXav, ""},
      {"contact list unreadable", true, kUnreadable, "pair_incoming", kIDXav, ""},
      {"signed out", false, kMutual, "pair_accepted", kIDXav, ""},
      {"empty device ID", true, kMutual, "pair_incoming", "", "[pairing] add device failed: invalid device ID \"\""},
      {"malformed device ID", true, kMutual, "pair_accepted", "../../x\ny",
       "[pairing] add accepted device failed: invalid device ID \"../../x\\ny\""},
      {"bad check character", true, kMutual, "pair_incoming", std::string(kIDXav).substr(0, 62) + "A",
       "[pairing] add device failed: invalid device ID \""},
  };
  int sessions = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LogCapture log;
    if (c.xavier == kUnreadable) {
      account_.Handle("GET", "/contacts", [](const RecordedRequest&) { return FakeResponse(500); });
    } else {
      Json list = Json::array({Contact("user-bea", "Bea", true)});
      if (c.xavier != kAbsent) list.push_back(Contact("user-xav", "Xavier", c.xavier == kMutual));
      SetContacts(account_, list);
    }
    cfg_.auth_token = c.signed_in ? "tok" : "";
    auto case_ctx = base::WithCancel(ctx_);
    MakeAgent(PairingOptions());
    ASSERT_TRUE(steps().OnSyncthingReady(case_ctx).ok());
    {
      PairingLoop loop(*agent_);
      ASSERT_TRUE(WaitForSessions(++sessions));
      bool accepted = std::string(c.type) == "pair_accepted";
      if (accepted) {
        // Invited first, so only the check under test can refuse the acceptance.
        size_t sent = broker_.Messages().size();
        ASSERT_TRUE(agent_->PairWithContact(case_ctx, "user-xav").ok());
        ASSERT_TRUE(WaitForMessages(sent + 1));
      }
      size_t before = broker_.Messages().size();
      Deliver(c.type, "user-xav", c.engine_id);
      // Messages are handled one after the other: once the marker's line is there, the message
      // before it has been handled in full.
      Deliver("pair_rejected", "marker", "");
      ASSERT_TRUE(log.WaitFor("[pairing] pair request rejected by marker"));
      if (!c.want_log.empty()) {
        EXPECT_TRUE(log.Contains(c.want_log));
      }
      EXPECT_FALSE(log.Contains("[pairing] ignored"));
      if (c.want_log.empty()) {
        // Refused: an incoming request leaves its first line and nothing else, an acceptance
        // nothing at all; the marker's line is the other one.
        EXPECT_EQ(log.Count("[pairing]"), accepted ? 1 : 2);
        if (!accepted) {
          EXPECT_TRUE(log.Contains("[pairing] incoming pair request from Xavier (studio)"));
        }
      }
      // Queued after anything the handler might have sent: it must arrive alone.
      ASSERT_TRUE(agent_->PairWithContact(case_ctx, "sentinel").ok());
      ASSERT_TRUE(WaitForMessages(before + 1));
      EXPECT_EQ(Sent(broker_.Messages().back())["payload"]["to_user_id"], "sentinel");
      EXPECT_EQ(broker_.Messages().size(), before + 1);
    }
    EXPECT_EQ(EngineDeviceName(*engine_, c.engine_id), "");
    EXPECT_FALSE(SharesWith(*engine_, c.engine_id));
    EXPECT_FALSE(log.Contains("Syncthing sync"));  // neither success line
    case_ctx->Cancel();
    agent_.reset();
  }
}

// A mutual contact's "pair_accepted" pairs only when this agent invited that user within the window;
// otherwise the engine is not touched and one line says why.
TEST_F(PairingTest, AcceptedOnlyAfterOurInvitation) {
  struct Case {
    const char* name;
    const char* invited;         // whom this agent invited first; nobody when null
    std::chrono::seconds later;  // how long after the invitation the acceptance comes
    bool pairs;
  };
  // The pairing case last: the engine is shared by the cases.
  const Case cases[] = {
      {"unsolicited", nullptr, 0s, false},
      {"someone else invited", "user-bea", 0s, false},
      {"invitation too old", "user-xav", 10min + 1s, false},
      {"within the window", "user-xav", 10min, true},
  };
  SetContacts(account_, Json::array({Contact("user-bea", "Bea", true), Contact("user-xav", "Xavier", true)}));
  cfg_.auth_token = "tok";
  std::atomic<base::Clock::rep> elapsed{0};
  const auto start = base::Clock::now();
  Options o = PairingOptions();
  o.clock = [&] { return start + base::Clock::duration(elapsed.load()); };
  int sessions = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LogCapture log;
    elapsed = 0;
    auto case_ctx = base::WithCancel(ctx_);
    MakeAgent(o);
    ASSERT_TRUE(steps().OnSyncthingReady(case_ctx).ok());
    {
      PairingLoop loop(*agent_);
      ASSERT_TRUE(WaitForSessions(++sessions));
      if (c.invited != nullptr) {
        size_t sent = broker_.Messages().size();
        ASSERT_TRUE(agent_->PairWithContact(case_ctx, c.invited).ok());
        ASSERT_TRUE(WaitForMessages(sent + 1));
      }
      elapsed = std::chrono::duration_cast<base::Clock::duration>(c.later).count();
      Deliver("pair_accepted", "user-xav", kIDXav);
      Deliver("pair_rejected", "marker", "");
      ASSERT_TRUE(log.WaitFor("[pairing] pair request rejected by marker"));
      if (c.pairs) {
        EXPECT_TRUE(log.Contains("[pairing] paired with user-xav — Syncthing sync active"));
        EXPECT_EQ(EngineDeviceName(*engine_, kIDXav), "user-xav");
        EXPECT_TRUE(SharesWith(*engine_, kIDXav));
        EXPECT_EQ(log.Count("[pairing] ignored"), 0);
      } else {
        for (const auto& w : engine_->Writes()) EXPECT_EQ(w.body.find(kIDXav), std::string::npos) << w.target;
        EXPECT_EQ(EngineDeviceName(*engine_, kIDXav), "");
        EXPECT_FALSE(SharesWith(*engine_, kIDXav));
        EXPECT_EQ(log.Count("[pairing] ignored pair acceptance from user-xav: no invitation sent to them in the "
                            "last 10m0s"),
                  1);
        EXPECT_EQ(log.Count("[pairing]"), 2);  // that line and the marker's
      }
    }
    case_ctx->Cancel();
    agent_.reset();
  }
}

TEST_F(PairingTest, AcceptsBeforeOwnDeviceIDIsKnown) {
  // The engine kept the shared folder from an earlier run but has not been ready in this one.
  engine_->AddFolder(SharedFolder(data_.Join("shared")));
  cfg_.auth_token = "tok";
  SetContacts(account_, Json::array({Contact("user-xav", "Xavier", true)}));
  MakeAgent(PairingOptions());
  PairingLoop loop(*agent_);
  ASSERT_TRUE(WaitForSessions(1));
  // A second request from the same computer is accepted again.
  for (size_t round = 1; round <= 2; ++round) {
    Deliver("pair_incoming", "user-xav", kIDXav);
    ASSERT_TRUE(WaitForMessages(round));
  }
  for (const auto& m : broker_.Messages()) {
    EXPECT_EQ(Sent(m)["type"], "pair_accept");
    EXPECT_EQ(Sent(m)["payload"], (Json{{"to_user_id", "user-xav"}, {"from_user_id", ""}, {"from_name", ""}}));
  }
  EXPECT_EQ(EngineDeviceName(*engine_, kIDXav), "Xavier (studio)");
  EXPECT_TRUE(SharesWith(*engine_, kIDXav));
  EXPECT_EQ(engine_->Devices().size(), 2u);  // itself and Xavier's, once
  EXPECT_TRUE(
      Eventually([&] { return log_.Count("[pairing] accepted pair with Xavier, Syncthing sync starting") == 2; }));
}

TEST_F(PairingTest, InvitationWaitsForTheBroker) {
  broker_.RefuseHandshakes(503);
  MakeAgent(PairingOptions());  // nobody signed in
  PairingLoop loop(*agent_);
  auto st = agent_->PairWithContact(ctx_, "user-bea");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "syncthing not ready yet — device ID unknown");

  ASSERT_TRUE(steps().OnSyncthingReady(ctx_).ok());
  ASSERT_TRUE(log_.WaitFor("[ws] connect failed: "));
  EXPECT_TRUE(agent_->PairWithContact(ctx_, "user-bea").ok());  // queued, not delivered
  broker_.RefuseHandshakes(0);
  ASSERT_TRUE(WaitForMessages(1));
  auto sent = broker_.Messages();
  EXPECT_EQ(Sent(sent[0])["type"], "pair_invite");
  EXPECT_EQ(Sent(sent[0])["payload"], (Json{{"to_user_id", "user-bea"},
                                            {"from_user_id", ""},
                                            {"from_name", ""},
                                            {"device_name", HostName()},
                                            {"syncthing_id", kMyID}}));
  EXPECT_EQ(broker_.Handshakes().back().target, "/ws?token=");

  for (const char* path : {"", "/home/u/file.txt", "relative"}) {
    auto link = agent_->CreateShareLink(ctx_, path);
    ASSERT_FALSE(link.ok());
    EXPECT_EQ(link.error().message(), "share links available in Phase 5");
  }
}

// The server is down when the agent starts; once it answers again the session completes by itself:
// signed in, registered, the heartbeat going, the broker joined with the new token.
TEST_F(PairingTest, RestoreWithTheServerDownCompletesWhenItAnswers) {
  const std::string url = ClosedURL();
  cfg_.server_url = url;
  ASSERT_TRUE(api::SaveTokens(data_.path(), "a1", "r1").ok());
  broker_.RefuseHandshakes(503);  // the broker is down with its server
  Options o = PairingOptions();
  o.refresh_retry = 50ms;
  o.token_refresh = 1h;
  MakeAgent(o);

  agent_->RestoreSession();
  EXPECT_TRUE(log_.Contains("[main] session restore failed: cannot reach server at " + url + ": "));
  EXPECT_FALSE(agent_->IsLoggedIn());
  ASSERT_TRUE(steps().OnSyncthingReady(ctx_).ok());
  auto loop_ctx = base::WithCancel(ctx_);
  std::thread refresh([&] { steps().TokenRefreshLoop(loop_ctx); });
  std::thread heartbeat([&] { steps().HeartbeatLoop(loop_ctx); });
  auto pairing = std::make_unique<PairingLoop>(*agent_);

  // Offline for a few attempts: nothing is lost.
  ASSERT_TRUE(Eventually([&] { return log_.Count("[agent] session refresh failed: cannot reach server at ") >= 2; }));
  auto saved = api::LoadTokens(data_.path());
  ASSERT_TRUE(saved.ok());
  EXPECT_EQ(saved->refresh, "r1");
  EXPECT_FALSE(log_.Contains("session expired"));

  // The server comes back at the same address.
  FakeHttpServer up(PortOf(url));
  up.Handle("POST", "/auth/refresh", [](const RecordedRequest& r) {
    if (Json::parse(r.body).value("refresh_token", "") != "r1")
      return FakeResponse(401, R"({"error":"invalid refresh token"})");
    return FakeResponse(200, R"({"access_token":"a2","refresh_token":"r2"})");
  });
  up.Handle("POST", "/devices",
            [](const RecordedRequest&) { return FakeResponse(201, R"({"id":"srv-1","syncthing_device_id":"x"})"); });
  up.Handle("PUT", "/heartbeat/srv-1", [](const RecordedRequest&) { return FakeResponse(200, "{}"); });
  ASSERT_TRUE(Eventually([&] { return agent_->AuthToken() == "a2"; }));
  EXPECT_TRUE(log_.WaitFor("[agent] session restored"));
  ASSERT_TRUE(Eventually([&] { return steps().ServerDeviceId() == "srv-1"; }));
  ASSERT_TRUE(Eventually([&] {
    for (const auto& r : up.Requests()) {
      if (r.method == "PUT" && r.Header("Authorization") == "Bearer a2") return true;
    }
    return false;
  }));
  broker_.RefuseHandshakes(0);
  ASSERT_TRUE(WaitForSessions(1));
  EXPECT_EQ(broker_.Handshakes().back().target, "/ws?token=a2");
  saved = api::LoadTokens(data_.path());
  ASSERT_TRUE(saved.ok());
  EXPECT_EQ(saved->access, "a2");
  EXPECT_EQ(saved->refresh, "r2");

  loop_ctx->Cancel();
  refresh.join();
  heartbeat.join();
  pairing.reset();
  ctx_->Cancel();  // the agent's other tasks end before the server here goes
  agent_.reset();
}

TEST_F(PairingTest, BrokerTokenFollowsTheSession) {
  account_.Handle("POST", "/auth/login", [](const RecordedRequest&) {
    return FakeResponse(200, R"({"access_token":"a1","refresh_token":"r1"})");
  });
  MakeAgent(PairingOptions());
  ASSERT_TRUE(agent_->Login(ctx_, "u@example.com", "pw", "").ok());
  PairingLoop loop(*agent_);
  ASSERT_TRUE(WaitForSessions(1));
  agent_->Logout(ctx_);
  broker_.Close(1000);
  ASSERT_TRUE(WaitForSessions(2));
  auto hs = broker_.Handshakes();
  ASSERT_EQ(hs.size(), 2u);
  EXPECT_EQ(hs[0].target, "/ws?token=a1");
  EXPECT_EQ(hs[1].target, "/ws?token=");
}

TEST_F(AgentTest, PairManual) {
  MakeAgent();
  auto st = agent_->PairManual(ctx_, "", "laptop");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "device ID is required");
  EXPECT_TRUE(engine_->Writes().empty());

  // No shared folder yet: the device stays added, the share fails.
  st = agent_->PairManual(ctx_, kIDBea, "laptop");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "share folder: folder \"wendrake-shared\" not found in syncthing config");
  EXPECT_EQ(EngineDeviceName(*engine_, kIDBea), "laptop");

  // An empty name is passed on as it is.
  engine_->AddFolder(SharedFolder(data_.Join("shared")));
  ASSERT_TRUE(agent_->PairManual(ctx_, kIDXav, "").ok());
  EXPECT_TRUE(SharesWith(*engine_, kIDXav));
  auto devices = engine_->Devices();
  EXPECT_TRUE(
      std::any_of(devices.begin(), devices.end(), [](const auto& d) { return d.id == kIDXav && d.name.empty(); }));

  // What cannot be paired with never reaches the engine, and the reason is plain.
  engine_->SetMyID(kIDBea);
  const std::pair<std::string, std::string> refused[] = {
      {"not-a-device", "That is not a valid device ID"},
      {"TP43UJT-EC3EBMQ-G6YS5AX-F4WQWNP-45WH7XP-XEWUPY6-LPPQMCK-U63FXQM", "That is not a valid device ID"},
      {kIDBea, "That is this computer's own ID"},
  };
  auto writes = engine_->Writes().size();
  for (const auto& [id, why] : refused) {
    st = agent_->PairManual(ctx_, id, "x");
    ASSERT_FALSE(st.ok()) << id;
    EXPECT_EQ(st.error().message(), why) << id;
  }
  EXPECT_EQ(engine_->Writes().size(), writes);

  // The engine's own refusal still comes back wrapped.
  engine_->server().Handle("POST", "/rest/config/devices", [](const RecordedRequest&) {
    return FakeResponse(400, "invalid device ID\n", "text/plain");
  });
  st = agent_->PairManual(ctx_, kIDAnn, "x");
  ASSERT_FALSE(st.ok());
  EXPECT_THAT(st.error().message(), ::testing::StartsWith("add device to syncthing: "));
  EXPECT_FALSE(SharesWith(*engine_, kIDAnn));
}

// --- sidebar ---

TEST(PinToSidebar, FallsBackToQuotedAppleScript) {
  testing::TempDir bin;
  std::string log_path = bin.Join("calls");
  testing::WriteFile(bin.Join("sfltool"),
                     "#!/bin/sh\nprintf 'sfltool|%s|%s\\n' \"$1\" \"$2\" >> " + log_path + "\nexit 1\n", 0755);
  testing::WriteFile(bin.Join("osascript"),
                     "#!/bin/sh\nprintf 'osascript|%s|%s\\n' \"$1\" \"$2\" >> " + log_path + "\n", 0755);
  testing::ScopedEnv path("PATH", bin.path() + ":/usr/bin:/bin");
  std::string odd = "/home/u/Ta\"vr\\in";
  PinToSidebar(odd);
  EXPECT_EQ(testing::ReadFile(log_path),
            "sfltool|add-bookmark|" + odd + "\n" +
                "osascript|-e|tell application \"Finder\" to add POSIX file \"/home/u/Ta\\\"vr\\\\in\" to sidebar\n");

  // Success of the first program ends it; neither program present is silent.
  testing::WriteFile(bin.Join("sfltool"), "#!/bin/sh\nexit 0\n", 0755);
  std::remove(log_path.c_str());
  PinToSidebar("/x");
  EXPECT_EQ(testing::ReadFile(log_path), "");
  testing::ScopedEnv empty("PATH", bin.Join("none"));
  PinToSidebar("/x");
}

// --- network shares ---

TEST_F(AgentTest, NetworkSharesAreMountedWithTheirOwnPasswordRequest) {
  testing::TempDir bin;
  testing::WriteFile(bin.Join("mount_smbfs"), "#!/bin/sh\necho \"$1\" >> \"$0.calls\"\n", 0755);
  testing::ScopedEnv path("PATH", bin.path());
  Json list = {{"nas",
                {{{"id", "n1"},
                  {"name", "Office"},
                  {"host", "h1"},
                  {"share", "s1"},
                  {"smb_username", "ann"},
                  {"smb_password", "from-the-list"},
                  {"mount_point", home_.Join("m1")}},
                 {{"id", "n2"},
                  {"name", "Media"},
                  {"host", "h2"},
                  {"share", "/s2"},
                  {"smb_username", "bob"},
                  {"smb_password", "from-the-list"},
                  {"mount_point", home_.Join("m2")}}}}};
  account_.Handle("GET", "/nas", [&](const RecordedRequest&) { return FakeResponse(200, list.dump()); });
  account_.Handle("GET", "/nas/n1",
                  [](const RecordedRequest&) { return FakeResponse(200, R"({"smb_password":"p@ss"})"); });
  account_.Handle("GET", "/nas/n2",
                  [](const RecordedRequest&) { return FakeResponse(500, R"({"error":"vault down"})"); });

  MakeAgent();
  agent_->MountNAS(ctx_);  // signed out: nothing is asked
  EXPECT_EQ(Count("GET", "/nas"), 0);

  cfg_.auth_token = "tok";
  MakeAgent();
  agent_->MountNAS(ctx_);
  EXPECT_EQ(testing::ReadFile(bin.Join("mount_smbfs.calls")), "//ann:p%40ss@h1/s1\n//bob@h2/s2\n");
  EXPECT_TRUE(log_.Contains("[nas] get credentials for \"Media\": GET /nas/n2: status 500"));
  EXPECT_TRUE(log_.Contains("[nas] mounted \"Office\" at " + home_.Join("m1")));

  // Mounted shares are not touched again, wherever the list now points.
  list["nas"][0]["mount_point"] = home_.Join("elsewhere");
  agent_->MountNAS(ctx_);
  EXPECT_EQ(testing::ReadFile(bin.Join("mount_smbfs.calls")), "//ann:p%40ss@h1/s1\n//bob@h2/s2\n");
  for (const auto& m : log_.Messages()) EXPECT_THAT(m, ::testing::Not(::testing::HasSubstr("p@ss"))) << m;

  // An empty list asks for no password.
  list = {{"nas", Json::array()}};
  int before = Count("GET", "/nas/");
  agent_->MountNAS(ctx_);
  EXPECT_EQ(Count("GET", "/nas/"), before);
}

TEST_F(AgentTest, NetworkShareMountPointsMustLieInTheHome) {
  testing::TempDir bin;
  testing::WriteFile(bin.Join("mount_smbfs"), "#!/bin/sh\necho \"$2\" >> \"$0.calls\"\n", 0755);
  testing::ScopedEnv path("PATH", bin.path());
  std::string parent = home_.path().substr(0, home_.path().rfind('/'));
  std::string relative = "tavrin-relative-" + home_.path().substr(parent.size() + 1);
  const RefusedPath refused[] = {
      {"Root", "/", "the root directory"},
      {"Home", home_.path(), "the home directory itself"},
      {"Agents", home_.Join("Library/LaunchAgents"), "inside ~/Library"},
      {"Relative", relative, "not an absolute path"},
      {"Climb", home_.Join("Tavrin/../../etc"), "outside the home directory"},
  };
  Json list = {{"nas", Json::array()}};
  for (const auto& r : refused) {
    list["nas"].push_back({{"id", "r-" + r.name},
                           {"name", r.name},
                           {"host", "h"},
                           {"share", "s"},
                           {"smb_username", "ann"},
                           {"mount_point", r.path}});
  }
  std::string good = home_.Join("Tavrin/NAS/Good");
  list["nas"].push_back({{"id", "ok"}, {"name", "Good"}, {"host", "h"}, {"share", "s"}, {"mount_point", good}});
  account_.Handle("GET", "/nas", [&](const RecordedRequest&) { return FakeResponse(200, list.dump()); });
  account_.Handle("GET", "/nas/ok", [](const RecordedRequest&) { return FakeResponse(200, "{}"); });
  cfg_.auth_token = "tok";
  MakeAgent();

  agent_->MountNAS(ctx_);
  agent_->MountNAS(ctx_);

  EXPECT_EQ(testing::ReadFile(bin.Join("mount_smbfs.calls")), good + "\n");
  EXPECT_EQ(Count("GET", "/nas/r-"), 0);  // no password is asked for a refused share
  EXPECT_EQ(Count("GET", "/nas/ok"), 2);
  EXPECT_FALSE(Exists(home_.Join("Library")));
  EXPECT_FALSE(Exists(parent + "/etc"));
  EXPECT_FALSE(Exists(relative));
  for (const auto& r : refused) {
    // Logged where it would have landed.
    EXPECT_EQ(log_.Count("[nas] refusing path " + base::Quote(base::CleanPath(r.path)) + " of " + base::Quote(r.name) +
                         " from the server: " + r.reason),
              1)
        << r.name;
  }
  EXPECT_EQ(log_.Count("refusing path"), 5);
  EXPECT_EQ(log_.Count("failed"), 0);
}

TEST_F(AgentTest, NetworkShareScheduleFirstPassAfterItsDelay) {
  cfg_.auth_token = "tok";
  account_.Handle("GET", "/nas", [](const RecordedRequest&) { return FakeResponse(200, R"({"nas":[]})"); });
  Options o = ShortOptions();
  o.nas_first_pass = 100ms;
  o.nas_period = 100ms;
  MakeAgent(o);
  auto loop_ctx = base::WithCancel(ctx_);
  std::thread loop([&] { steps().NasLoop(loop_ctx); });
  EXPECT_TRUE(Eventually([&] { return Count("GET", "/nas") >= 2; }));
  loop_ctx->Cancel();
  loop.join();
}

// A broker connection, the first or a new one, runs every loop once: hints sent while it was down
// are lost.
TEST_F(PairingTest, BrokerConnectionWakesTheLoopsAndTheHintsItCarriesToo) {
  broker_.AddUser("tok", "user-ann", "Ann");
  cfg_.auth_token = "tok";
  std::atomic<int> polls{0};
  account_.Handle("GET", "/devices/commands", [&](const RecordedRequest&) {
    ++polls;
    return FakeResponse(200, R"({"commands":[]})");
  });
  Options o = PairingOptions();
  o.command_poll = 1h;
  MakeAgent(o);
  ASSERT_TRUE(steps().OnSyncthingReady(ctx_).ok());
  std::thread poll([&] { steps().CommandPollLoop(ctx_); });
  {
    PairingLoop loop(*agent_);
    ASSERT_TRUE(WaitForSessions(1));
    ASSERT_TRUE(Eventually([&] { return polls == 1; }));
    EXPECT_EQ(agent_->Hints().topics["invites"], 1u);  // the page reloads its invitations too
    broker_.Push(R"({"type":"sync_hint","payload":{"topics":["commands",7,"future"]},"ts":"2026-01-01T00:00:00Z"})");
    ASSERT_TRUE(Eventually([&] { return polls == 2; }));
    EXPECT_EQ(agent_->Hints().seq, 2u);
    EXPECT_EQ(agent_->Hints().topics["future"], 1u);
    broker_.Close(1001);  // the agent redials
    ASSERT_TRUE(Eventually([&] { return polls == 3; }));
  }
  ctx_->Cancel();
  poll.join();
  EXPECT_EQ(log_.Count("[ws] server error"), 0);
}

}  // namespace
}  // namespace tavrin::agent
