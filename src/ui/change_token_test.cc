// Changes only by a method that changes and with the page's token: what a page on another site
// can make a browser send, and the whole routing table's answers to reads and to changes.
#include <algorithm>
#include <cctype>
#include <regex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/fake_engine.h"

#include "ui/test_util.h"

namespace tavrin::ui {
namespace {

// What a page on any site makes a browser without Fetch Metadata send: an image whose address is
// a dashboard endpoint, and a form posted there (with no Origin when a privacy setting strips it).
TEST(ForeignPage, CannotSignOutNorAcceptAnInvitation) {
  FakeHttpServer account;
  account.Handle("*", "/*", [](const RecordedRequest&) { return FakeResponse(200, "{}"); });
  ScriptedProvider p;
  p.logged_in = true;
  p.server_url = account.base_url();
  p.auth_token = "agent-token";
  Running run(&p);
  run.Start();

  const std::vector<std::pair<std::string, std::string>> image = {
      {"Accept", "image/webp,image/png,image/svg+xml,image/*;q=0.8,*/*;q=0.5"},
      {"Referer", "https://elsewhere.example/"}};
  const std::vector<std::pair<std::string, std::string>> form = {{"Content-Type", "application/x-www-form-urlencoded"},
                                                                 {"Referer", "https://elsewhere.example/"}};
  const Req attacks[] = {
      {"GET", "/ui/logout", image, std::nullopt, {}, {}},
      {"GET", "/ui/folder-invites/s1/accept", image, std::nullopt, {}, {}},
      {"GET", "/ui/folder-invites/s1/reject", image, std::nullopt, {}, {}},
      {"POST", "/ui/logout", form, "", {}, ""},
      {"POST", "/ui/folder-invites/s1/accept", form, "", {}, ""},
  };
  for (const Req& attack : attacks) {
    Response r = Do(run.port, attack);
    EXPECT_TRUE(r.status == 403 || r.status == 405) << attack.method << " " << attack.target << ": " << r.status;
  }
  EXPECT_THAT(p.Calls(), IsEmpty());
  EXPECT_TRUE(p.IsLoggedIn());
  EXPECT_THAT(RequestLines(account), IsEmpty());
}

// A path the pattern matches: each parameter one word.
std::string Sample(const std::string& pattern) {
  std::string out;
  for (std::size_t i = 0; i < pattern.size();) {
    if (pattern[i] == '{') {
      out += "p1";
      i = pattern.find('}', i) + 1;
    } else {
      out += pattern[i++];
    }
  }
  return out;
}

bool IsChange(const std::string& method) { return method != "GET" && method != "*"; }

// Every route that answers any method, each read here to change nothing: a route that changes
// anything must name its method instead, and one added here must have been read too.
const std::set<std::string> kAnyMethod = {
    "/{path...}",       "/ui/auth",
    "/ui/status",       "/ui/hints",
    "/ui/devices",      "/ui/contacts",
    "/ui/files",        "/ui/folder-states",
    "/ui/server-check", "/ui/logs",
    "/ui/update",       "/ui/latest-version",
    "/ui/tray-status",  "/ui/syncthing/{path...}",
};

// The server with everything attached and every peer a fake that records what it is asked, so a
// change anywhere shows.
class WholeTable : public ::testing::Test {
 protected:
  void SetUp() override {
    account_.Handle("*", "/*", [](const RecordedRequest&) { return FakeResponse(200, "{}"); });
    engine_.AddFolder({"f1", "Docs", "/tmp/tavrin-no-such-folder"});
    p_.logged_in = true;
    p_.running = true;
    p_.server_url = account_.base_url();
    p_.auth_token = "agent-token";
    p_.client = &client_;
    run_.server->SetUpdater(&updater_);
    run_.server->SetDesktop(&desk_);
    run_.Start();
  }

  // What was changed anywhere, one line each.
  std::vector<std::string> Changes() {
    std::vector<std::string> out = p_.Calls();
    for (const auto& r : account_.Requests()) {
      if (r.method != "GET") out.push_back("account: " + r.method + " " + r.target);
    }
    for (const auto& r : engine_.Writes()) {
      if (r.method != "HEAD") out.push_back("engine: " + r.method + " " + r.target);
    }
    {
      base::MutexLock lock(updater_.mu);
      if (updater_.triggers > 0) out.push_back("update check");
    }
    {
      base::MutexLock lock(desk_.mu);
      if (desk_.switches.start_at_login || !desk_.switches.notifications) out.push_back("desktop switches");
      if (desk_.sign_ins > 0) out.push_back("desktop sign-in");
    }
    return out;
  }

  // Each change route once, with a path it matches; the engine relay among them.
  std::vector<std::pair<std::string, std::string>> ChangeRoutes() const {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& e : run_.server->Routes()) {
      if (IsChange(e.method)) out.emplace_back(e.method, Sample(e.pattern));
    }
    out.emplace_back("PATCH", "/ui/syncthing/rest/config/options");
    return out;
  }

  FakeHttpServer account_;
  testing::FakeEngine engine_;
  syncthing::Client client_{engine_.base_url(), engine_.api_key()};
  ScriptedProvider p_;
  testutil::FakeUpdater updater_;
  FakeDesktop desk_;
  Running run_{&p_};
};

TEST_F(WholeTable, EveryRouteForAnyMethodIsOneThatOnlyReads) {
  ASSERT_FALSE(run_.server->Routes().empty());
  for (const auto& e : run_.server->Routes()) {
    if (e.method == "*") {
      EXPECT_TRUE(kAnyMethod.contains(e.pattern)) << e.pattern << " is routed for any method";
    }
  }
}

TEST_F(WholeTable, ReadsChangeNothing) {
  for (const auto& e : run_.server->Routes()) {
    for (const char* method : {"GET", "HEAD"}) {
      Response r = Do(run_.port, Req{method, Sample(e.pattern), {}, std::nullopt, {}, {}});
      EXPECT_EQ(r.error, "") << method << " " << e.pattern;
    }
  }
  EXPECT_THAT(Changes(), IsEmpty());
}

// Where only changes are routed, a read hears 405 and which methods there are; where a read is
// routed too, GET goes to the route that reads (HEAD is only ever routed by "*").
TEST_F(WholeTable, AChangeRouteAnswersReadsWith405AndAllow) {
  const auto& routes = run_.server->Routes();
  for (const auto& e : routes) {
    if (!IsChange(e.method)) continue;
    bool read_routed = std::any_of(routes.begin(), routes.end(), [&](const Router::Entry& other) {
      return other.pattern == e.pattern && !IsChange(other.method);
    });
    for (const char* method : {"GET", "HEAD"}) {
      Response r = Do(run_.port, Req{method, Sample(e.pattern), {}, std::nullopt, {}, {}});
      if (read_routed) {
        if (std::string(method) == "GET") {
          EXPECT_NE(r.status, 405) << method << " " << e.pattern;
        }
        continue;
      }
      EXPECT_EQ(r.status, 405) << method << " " << e.pattern;
      std::string allow = r.Header("Allow");
      EXPECT_THAT(allow, HasSubstr(e.method)) << method << " " << e.pattern;
      EXPECT_THAT(allow, ::testing::Not(HasSubstr("GET"))) << method << " " << e.pattern;
    }
  }
  // The two that used to change on GET, exactly.
  for (const char* target : {"/ui/logout", "/ui/folder-invites/s1/accept", "/ui/folder-invites/s1/reject"}) {
    Response r = Get(run_.port, target);
    EXPECT_EQ(r.status, 405) << target;
    EXPECT_EQ(r.Header("Allow"), "POST") << target;
  }
  EXPECT_EQ(Get(run_.port, "/ui/folders/f1/paths/d1").Header("Allow"), "PUT, DELETE");
  EXPECT_THAT(Changes(), IsEmpty());
}

TEST_F(WholeTable, AChangeWithoutThePagesTokenIsRefused) {
  const std::string token = testutil::PageToken(run_.port);
  ASSERT_EQ(token.size(), 64u);
  std::string other = token;
  other[63] = other[63] == '0' ? '1' : '0';
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string reason;
  };
  const std::string missing = "Token check error: a change needs the X-Tavrin-Token header the page sends\n";
  const std::string wrong = "Token check error: X-Tavrin-Token does not match; reload the page\n";
  const Case cases[] = {
      {"none", {}, missing},
      {"empty", {{"X-Tavrin-Token", ""}}, wrong},
      {"last digit differs", {{"X-Tavrin-Token", other}}, wrong},
      {"a prefix", {{"X-Tavrin-Token", token.substr(0, 32)}}, wrong},
      {"longer", {{"X-Tavrin-Token", token + "0"}}, wrong},
      {"other case",
       {{"X-Tavrin-Token",
         [&] {
           std::string upper = token;
           for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
           return upper;
         }()}},
       wrong},
      // A second header, right or not, makes it no token.
      {"twice", {{"X-Tavrin-Token", token}, {"X-Tavrin-Token", other}}, missing},
      // Only the header counts: the cookie, which any page of this computer may plant, proves nothing.
      {"cookie only", {{"Cookie", "tavrin-token-" + std::to_string(run_.port) + "=" + token}}, missing},
  };
  for (const auto& [method, target] : ChangeRoutes()) {
    for (const auto& c : cases) {
      Response r = Do(run_.port, Req{method, target, c.headers, std::string("{}"), {}, ""});
      EXPECT_EQ(r.status, 403) << c.name << ": " << method << " " << target;
      EXPECT_EQ(r.body, c.reason) << c.name << ": " << method << " " << target;
      EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=utf-8");
    }
  }
  // Any method but a read needs it, known or not.
  for (const char* method : {"OPTIONS", "PROPFIND"}) {
    EXPECT_EQ(Do(run_.port, Req{method, "/ui/syncthing/rest/config", {}, std::nullopt, {}, ""}).status, 403);
  }
  EXPECT_THAT(Changes(), IsEmpty());

  // With it, each reaches its handler: the account, the engine, the updater and the desktop hear.
  for (const auto& [method, target] : ChangeRoutes()) {
    Response r = Do(run_.port, Req{method, target, {{"X-Tavrin-Token", token}}, std::string("{}"), {}, ""});
    EXPECT_NE(r.status, 403) << method << " " << target << ": " << r.body;
    EXPECT_NE(r.status, 405) << method << " " << target;
  }
  auto changes = Changes();
  for (const char* expected :
       {"Logout", "account: POST /folder-invites/p1/accept", "engine: PATCH /rest/config/options", "update check"}) {
    EXPECT_THAT(changes, ::testing::Contains(expected));
  }
}

// The token stays outside the page's files: a cookie on the pages alone, the same all run long and
// another in the next run.
TEST(PageToken, ComesWithThePagesAsACookieTheScriptCanRead) {
  ScriptedProvider p;
  Running run(&p);
  run.Start();
  Response page = Get(run.port, "/");
  std::string cookie = page.Header("Set-Cookie");
  const std::regex shape("tavrin-token-" + std::to_string(run.port) + "=[0-9a-f]{64}; Path=/; SameSite=Strict");
  EXPECT_TRUE(std::regex_match(cookie, shape)) << cookie;
  for (const char* target : {"/logs.html", "/folders", "/ui/no-such-endpoint", "/"}) {
    EXPECT_EQ(Get(run.port, target).Header("Set-Cookie"), cookie) << target;
  }
  for (const char* target : {"/main.js", "/app.css", "/favicon.ico", "/ui/status", "/index.html"}) {
    EXPECT_FALSE(Get(run.port, target).HasHeader("Set-Cookie")) << target;
  }
  ScriptedProvider p2;
  Running next(&p2);
  next.Start();
  std::string next_cookie = Get(next.port, "/").Header("Set-Cookie");
  EXPECT_NE(next_cookie.substr(next_cookie.find('=')), cookie.substr(cookie.find('=')));
  // Each dashboard's token works for it alone.
  EXPECT_EQ(Do(next.port, Req{"POST", "/ui/logout", {}, std::nullopt, {}, testutil::PageToken(run.port)}).status, 403);
  EXPECT_EQ(Do(next.port, Req{"POST", "/ui/logout", {}, std::nullopt, {}, testutil::PageToken(next.port)}).status, 204);
}

}  // namespace
}  // namespace tavrin::ui
