// The agent's start-up, its session and the wake-ups of its loops, against a fake engine, account
// server and broker.
#include "agent/agent.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent/agent_fixture.h"
#include "api/tokens.h"
#include "base/mutex.h"
#include "base/random.h"
#include "identity/identity.h"
#include "syncthing/client.h"
#include "testing/test_certificate.h"

namespace tavrin::agent {
namespace {

TEST_F(AgentTest, NewStoresKeyAndFailsWithoutEngineProgram) {
  MakeAgent();
  EXPECT_FALSE(cfg_.syncthing_api_key.empty());
  // The engine holds the stored key and accepts the agent's requests.
  EXPECT_EQ(engine_->api_key(), cfg_.syncthing_api_key);
  EXPECT_TRUE(agent_->EngineConfig(*ctx_).ok());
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
  ASSERT_TRUE(Steps().OnSyncthingReady(ctx_).ok());
  EXPECT_EQ(agent_->DeviceID(), kMyID);
  EXPECT_EQ(Steps().ServerDeviceId(), "srv-1");
  EXPECT_TRUE(log_.Contains(std::string("[agent] syncthing device ID: ") + kMyID));
  EXPECT_TRUE(log_.Contains("[agent] registered with server, device ID: srv-1"));
  std::string shared = home_.Join("Tavrin/syncthing");
  EXPECT_TRUE(log_.Contains("[agent] shared folder ready: " + shared));
  auto folder = engine_->Folder(syncthing::kSharedFolderID);
  ASSERT_TRUE(folder.has_value());
  EXPECT_EQ(folder->path, shared);
  EXPECT_EQ(testing::FileMode(home_.Join("Tavrin")), 0750);
  auto reg = account_.Requests();
  auto it = std::find_if(reg.begin(), reg.end(),
                         [](const RecordedRequest& r) { return r.method == "POST" && r.Path() == "/devices"; });
  ASSERT_NE(it, reg.end());
  EXPECT_EQ(Json::parse(it->body)["syncthing_device_id"], kMyID);
  EXPECT_EQ(it->Header("Authorization"), "Bearer tok");

  // A relaunch skips the folder set-up, registers again and starts no second pair of loops.
  ASSERT_TRUE(Steps().OnSyncthingReady(ctx_).ok());
  EXPECT_TRUE(log_.Contains("[agent] syncthing restarted — skipping folder re-init (already configured)"));
  EXPECT_EQ(Registrations(), 2);
  EXPECT_EQ(log_.Count("[agent] shared folder ready"), 1);
}

// A server that asks for proof gets the engine's certificate and a signature over its nonce made
// with the engine's key; without the key, nothing is registered unproven.
TEST_F(AgentTest, RegistrationProvesTheEngineWhenTheServerAsks) {
  const testing::Pem engine = testing::MakeEngineIdentity();
  auto id = identity::DeviceIdOfPem(engine.cert);
  ASSERT_TRUE(id.ok()) << id.error().message();
  engine_->SetMyID(*id);
  testing::WriteFile(cfg_.syncthing_data_dir + "/cert.pem", engine.cert);
  testing::WriteFile(cfg_.syncthing_data_dir + "/key.pem", engine.key, 0600);
  const std::string nonce(64, 'c');
  account_.Handle("POST", "/devices/challenge", [&](const RecordedRequest&) {
    return FakeResponse(200, Json{{"nonce", nonce}}.dump());
  });
  cfg_.auth_token = "tok";
  MakeAgent();
  ASSERT_TRUE(Steps().OnSyncthingReady(ctx_).ok());
  EXPECT_EQ(Steps().ServerDeviceId(), "srv-1");

  auto reg = account_.Requests();
  auto it = std::find_if(reg.begin(), reg.end(),
                         [](const RecordedRequest& r) { return r.method == "POST" && r.Path() == "/devices"; });
  ASSERT_NE(it, reg.end());
  Json body = Json::parse(it->body);
  EXPECT_EQ(body["syncthing_device_id"], *id);
  EXPECT_EQ(body["certificate"], engine.cert);
  EXPECT_EQ(body["nonce"], nonce);
  auto signature = base::HexDecode(body.value("signature", ""));
  ASSERT_TRUE(signature.has_value()) << body;
  auto proven = identity::Verify(body["certificate"].get<std::string>(), *id, nonce, *signature);
  EXPECT_TRUE(proven.ok()) << proven.error().message();
  EXPECT_EQ(it->body.find("PRIVATE"), std::string::npos);

  // The key gone: the registration fails, and is not sent without proof.
  ASSERT_EQ(::unlink((cfg_.syncthing_data_dir + "/key.pem").c_str()), 0);
  account_.ClearRequests();
  auto again = Steps().RegisterWithServer(ctx_, *id);
  ASSERT_FALSE(again.ok());
  EXPECT_THAT(again.error().message(), ::testing::StartsWith("prove engine device ID: read engine key: "));
  EXPECT_EQ(Registrations(), 0);
}

TEST_F(AgentTest, SetUpIsRetriedUntilTheEngineAnswers) {
  std::atomic<int> down{3};  // answers refused while the engine's API restarts
  engine_->server().Handle("GET", "/rest/system/status", [&](const RecordedRequest&) {
    if (down.fetch_sub(1) > 0) return FakeResponse(500);
    return FakeResponse(200, Json{{"myID", kMyID}}.dump());
  });
  Options o = ShortOptions();
  o.setup_retry = 10ms;
  MakeAgent(o);
  auto st = Steps().OnSyncthingReady(ctx_);
  ASSERT_FALSE(st.ok());
  EXPECT_THAT(st.error().message(), ::testing::StartsWith("read device id: "));
  EXPECT_TRUE(agent_->DeviceID().empty());
  EXPECT_EQ(account_.Requests().size(), 0u);

  Steps().SetUpEngine(ctx_);
  EXPECT_EQ(agent_->DeviceID(), kMyID);
  EXPECT_EQ(log_.Count("[agent] post-start setup failed: read device id: "), 2);
  EXPECT_TRUE(log_.Contains("— retrying in 20ms"));  // the wait doubles
  EXPECT_TRUE(engine_->Folder(syncthing::kSharedFolderID).has_value());
}

TEST_F(AgentTest, FailedRegistrationIsRetriedSilently) {
  cfg_.auth_token = "tok";
  std::atomic<int> calls{0};
  account_.Handle("POST", "/devices", [&](const RecordedRequest&) {
    if (++calls < 4) return FakeResponse(503, R"({"error":"down"})");
    return FakeResponse(201, R"({"id":"srv-9"})");
  });
  MakeAgent();
  ASSERT_TRUE(Steps().OnSyncthingReady(ctx_).ok());
  ASSERT_TRUE(log_.WaitFor("[agent] server registration succeeded on retry"));
  EXPECT_EQ(Steps().ServerDeviceId(), "srv-9");
  EXPECT_EQ(log_.Count("[agent] server registration failed (will retry): down"), 1);
  EXPECT_EQ(log_.Count("down"), 1);  // the retries themselves log nothing
  EXPECT_EQ(calls.load(), 4);
}

TEST_F(AgentTest, SignInThroughDashboardRegistersWithinSeconds) {
  MakeAgent();
  ASSERT_TRUE(Steps().OnSyncthingReady(ctx_).ok());
  EXPECT_EQ(Count("POST", "/devices"), 0);
  EXPECT_TRUE(Steps().ServerDeviceId().empty());

  // The deferred task, not the login's own registration: give it a login whose context has ended.
  account_.Handle("POST", "/auth/login", [](const RecordedRequest&) {
    return FakeResponse(200, R"({"access_token":"a1","refresh_token":"r1"})");
  });
  auto login_ctx = base::WithCancel(base::Context::Background());
  ASSERT_TRUE(agent_->Login(login_ctx, "u@example.com", "pw", "").ok());
  login_ctx->Cancel();
  EXPECT_TRUE(agent_->IsLoggedIn());
  ASSERT_TRUE(Eventually([&] { return Steps().ServerDeviceId() == "srv-1"; }, 5s));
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

  ASSERT_TRUE(Steps().OnSyncthingReady(ctx_).ok());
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
  EXPECT_EQ(Steps().ServerDeviceId(), "srv-1");
  auto saved = api::LoadTokens(data_.path());
  ASSERT_TRUE(saved.ok());
  EXPECT_EQ(saved->access, "");
  EXPECT_EQ(saved->refresh, "");
  // The server is told to end the session it handed out, with the tokens it gave.
  ASSERT_TRUE(Eventually([&] { return logouts == 1; }));
  EXPECT_EQ(logout_auth, "Bearer a1");
  EXPECT_THAT(logout_body, ::testing::HasSubstr(R"("refresh_token":"r1")"));
}

// Each topic wakes its own loop at once (periods of an hour here), and a burst of hints during a
// pass gives exactly one more pass, never one alongside it.
TEST_F(AgentTest, HintsWakeTheirLoopForOneMorePass) {
  // Holds each pass of one loop in its request to the account server until opened.
  struct HeldPasses {
    base::Mutex mu;
    base::CondVar cv;
    int started GUARDED_BY(mu) = 0;
    int running GUARDED_BY(mu) = 0;
    int most_at_once GUARDED_BY(mu) = 0;
    bool open GUARDED_BY(mu) = true;
    int Passes() {
      base::MutexLock lock(mu);
      return started;
    }
    int MostAtOnce() {
      base::MutexLock lock(mu);
      return most_at_once;
    }
    void SetOpen(bool o) {
      {
        base::MutexLock lock(mu);
        open = o;
      }
      cv.NotifyAll();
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
      base::MutexLock lock(g.mu);
      g.started++;
      g.most_at_once = std::max(g.most_at_once, ++g.running);
      g.cv.NotifyAll();
      while (!g.open) g.cv.Wait(g.mu);
      g.running--;
      return FakeResponse(200, R"({"commands":[],"devices":[]})");
    });
  }
  cfg_.auth_token = "tok";
  Options o = ShortOptions();
  o.command_poll = 1h;
  MakeAgent(o);
  ASSERT_TRUE(Steps().OnSyncthingReady(ctx_).ok());  // starts the device loop, which runs one pass
  ASSERT_TRUE(Eventually([&] { return cases[1].passes.Passes() == 1; }));
  std::thread poll([&] { Steps().CommandPollLoop(ctx_); });
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.topic);
    HeldPasses& g = tc.passes;
    int before = g.Passes();
    g.SetOpen(false);
    Steps().OnSyncHint({"invites", "folders"});  // not this loop's
    Steps().OnSyncHint({tc.topic});
    ASSERT_TRUE(Eventually([&] { return g.Passes() == before + 1; }));
    for (int i = 0; i < 3; i++) Steps().OnSyncHint({tc.topic});  // while that pass waits
    g.SetOpen(true);
    ASSERT_TRUE(Eventually([&] { return g.Passes() == before + 2; }));
    // A stray wake would start a third pass straight after the second.
    EXPECT_FALSE(Eventually([&] { return g.Passes() > before + 2; }, 1s));
  }
  ctx_->Cancel();
  poll.join();
  for (auto& tc : cases) EXPECT_EQ(tc.passes.MostAtOnce(), 1) << tc.topic;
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

}  // namespace
}  // namespace tavrin::agent
