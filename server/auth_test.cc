#include "server/auth.h"

#include <string>
#include <vector>

#include "server/server_fixture.h"

namespace tavrin::server {
namespace {

using base::Json;

class AuthTest : public ServerTest {};

TEST_F(AuthTest, RegisterAndLoginAnswerWhatTheAgentReads) {
  Reply reg = Call("POST", "/auth/register", "",
                   Json{{"email", " Ann@Example.org "}, {"password", "correct horse"}, {"display_name", "Ann"}});
  ASSERT_EQ(reg.status, 201) << reg.body;
  EXPECT_TRUE(reg.json.is_object());
  EXPECT_EQ(reg.json["email"], "ann@example.org");

  Reply login = Call("POST", "/auth/login", "",
                     Json{{"email", "ann@example.org"}, {"password", "correct horse"}, {"device_name", "mac (darwin)"}});
  ASSERT_EQ(login.status, 200) << login.body;
  std::string access = base::StringOr(login.json, "access_token");
  std::string refresh = base::StringOr(login.json, "refresh_token");
  EXPECT_EQ(access.size(), 64u);
  EXPECT_EQ(refresh.size(), 64u);
  EXPECT_NE(access, refresh);
  EXPECT_EQ(login.json["totp_pending"], false);
  EXPECT_EQ(login.json["user"]["id"], reg.json["id"]);
  EXPECT_EQ(login.json["user"]["email"], "ann@example.org");
  EXPECT_EQ(login.json["user"]["display_name"], "Ann");
  EXPECT_EQ(login.json["user"]["totp_enabled"], false);

  Reply me = Call("GET", "/me", access);
  ASSERT_EQ(me.status, 200) << me.body;
  EXPECT_EQ(me.json["display_name"], "Ann");
  EXPECT_EQ(me.json["email"], "ann@example.org");
}

TEST_F(AuthTest, RegistrationRefusals) {
  Register("taken@example.org");
  struct Case {
    std::string name;
    std::string body;
    int status;
    std::string error;  // expected in the "error" text
  };
  const std::vector<Case> cases = {
      {"not JSON", "{\"email\":", 400, "malformed JSON"},
      {"not an object", "[1,2]", 400, "JSON object"},
      {"empty body", "", 400, "JSON object"},
      {"no email", R"({"password":"longenough"})", 400, "\"email\""},
      {"email a number", R"({"email":5,"password":"longenough"})", 400, "must be a string"},
      {"password null", R"({"email":"x@example.org","password":null})", 400, "\"password\""},
      {"display name an object", R"({"email":"x@example.org","password":"longenough","display_name":{}})", 400,
       "\"display_name\""},
      {"not an address", R"({"email":"nobody","password":"longenough"})", 400, "e-mail"},
      {"short password", R"({"email":"x@example.org","password":"short"})", 400, "at least 8"},
      {"taken e-mail, other case", R"({"email":"TAKEN@example.org","password":"longenough"})", 409, "already exists"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = CallRaw("POST", "/auth/register", "", c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_NE(r.Error().find(c.error), std::string::npos) << r.body;
  }
  // Nothing half-written: the refused addresses can still be registered.
  Register("x@example.org");
}

TEST_F(AuthTest, LoginRefusals) {
  Register("ann@example.org");
  struct Case {
    std::string name;
    std::string body;
    int status;
  };
  const std::vector<Case> cases = {
      {"wrong password", R"({"email":"ann@example.org","password":"wrong-password"})", 401},
      {"unknown e-mail", R"({"email":"bob@example.org","password":"whatever1"})", 401},
      {"empty fields", R"({"email":"","password":""})", 401},
      {"password a number", R"({"email":"ann@example.org","password":12345678})", 400},
      {"not JSON", "email=ann", 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = CallRaw("POST", "/auth/login", "", c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_FALSE(r.Error().empty()) << r.body;
  }
  // The same answer whether the address exists or not.
  EXPECT_EQ(CallRaw("POST", "/auth/login", "", cases[0].body).Error(),
            CallRaw("POST", "/auth/login", "", cases[1].body).Error());
}

TEST_F(AuthTest, EveryOtherCallNeedsAValidToken) {
  TestUser ann = SignUp("ann@example.org");
  const std::vector<std::pair<std::string, std::string>> calls = {
      {"GET", "/me"},
      {"GET", "/devices"},
      {"POST", "/devices"},
      {"PUT", "/heartbeat/x"},
      {"GET", "/devices/commands"},
      {"POST", "/devices/x/command"},
      {"GET", "/contacts"},
      {"POST", "/contacts"},
      {"GET", "/contacts/online"},
      {"GET", "/folders"},
      {"POST", "/folders"},
      {"GET", "/folders/x"},
      {"PATCH", "/folders/x"},
      {"DELETE", "/folders/x"},
      {"PUT", "/folder-paths/x/y"},
      {"DELETE", "/folder-paths/x/y"},
      {"GET", "/folder-shares/x"},
      {"POST", "/folder-shares/x"},
      {"DELETE", "/folder-shares/x/y"},
      {"GET", "/folder-invites"},
      {"POST", "/folder-invites/x/accept"},
      {"POST", "/folder-invites/x/reject"},
      {"GET", "/nas"},
      {"POST", "/nas"},
      {"GET", "/nas/x"},
      {"PATCH", "/nas/x"},
      {"DELETE", "/nas/x"},
  };
  for (const auto& [method, path] : calls) {
    SCOPED_TRACE(method + " " + path);
    for (const std::string& token : std::vector<std::string>{"", "not-a-token", ann.refresh}) {
      Reply r = CallRaw(method, path, token, "{}");
      EXPECT_EQ(r.status, 401) << r.body;
      EXPECT_FALSE(r.Error().empty());
    }
  }
}

TEST_F(AuthTest, AccessTokenExpiresAndRefreshRotates) {
  TestUser ann = SignUp("ann@example.org");
  ASSERT_EQ(Call("GET", "/me", ann.access).status, 200);

  Advance(std::chrono::minutes(16));
  Reply expired = Call("GET", "/me", ann.access);
  EXPECT_EQ(expired.status, 401);
  EXPECT_NE(expired.Error().find("expired"), std::string::npos) << expired.body;

  Reply refreshed = Call("POST", "/auth/refresh", "", Json{{"refresh_token", ann.refresh}});
  ASSERT_EQ(refreshed.status, 200) << refreshed.body;
  std::string access2 = base::StringOr(refreshed.json, "access_token");
  std::string refresh2 = base::StringOr(refreshed.json, "refresh_token");
  EXPECT_NE(access2, ann.access);
  EXPECT_NE(refresh2, ann.refresh);
  EXPECT_EQ(Call("GET", "/me", access2).status, 200);

  // The rotated token is spent; presenting it again ends the whole session.
  Reply reused = Call("POST", "/auth/refresh", "", Json{{"refresh_token", ann.refresh}});
  EXPECT_EQ(reused.status, 401);
  EXPECT_FALSE(reused.Error().empty());
  EXPECT_EQ(Call("GET", "/me", access2).status, 401);
  EXPECT_EQ(Call("POST", "/auth/refresh", "", Json{{"refresh_token", refresh2}}).status, 401);

  // Other sign-ins are not affected.
  Login(ann);
  EXPECT_EQ(Call("GET", "/me", ann.access).status, 200);
}

TEST_F(AuthTest, RefreshRefusals) {
  TestUser ann = SignUp("ann@example.org");
  EXPECT_EQ(Call("POST", "/auth/refresh", "", Json{{"refresh_token", ""}}).status, 401);
  EXPECT_EQ(Call("POST", "/auth/refresh", "", Json{{"refresh_token", ann.access}}).status, 401);
  EXPECT_EQ(Call("POST", "/auth/refresh", "", Json{{"refresh_token", 7}}).status, 400);
  EXPECT_EQ(CallRaw("POST", "/auth/refresh", "", "{}").status, 400);

  Advance(std::chrono::hours(24 * 31));
  Reply r = Call("POST", "/auth/refresh", "", Json{{"refresh_token", ann.refresh}});
  EXPECT_EQ(r.status, 401);
  EXPECT_NE(r.Error().find("expired"), std::string::npos) << r.body;
}

TEST_F(AuthTest, DashboardOriginMayRegisterFromTheBrowser) {
  const base::HttpHeaders from_page = {{"Origin", "http://localhost:18080"},
                                       {"Access-Control-Request-Method", "POST"},
                                       {"Access-Control-Request-Headers", "content-type"}};
  Reply preflight = Call("OPTIONS", "/auth/register", "", std::nullopt, from_page);
  EXPECT_EQ(preflight.status, 204);
  EXPECT_EQ(preflight.Header("Access-Control-Allow-Origin"), "http://localhost:18080");
  EXPECT_NE(preflight.Header("Access-Control-Allow-Methods").find("POST"), std::string::npos);
  EXPECT_NE(preflight.Header("Access-Control-Allow-Headers").find("Content-Type"), std::string::npos);

  Reply post = CallRaw("POST", "/auth/register", "",
                    std::string(R"({"email":"page@example.org","password":"longenough"})"),
                    {{"Origin", "http://localhost:18080"}});
  EXPECT_EQ(post.status, 201);
  EXPECT_EQ(post.Header("Access-Control-Allow-Origin"), "http://localhost:18080");

  // Any other origin gets no permission, also on login.
  Reply other = Call("OPTIONS", "/auth/register", "", std::nullopt, {{"Origin", "http://evil.example"}});
  EXPECT_EQ(other.Header("Access-Control-Allow-Origin"), "");
  Reply login = CallRaw("POST", "/auth/login", "", std::string(R"({"email":"page@example.org","password":"longenough"})"),
                     {{"Origin", "http://localhost:18080"}});
  EXPECT_EQ(login.status, 200);
  EXPECT_EQ(login.Header("Access-Control-Allow-Origin"), "");
}

TEST_F(AuthTest, OversizedBodyIs413) {
  std::string big = R"({"email":")" + std::string(2 << 20, 'a') + R"("})";
  Reply r = CallRaw("POST", "/auth/register", "", big);
  EXPECT_EQ(r.status, 413);
  EXPECT_FALSE(r.Error().empty());
  // The server is still fine afterwards.
  Register("after@example.org");
}

TEST_F(AuthTest, UnknownPathsAndMethods) {
  TestUser ann = SignUp("ann@example.org");
  Reply missing = Call("GET", "/nothing-here", ann.access);
  EXPECT_EQ(missing.status, 404);
  EXPECT_FALSE(missing.Error().empty());
  Reply wrong = Call("DELETE", "/auth/login", "");
  EXPECT_EQ(wrong.status, 405);
  EXPECT_EQ(wrong.Header("Allow"), "POST");
}

}  // namespace
}  // namespace tavrin::server
