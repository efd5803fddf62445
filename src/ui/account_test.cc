// Registration and sign-in through the agent and directly, sign-out, the signed-in flag, profile.
#include <memory>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testing/fake_http_server.h"
#include "testing/log_capture.h"
#include "ui/test_util.h"

namespace tavrin::ui {
namespace {

std::string ClosedURL() {
  FakeHttpServer gone;
  return gone.base_url();
}

TEST(Account, MethodsAndBodies) {
  ScriptedProvider p;
  Running run(&p);
  run.Start();
  struct Case {
    std::string method, target, body;
    int status;
    std::string answer;
  };
  const Case cases[] = {
      {"GET", "/ui/register", "", 405, "method not allowed\n"},
      {"GET", "/ui/login", "", 405, "method not allowed\n"},
      {"POST", "/ui/me", "", 405, "method not allowed\n"},
      {"POST", "/ui/register", "not json", 400, "bad request\n"},
      {"POST", "/ui/login", "{\"email\":true}", 400, "bad request\n"},
      {"POST", "/ui/register", "{\"email\":\"a@b\",\"password\":\"pw\",\"display_name\":\"Ann\"}", 200,
       "{\"status\":\"registered\"}\n"},
      {"POST", "/ui/login", "{\"email\":\"a@b\",\"password\":\"pw\"}", 200, "{\"status\":\"ok\"}\n"},
      {"PUT", "/ui/auth", "", 200, "{\"logged_in\":false}\n"},
  };
  for (const auto& c : cases) {
    Response r = Send(run.port, c.method, c.target, c.body);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target << " " << c.body;
    EXPECT_EQ(r.body, c.answer) << c.method << " " << c.target << " " << c.body;
  }
  EXPECT_THAT(p.Calls(), ElementsAre("Register(a@b,pw,Ann)", "Login(a@b,pw)"));
}

TEST(Account, ProviderErrorsWithoutFallback) {
  ScriptedProvider p;
  FakeHttpServer account;
  p.server_url = account.base_url();
  p.register_error = "cannot reach server at x: refused";  // registration has no fallback for this
  p.login_error = "invalid credentials";
  Running run(&p);
  run.Start();

  Response reg = Send(run.port, "POST", "/ui/register", "{}");
  EXPECT_EQ(reg.status, 400);
  EXPECT_EQ(reg.Header("Content-Type"), "application/json");
  EXPECT_EQ(reg.body, "{\"error\":\"cannot reach server at x: refused\"}\n");
  Response login = Send(run.port, "POST", "/ui/login", "{}");
  EXPECT_EQ(login.status, 401);
  EXPECT_EQ(login.body, "{\"error\":\"invalid credentials\"}\n");
  EXPECT_THAT(account.Requests(), IsEmpty());
}

TEST(Account, NoAgentAndNoAddress) {
  Running run(nullptr);
  run.Start();
  Response reg = Send(run.port, "POST", "/ui/register", "{\"email\":\"a@b\"}");
  EXPECT_EQ(reg.status, 400);
  EXPECT_EQ(reg.body, "{\"error\":\"agent not initialized — check log for details\"}\n");
  Response login = Send(run.port, "POST", "/ui/login", "{\"email\":\"a@b\"}");
  EXPECT_EQ(login.status, 401);
  EXPECT_EQ(login.body, "{\"error\":\"agent not initialized\"}\n");
}

class DirectAccount : public ::testing::Test {
 protected:
  void SetUp() override {
    run_.Start();
    Response r = Send(run_.port, "POST", "/ui/settings", "{\"server_url\":\"" + account_.base_url() + "\"}");
    ASSERT_EQ(r.status, 204);
    account_.ClearRequests();  // the address was tried before it was saved
  }
  FakeHttpServer account_;
  Running run_{nullptr};
};

TEST_F(DirectAccount, Register) {
  struct Case {
    FakeResponse answer;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {{201, "{\"id\":\"u1\"}"}, 200, "{\"status\":\"registered\"}\n"},
      {{200, ""}, 200, "{\"status\":\"registered\"}\n"},
      {{409, "{\"error\":\"email already registered\"}"}, 400, "{\"error\":\"email already registered\"}\n"},
      {{500, "oops", "text/plain"}, 400, "{\"error\":\"\"}\n"},
  };
  for (const auto& c : cases) {
    account_.ClearRequests();
    account_.Handle("POST", "/auth/register", [&](const RecordedRequest&) { return c.answer; });
    Response r = Send(run_.port, "POST", "/ui/register",
                      "{\"email\":\"a@b.c\",\"password\":\"s3cret\",\"display_name\":\"Ann <A>\"}");
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    auto reqs = account_.Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].body, "{\"display_name\":\"Ann \\u003cA\\u003e\",\"email\":\"a@b.c\",\"password\":\"s3cret\"}");
    EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");
    EXPECT_EQ(reqs[0].Header("Authorization"), "");
  }
}

TEST(DirectAccountUnreachable, RegisterAndLogin) {
  Running run(nullptr);
  run.Start();
  // Saved while it answered, gone since.
  auto gone = std::make_unique<FakeHttpServer>();
  std::string base = gone->base_url();
  ASSERT_EQ(Send(run.port, "POST", "/ui/settings", "{\"server_url\":\"" + base + "\"}").status, 204);
  gone.reset();
  Response reg = Send(run.port, "POST", "/ui/register", "{}");
  EXPECT_EQ(reg.status, 502);
  EXPECT_THAT(nlohmann::json::parse(reg.body)["error"].get<std::string>(), StartsWith("cannot reach server: "));
  Response login = Send(run.port, "POST", "/ui/login", "{}");
  EXPECT_EQ(login.status, 401);
  EXPECT_THAT(nlohmann::json::parse(login.body)["error"].get<std::string>(),
              StartsWith("cannot reach server at " + base + ": "));
}

TEST_F(DirectAccount, LoginCachesTheTokenForRelaysOnly) {
  const std::string token = "tok-0123456789abcdef";
  account_.Handle("POST", "/auth/login", [&](const RecordedRequest&) {
    return FakeResponse(200, "{\"access_token\":\"" + token + "\",\"refresh_token\":\"r\"}");
  });
  account_.Handle("GET", "/me", [](const RecordedRequest&) {
    return FakeResponse(200, "{\"display_name\":\"Ann\",\"email\":\"a@b.c\"}");
  });
  testing::LogCapture log;
  Response r = Send(run_.port, "POST", "/ui/login", "{\"email\":\"a@b.c\",\"password\":\"pw\"}");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"status\":\"ok\"}\n");

  auto reqs = account_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  auto body = nlohmann::json::parse(reqs[0].body);
  EXPECT_THAT(body["device_name"].get<std::string>(), EndsWith(" (tavrin-agent)"));
  EXPECT_EQ(body["email"], "a@b.c");
  EXPECT_EQ(body["password"], "pw");
  EXPECT_EQ(reqs[0].Header("Authorization"), "");

  EXPECT_TRUE(log.Contains("[ui] proxy login: token cached (" + std::to_string(token.size()) + " chars)"));
  for (const auto& line : log.Messages()) EXPECT_THAT(line, ::testing::Not(HasSubstr(token)));

  // The agent knows nothing of it ...
  EXPECT_EQ(Get(run_.port, "/ui/auth").body, "{\"logged_in\":false}\n");
  // ... but the relays use it.
  Response me = Get(run_.port, "/ui/me");
  EXPECT_EQ(me.status, 200);
  EXPECT_EQ(me.body, "{\"display_name\":\"Ann\",\"email\":\"a@b.c\"}\n");
  EXPECT_EQ(account_.Requests().back().Header("Authorization"), "Bearer " + token);

  // Signing out forgets it: relays go without a token and say so.
  EXPECT_EQ(Send(run_.port, "POST", "/ui/logout", "").status, 204);
  Response after = Get(run_.port, "/ui/me");
  EXPECT_EQ(after.status, 200);
  EXPECT_EQ(account_.Requests().back().Header("Authorization"), "");
  EXPECT_TRUE(log.Contains("[ui] serverRequest GET /me: NO AUTH TOKEN — user may need to log in again"));
}

TEST_F(DirectAccount, LoginRefused) {
  struct Case {
    FakeResponse answer;
    std::string error;
  };
  const Case cases[] = {
      {{401, "{\"error\":\"invalid email or password\"}"}, "invalid email or password"},
      {{500, ""}, "login failed (HTTP 500)"},
      {{403, "{\"error\":\"\"}"}, "login failed (HTTP 403)"},
  };
  for (const auto& c : cases) {
    account_.Handle("POST", "/auth/login", [&](const RecordedRequest&) { return c.answer; });
    Response r = Send(run_.port, "POST", "/ui/login", "{\"email\":\"a@b.c\",\"password\":\"bad\"}");
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.body, "{\"error\":\"" + c.error + "\"}\n");
  }
  // An accepted sign-in without a token still counts as signed in.
  account_.Handle("POST", "/auth/login", [](const RecordedRequest&) { return FakeResponse(201, "{}"); });
  EXPECT_EQ(Send(run_.port, "POST", "/ui/login", "{}").body, "{\"status\":\"ok\"}\n");
}

TEST(Account, AgentThatCannotReachTheServerShowsTheError) {
  // The direct sign-in is for a missing agent only: an unreachable server is the page's answer.
  FakeHttpServer account;
  account.Handle("POST", "/auth/login",
                 [](const RecordedRequest&) { return FakeResponse(200, "{\"access_token\":\"t\"}"); });
  ScriptedProvider p;
  p.server_url = account.base_url();
  p.login_error = "cannot reach server at " + account.base_url() + ": connection refused";
  Running run(&p);
  run.Start();
  Response r = Send(run.port, "POST", "/ui/login", "{\"email\":\"a@b.c\",\"password\":\"pw\"}");
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.body, "{\"error\":\"cannot reach server at " + account.base_url() + ": connection refused\"}\n");
  EXPECT_THAT(account.Requests(), IsEmpty());
}

// The address typed beside the credentials becomes the dashboard's only when the sign-in there
// succeeds; the relays show which address is in force.
TEST(Account, SignInElsewhereMovesTheAddressOnlyOnSuccess) {
  FakeHttpServer first, second;
  for (auto* s : {&first, &second}) {
    s->Handle("GET", "/me", [](const RecordedRequest&) { return FakeResponse(200, "{}"); });
  }
  ScriptedProvider p;
  p.server_url = first.base_url();
  p.login_error = "invalid e-mail address or password";
  Running run(&p);
  run.Start();
  const std::string body = "{\"email\":\"a@b\",\"password\":\"pw\",\"server_url\":\"" + second.base_url() + "\"}";

  // Refused there: nothing moves.
  Response refused = Send(run.port, "POST", "/ui/login", body);
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.body, "{\"error\":\"invalid e-mail address or password\"}\n");
  (void)Get(run.port, "/ui/me");
  EXPECT_EQ(first.Requests().size(), 1u);
  EXPECT_THAT(second.Requests(), IsEmpty());

  // An address that may not be used never reaches the provider.
  Response plain = Send(run.port, "POST", "/ui/login",
                        "{\"email\":\"a@b\",\"password\":\"pw\",\"server_url\":\"http://example.org\"}");
  EXPECT_EQ(plain.status, 400);
  EXPECT_THAT(nlohmann::json::parse(plain.body)["error"].get<std::string>(), StartsWith("invalid server URL "));

  // Accepted there: the address moves.
  {
    base::MutexLock lock(p.mu);
    p.login_error.reset();
  }
  EXPECT_EQ(Send(run.port, "POST", "/ui/login", body).body, "{\"status\":\"ok\"}\n");
  (void)Get(run.port, "/ui/me");
  EXPECT_EQ(first.Requests().size(), 1u);
  EXPECT_EQ(second.Requests().size(), 1u);
  EXPECT_THAT(p.Calls(),
              ElementsAre("Login(a@b,pw," + second.base_url() + ")", "Login(a@b,pw," + second.base_url() + ")"));
}

TEST_F(DirectAccount, SignInElsewhereMovesTheAddressOnlyOnSuccess) {
  FakeHttpServer other;
  other.Handle("POST", "/auth/login", [](const RecordedRequest&) {
    return FakeResponse(401, "{\"error\":\"invalid e-mail address or password\"}");
  });
  account_.Handle("GET", "/me", [](const RecordedRequest&) { return FakeResponse(200, "{\"from\":\"account\"}"); });
  other.Handle("GET", "/me", [](const RecordedRequest&) { return FakeResponse(200, "{\"from\":\"other\"}"); });
  // Nobody there, or refused there: the address stays.
  const std::string closed = ClosedURL();
  Response unreachable =
      Send(run_.port, "POST", "/ui/login", "{\"email\":\"a@b\",\"password\":\"pw\",\"server_url\":\"" + closed + "\"}");
  EXPECT_EQ(unreachable.status, 401);
  EXPECT_THAT(nlohmann::json::parse(unreachable.body)["error"].get<std::string>(),
              StartsWith("cannot reach server at " + closed + ": "));
  EXPECT_EQ(Get(run_.port, "/ui/me").body, "{\"from\":\"account\"}\n");
  const std::string body = "{\"email\":\"a@b\",\"password\":\"pw\",\"server_url\":\"" + other.base_url() + "\"}";
  Response refused = Send(run_.port, "POST", "/ui/login", body);
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.body, "{\"error\":\"invalid e-mail address or password\"}\n");
  EXPECT_EQ(Get(run_.port, "/ui/me").body, "{\"from\":\"account\"}\n");

  other.Handle("POST", "/auth/login",
               [](const RecordedRequest&) { return FakeResponse(200, "{\"access_token\":\"t\"}"); });
  EXPECT_EQ(Send(run_.port, "POST", "/ui/login", body).body, "{\"status\":\"ok\"}\n");
  EXPECT_EQ(Get(run_.port, "/ui/me").body, "{\"from\":\"other\"}\n");
}

// Signing out is a change: by POST alone, which every other method is told.
TEST(Account, LogoutSignsOutEverywhereByPostOnly) {
  ScriptedProvider p;
  p.logged_in = true;
  p.auth_token = "agent-token";
  Running run(&p);
  run.Start();
  EXPECT_EQ(Get(run.port, "/ui/auth").body, "{\"logged_in\":true}\n");
  for (const char* method : {"GET", "HEAD", "DELETE", "PUT"}) {
    Response r = Send(run.port, method, "/ui/logout", "");
    EXPECT_EQ(r.status, 405) << method;
    EXPECT_EQ(r.Header("Allow"), "POST") << method;
  }
  EXPECT_THAT(p.Calls(), IsEmpty());
  EXPECT_EQ(Get(run.port, "/ui/auth").body, "{\"logged_in\":true}\n");
  Response r = Send(run.port, "POST", "/ui/logout", "");
  EXPECT_EQ(r.status, 204);
  EXPECT_EQ(r.body, "");
  EXPECT_THAT(p.Calls(), ElementsAre("Logout"));
  EXPECT_EQ(Get(run.port, "/ui/auth").body, "{\"logged_in\":false}\n");
}

}  // namespace
}  // namespace tavrin::ui
