// Registration, sign-in, token expiry and rotation, sign-out and the sign-in limits, over HTTP on
// SQLite and PostgreSQL.
#include "server/auth.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/fd.h"
#include "base/mutex.h"
#include "server/server_fixture.h"
#include "testing/loopback.h"

namespace tavrin::server {
namespace {

using base::Json;
using namespace std::chrono_literals;

class AuthTest : public ServerTest {
 protected:
  // A POST from a loopback address of the test's choosing (all of 127/8 is this machine), so that
  // attempts can come from several clients. One request per connection.
  Reply PostFrom(const std::string& source, const std::string& path, const Json& body,
                 const std::string& extra_headers = "") {
    Reply out;
    int fd = base::Socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) {
      ADD_FAILURE() << "socket: " << errno;
      return out;
    }
    timeval limit{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    // The port is picked at connect, for this destination: floods of short connections from one
    // source address would run out of ports picked at bind. A Linux option; macOS tests it only
    // through its fewer addresses (a platform file for one option would be silly).
#ifdef IP_BIND_ADDRESS_NO_PORT
    int one = 1;
    ::setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
#endif
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, source.c_str(), &local.sin_addr);
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(server_->port());
    ::inet_pton(AF_INET, "127.0.0.1", &remote.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
      ADD_FAILURE() << "connect from " << source << ": " << errno;
      ::close(fd);
      return out;
    }
    std::string text = base::EncodeJSON(body);
    std::string request = fmt::format(
        "POST {} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: {}\r\n"
        "Connection: close\r\n{}\r\n{}",
        path, text.size(), extra_headers, text);
    for (size_t sent = 0; sent < request.size();) {
      ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
    std::string answer;
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) answer.append(buf, static_cast<size_t>(n));
    ::close(fd);
    size_t head_end = answer.find("\r\n\r\n");
    if (answer.compare(0, 9, "HTTP/1.1 ") != 0 || head_end == std::string::npos) {
      ADD_FAILURE() << "no answer from the server: " << answer;
      return out;
    }
    out.status = std::stoi(answer.substr(9, 3));
    for (size_t at = answer.find("\r\n") + 2; at < head_end;) {
      size_t end = answer.find("\r\n", at);
      std::string line = answer.substr(at, end - at);
      if (size_t colon = line.find(':'); colon != std::string::npos) {
        out.headers.Add(line.substr(0, colon), line.substr(line.find_first_not_of(' ', colon + 1)));
      }
      at = end + 2;
    }
    out.body = answer.substr(head_end + 4);
    auto parsed = base::ParseJSON(out.body);
    if (parsed) out.json = *parsed;
    return out;
  }

  // N of "too many attempts, try again in N s", or -1 when the text is another.
  static int RetryAfter(const Reply& r) {
    // The match keeps iterators into the string it was run on, so the error text needs a variable
    // of its own that lives as long as m.
    std::smatch m;
    std::string text = r.Error();
    // regex_match has to cover the whole text, so extra words before or after also give -1.
    // Callers compare with at least 1, which makes a differently worded refusal fail as well.
    if (!std::regex_match(text, m, std::regex(R"(too many attempts, try again in (\d+) s)"))) return -1;
    return std::stoi(m[1]);
  }
};

TEST_P(AuthTest, RegisterAndLoginAnswerWhatTheAgentReads) {
  Reply reg = Call("POST", "/auth/register", "",
                   Json{{"email", " Ann@Example.org "}, {"password", "correct horse"}, {"display_name", "Ann"}});
  ASSERT_EQ(reg.status, 201) << reg.body;
  EXPECT_TRUE(reg.json.is_object());
  EXPECT_EQ(reg.json["email"], "ann@example.org");

  Reply login =
      Call("POST", "/auth/login", "",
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

// The first registration exists for the last case, which sends the same address in capitals and
// must collide with it. The other cases fail on the body alone and expect 400.
TEST_P(AuthTest, RegistrationRefusals) {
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
    // CallRaw takes the body as text, which is what lets the table hold broken JSON, an array and
    // an empty body.
    Reply r = CallRaw("POST", "/auth/register", "", c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_NE(r.Error().find(c.error), std::string::npos) << r.body;
  }
  // Nothing half-written: the refused addresses can still be registered.
  Register("x@example.org");
}

// Two kinds of refusal are kept apart: a well-formed request with wrong or empty credentials is
// 401, a body that is not JSON or has a member of the wrong type is 400. The test makes seven
// attempts in all, five of them answered 401, which stays below the ten failures that would turn
// the answers into 429.
TEST_P(AuthTest, LoginRefusals) {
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

// The paths use "x" for IDs that do not exist, so a 401 also shows that the token is checked
// before anything is looked up. With 28 calls and three tokens, 84 requests are refused; since all
// must be 401 and not 429, bad tokens do not run into the limit on sign-ins.
TEST_P(AuthTest, EveryOtherCallNeedsAValidToken) {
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
      {"POST", "/auth/logout"},
  };
  for (const auto& [method, path] : calls) {
    SCOPED_TRACE(method + " " + path);
    // The refresh token is genuine and unexpired, but it must not open anything in place of an
    // access token.
    for (const std::string& token : std::vector<std::string>{"", "not-a-token", ann.refresh}) {
      Reply r = CallRaw(method, path, token, "{}");
      EXPECT_EQ(r.status, 401) << r.body;
      EXPECT_FALSE(r.Error().empty());
    }
  }
}

TEST_P(AuthTest, AccessTokenExpiresAndRefreshRotates) {
  TestUser ann = SignUp("ann@example.org");
  ASSERT_EQ(Call("GET", "/me", ann.access).status, 200);

  // Sixteen minutes is past the life of the access token and well within that of the refresh
  // token, so the session can still be renewed.
  Advance(std::chrono::minutes(16));
  Reply expired = Call("GET", "/me", ann.access);
  EXPECT_EQ(expired.status, 401);
  // The text has to say "expired", so that a client can tell this from a token that is unknown.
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
  // This refusal has a side effect that the next two checks rely on: the newer pair, unused for
  // any refresh so far, dies along with the old token.
  EXPECT_EQ(reused.status, 401);
  EXPECT_FALSE(reused.Error().empty());
  EXPECT_EQ(Call("GET", "/me", access2).status, 401);
  EXPECT_EQ(Call("POST", "/auth/refresh", "", Json{{"refresh_token", refresh2}}).status, 401);

  // Other sign-ins are not affected.
  Login(ann);
  // Login has replaced the tokens inside ann, so this is the access token of a new session and not
  // the expired one from above.
  EXPECT_EQ(Call("GET", "/me", ann.access).status, 200);
}

// A string that is no live refresh token, be it empty or an access token, gives 401. A number or a
// missing member is a malformed request and gives 400.
TEST_P(AuthTest, RefreshRefusals) {
  TestUser ann = SignUp("ann@example.org");
  EXPECT_EQ(Call("POST", "/auth/refresh", "", Json{{"refresh_token", ""}}).status, 401);
  EXPECT_EQ(Call("POST", "/auth/refresh", "", Json{{"refresh_token", ann.access}}).status, 401);
  EXPECT_EQ(Call("POST", "/auth/refresh", "", Json{{"refresh_token", 7}}).status, 400);
  EXPECT_EQ(CallRaw("POST", "/auth/refresh", "", "{}").status, 400);

  // 31 days is past the life of the refresh token. It was not used before, so the refusal can only
  // come from its age, and the text must say so.
  Advance(std::chrono::hours(24 * 31));
  Reply r = Call("POST", "/auth/refresh", "", Json{{"refresh_token", ann.refresh}});
  EXPECT_EQ(r.status, 401);
  EXPECT_NE(r.Error().find("expired"), std::string::npos) << r.body;
}

TEST_P(AuthTest, DashboardOriginMayRegisterFromTheBrowser) {
  const base::HttpHeaders from_page = {{"Origin", "http://localhost:18080"},
                                       {"Access-Control-Request-Method", "POST"},
                                       {"Access-Control-Request-Headers", "content-type"}};
  Reply preflight = Call("OPTIONS", "/auth/register", "", std::nullopt, from_page);
  EXPECT_EQ(preflight.status, 204);
  EXPECT_EQ(preflight.Header("Access-Control-Allow-Origin"), "http://localhost:18080");
  EXPECT_NE(preflight.Header("Access-Control-Allow-Methods").find("POST"), std::string::npos);
  EXPECT_NE(preflight.Header("Access-Control-Allow-Headers").find("Content-Type"), std::string::npos);

  Reply post =
      CallRaw("POST", "/auth/register", "", std::string(R"({"email":"page@example.org","password":"longenough"})"),
              {{"Origin", "http://localhost:18080"}});
  EXPECT_EQ(post.status, 201);
  EXPECT_EQ(post.Header("Access-Control-Allow-Origin"), "http://localhost:18080");

  // Any other origin gets no permission, also on login.
  Reply other = Call("OPTIONS", "/auth/register", "", std::nullopt, {{"Origin", "http://evil.example"}});
  EXPECT_EQ(other.Header("Access-Control-Allow-Origin"), "");
  Reply login =
      CallRaw("POST", "/auth/login", "", std::string(R"({"email":"page@example.org","password":"longenough"})"),
              {{"Origin", "http://localhost:18080"}});
  EXPECT_EQ(login.status, 200);
  EXPECT_EQ(login.Header("Access-Control-Allow-Origin"), "");
}

TEST_F(AuthTest, OversizedBodyIs413) {
  // 2 << 20 is 2,097,152, so the address alone is 2 MiB. The JSON is well formed, which leaves the
  // size as the reason for the refusal.
  std::string big = R"({"email":")" + std::string(2 << 20, 'a') + R"("})";
  Reply r = CallRaw("POST", "/auth/register", "", big);
  EXPECT_EQ(r.status, 413);
  EXPECT_FALSE(r.Error().empty());
  // The server is still fine afterwards.
  Register("after@example.org");
}

TEST_F(AuthTest, UnknownPathsAndMethods) {
  TestUser ann = SignUp("ann@example.org");
  // Sent with a valid token, so that a 401 cannot hide the 404.
  Reply missing = Call("GET", "/nothing-here", ann.access);
  EXPECT_EQ(missing.status, 404);
  EXPECT_FALSE(missing.Error().empty());
  Reply wrong = Call("DELETE", "/auth/login", "");
  EXPECT_EQ(wrong.status, 405);
  EXPECT_EQ(wrong.Header("Allow"), "POST");
}

TEST_P(AuthTest, FailedSignInsAreLimitedPerPairAndPerAddress) {
  if (!testing::LoopbackRangeUsable()) GTEST_SKIP() << testing::kNoLoopbackRange;
  const AccountLimits limits;
  TestUser ann = Register("ann@example.org");
  TestUser bob = Register("bob@example.org");
  auto attempt = [&](const std::string& from, const std::string& email, const std::string& password) {
    return PostFrom(from, "/auth/login", Json{{"email", email}, {"password", password}});
  };

  // Ten wrong passwords for Ann, each from an address of its own, close her account to nobody.
  for (int i = 1; i <= 10; i++) {
    EXPECT_EQ(attempt(fmt::format("127.0.1.{}", i), ann.email, "wrong-password").status, 401) << i;
  }
  EXPECT_EQ(attempt("127.0.1.50", ann.email, ann.password).status, 200);

  // Wrong passwords for Ann from one address close Ann's account to that address for the rest of
  // the minute, even to the right password; Bob there and Ann elsewhere go on.
  for (size_t i = 0; i < limits.failures_per_pair; i++) {
    EXPECT_EQ(attempt("127.0.1.60", ann.email, "wrong-password").status, 401) << i;
  }
  Reply blocked = attempt("127.0.1.60", ann.email, ann.password);
  EXPECT_EQ(blocked.status, 429) << blocked.body;
  int wait = RetryAfter(blocked);
  EXPECT_GT(wait, 30) << blocked.body;
  EXPECT_LE(wait, 60) << blocked.body;
  EXPECT_EQ(blocked.Header("Retry-After"), std::to_string(wait));
  EXPECT_EQ(attempt("127.0.1.60", bob.email, bob.password).status, 200);
  EXPECT_EQ(attempt("127.0.1.61", ann.email, ann.password).status, 200);
  // N counts down with the clock.
  Advance(30s);
  wait = RetryAfter(attempt("127.0.1.60", ann.email, ann.password));
  EXPECT_GE(wait, 1);
  EXPECT_LE(wait, 30);

  // Failures from one address, each for another account (unknown ones too): that address is
  // closed for every account, the next address is not.
  for (size_t i = 1; i <= limits.failures_per_address; i++) {
    EXPECT_EQ(attempt("127.0.2.1", fmt::format("nobody{}@example.org", i), "wrong-password").status, 401) << i;
  }
  Reply from_busy = attempt("127.0.2.1", bob.email, bob.password);
  EXPECT_EQ(from_busy.status, 429) << from_busy.body;
  EXPECT_GE(RetryAfter(from_busy), 1) << from_busy.body;
  EXPECT_EQ(attempt("127.0.2.2", bob.email, bob.password).status, 200);

  // Once the window has passed, the right passwords work again from both.
  Advance(61s);
  EXPECT_EQ(attempt("127.0.1.60", ann.email, ann.password).status, 200);
  EXPECT_EQ(attempt("127.0.2.1", bob.email, bob.password).status, 200);
}

// Guessing from many addresses meets the account's ceiling, which closes the account for the hour
// to new addresses only: where its owner signed in before, the right password still works.
TEST_P(AuthTest, AccountCeilingSparesTheAddressesItSignedInFrom) {
  if (!testing::LoopbackRangeUsable()) GTEST_SKIP() << testing::kNoLoopbackRange;
  const AccountLimits limits;
  TestUser ann = Register("ann@example.org");
  ASSERT_EQ(PostFrom("127.0.3.200", "/auth/login", Json{{"email", ann.email}, {"password", ann.password}}).status, 200);
  for (size_t i = 0; i < limits.failures_per_account; i++) {
    std::string from = fmt::format("127.0.3.{}", 1 + i / limits.failures_per_pair);
    ASSERT_EQ(PostFrom(from, "/auth/login", Json{{"email", ann.email}, {"password", "wrong-password"}}).status, 401)
        << i;
  }
  Reply stranger = PostFrom("127.0.4.1", "/auth/login", Json{{"email", ann.email}, {"password", ann.password}});
  EXPECT_EQ(stranger.status, 429) << stranger.body;
  EXPECT_GT(RetryAfter(stranger), 3000) << stranger.body;
  EXPECT_EQ(PostFrom("127.0.3.200", "/auth/login", Json{{"email", ann.email}, {"password", ann.password}}).status, 200);
  Advance(limits.account_window + 1s);
  EXPECT_EQ(PostFrom("127.0.4.1", "/auth/login", Json{{"email", ann.email}, {"password", ann.password}}).status, 200);
}

// Registrations are counted per address whatever their outcome: a few a minute, more an hour.
TEST_P(AuthTest, RegistrationsAreLimitedPerAddress) {
  if (!testing::LoopbackRangeUsable()) GTEST_SKIP() << testing::kNoLoopbackRange;
  const AccountLimits limits;
  int n = 0;
  auto reg = [&](const std::string& from) {
    return PostFrom(from, "/auth/register",
                    Json{{"email", fmt::format("new{}@example.org", n++)}, {"password", "longenough"}});
  };
  for (size_t hour = 0; hour < limits.registrations_per_hour; hour += limits.registrations_per_minute) {
    for (size_t i = 0; i < limits.registrations_per_minute; i++) EXPECT_EQ(reg("127.0.5.1").status, 201);
    Reply refused = reg("127.0.5.1");
    EXPECT_EQ(refused.status, 429) << refused.body;
    EXPECT_NE(refused.Error().find("too many registrations"), std::string::npos) << refused.body;
    EXPECT_FALSE(refused.Header("Retry-After").empty());
    EXPECT_EQ(reg("127.0.5.2").status, 201);  // another address is not held up
    Advance(61s);
  }
  // The hour's share is spent: the next minute brings nothing, the next hour does.
  Reply hourly = reg("127.0.5.1");
  EXPECT_EQ(hourly.status, 429) << hourly.body;
  EXPECT_GT(std::stoi(hourly.Header("Retry-After")), 60);
  Advance(1h);
  EXPECT_EQ(reg("127.0.5.1").status, 201);
}

// With the production hashing cost: the hashes of a burst run on their own threads, so the burst
// is counted exactly and heartbeats keep being answered while it runs.
class SignInBurstTest : public AuthTest {
 protected:
  void Configure(ServerOptions& o) override { o.password_cost = PasswordCost::Interactive(); }
};

TEST_F(SignInBurstTest, BurstIsCountedExactlyWhileHeartbeatsAreAnswered) {
  if (!testing::LoopbackRangeUsable()) GTEST_SKIP() << testing::kNoLoopbackRange;
  TestUser ann = SignUp("ann@example.org");
  std::string device = AddDevice(ann, "ANN-MAC-1");

  std::atomic<bool> burst_over{false};
  std::atomic<int> beats_during_burst{0};
  std::vector<int> beat_statuses;
  std::vector<double> beat_ms;
  std::thread beats([&] {
    base::HttpClient http(base::HttpClient::Options{
        .timeout = std::chrono::seconds(30), .proxy_from_environment = false, .follow_redirects = false});
    base::HttpRequest req;
    req.method = "PUT";
    req.url = Url("/heartbeat/" + device);
    req.headers.Add("Authorization", "Bearer " + ann.access);
    // At least a few beats, and all of the burst.
    while (!burst_over || beat_statuses.size() < 5) {
      auto t0 = std::chrono::steady_clock::now();
      auto res = http.Do(*base::Context::Background(), req);
      beat_ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
      beat_statuses.push_back(res.ok() ? res->status : 0);
      if (!burst_over) beats_during_burst++;
    }
  });

  constexpr int kAttempts = 24;
  std::vector<int> statuses(kAttempts);
  std::vector<std::thread> burst;
  for (int i = 0; i < kAttempts; i++) {
    burst.emplace_back([&, i] {
      statuses[static_cast<size_t>(i)] =
          PostFrom("127.0.3.1", "/auth/login", Json{{"email", ann.email}, {"password", "wrong-password"}}).status;
    });
  }
  for (auto& t : burst) t.join();
  burst_over = true;
  beats.join();

  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 401), 10);
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 429), kAttempts - 10);
  EXPECT_GT(beats_during_burst.load(), 0);
  EXPECT_EQ(std::count(beat_statuses.begin(), beat_statuses.end(), 204), static_cast<long>(beat_statuses.size()));
  std::vector<double> sorted = beat_ms;
  std::sort(sorted.begin(), sorted.end());
  std::printf("heartbeats during a burst of %d sign-ins: %d answered, median %.2f ms, max %.2f ms\n", kAttempts,
              beats_during_burst.load(), sorted[sorted.size() / 2], sorted.back());

  Advance(61s);
  EXPECT_EQ(PostFrom("127.0.3.1", "/auth/login", Json{{"email", ann.email}, {"password", ann.password}}).status, 200);
}

// Behind a trusted proxy, the address it names in X-Forwarded-For is the one counted; anyone
// else's header is ignored.
class TrustedProxyTest : public AuthTest {
 protected:
  void Configure(ServerOptions& o) override { o.trusted_proxies = {"127.0.9.1"}; }
};

TEST_F(TrustedProxyTest, ForwardedClientIsCountedNotTheProxy) {
  if (!testing::LoopbackRangeUsable()) GTEST_SKIP() << testing::kNoLoopbackRange;
  const size_t allowed = AccountLimits{}.registrations_per_minute;
  int n = 0;
  auto reg = [&](const std::string& from, const std::string& client) {
    return PostFrom(from, "/auth/register",
                    Json{{"email", fmt::format("p{}@example.org", n++)}, {"password", "longenough"}},
                    "X-Forwarded-For: " + client + "\r\n")
        .status;
  };
  for (size_t i = 0; i < allowed; i++) EXPECT_EQ(reg("127.0.9.1", "198.51.100.1"), 201);
  EXPECT_EQ(reg("127.0.9.1", "198.51.100.1"), 429);
  EXPECT_EQ(reg("127.0.9.1", "198.51.100.2"), 201);
  // An untrusted peer is counted as itself, whatever it claims.
  for (size_t i = 0; i < allowed; i++) EXPECT_EQ(reg("127.0.9.2", fmt::format("198.51.100.{}", 10 + i)), 201);
  EXPECT_EQ(reg("127.0.9.2", "198.51.100.99"), 429);
}

// Registration floods with the production hashing cost, while the owner of an existing account
// signs in again and again from elsewhere: every sign-in must be answered, and with a token.
class RegistrationFloodTest : public AuthTest {
 protected:
  void Configure(ServerOptions& o) override { o.password_cost = PasswordCost::Interactive(); }

  struct Outcome {
    std::map<int, int> registrations;  // by status
    std::map<int, int> sign_ins;       // by status
    std::vector<double> sign_in_ms;
  };

  // For `duration`, `threads` threads send registrations of new accounts one after another, the
  // k-th of thread t from source(t, k); sign-ins go on until the last registration is answered
  // (and at least three).
  Outcome Flood(int threads, std::chrono::milliseconds duration, const std::function<std::string(int, int)>& source) {
    TestUser ann = Register("ann@example.org");
    Outcome out;
    base::Mutex mu;
    std::atomic<bool> over{false};
    std::thread signer([&] {
      for (int n = 0; !over || n < 3; n++) {
        auto t0 = std::chrono::steady_clock::now();
        Reply r = PostFrom("127.0.0.1", "/auth/login", Json{{"email", ann.email}, {"password", ann.password}});
        double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        base::MutexLock lock(mu);
        out.sign_ins[r.status]++;
        out.sign_in_ms.push_back(ms);
      }
    });
    std::vector<std::thread> flood;
    auto end = std::chrono::steady_clock::now() + duration;
    for (int t = 0; t < threads; t++) {
      flood.emplace_back([&, t] {
        for (int k = 0; std::chrono::steady_clock::now() < end; k++) {
          Reply r = PostFrom(source(t, k), "/auth/register",
                             Json{{"email", fmt::format("flood-{}-{}@example.org", t, k)}, {"password", "longenough"}});
          base::MutexLock lock(mu);
          out.registrations[r.status]++;
        }
      });
    }
    for (auto& t : flood) t.join();
    over = true;
    signer.join();
    std::sort(out.sign_in_ms.begin(), out.sign_in_ms.end());
    std::string regs;
    for (const auto& [status, count] : out.registrations) regs += fmt::format(" {}x{}", count, status);
    int answered = out.sign_ins.count(200) != 0 ? out.sign_ins[200] : 0;
    std::printf("registrations:%s; sign-ins meanwhile: %d of %zu answered 200, median %.0f ms, max %.0f ms\n",
                regs.c_str(), answered, out.sign_in_ms.size(), out.sign_in_ms[out.sign_in_ms.size() / 2],
                out.sign_in_ms.back());
    return out;
  }
};

TEST_F(RegistrationFloodTest, FloodFromOneAddressGetsAFewAccountsAndSignInsGoOn) {
  if (!testing::LoopbackRangeUsable()) GTEST_SKIP() << testing::kNoLoopbackRange;
  Outcome out = Flood(100, 3s, [](int, int) { return std::string("127.0.6.1"); });
  EXPECT_EQ(out.registrations[201], static_cast<int>(AccountLimits{}.registrations_per_minute));
  EXPECT_EQ(out.registrations.size(), 2u) << "only 201 and 429";
  EXPECT_GT(out.registrations[429], 0);
  EXPECT_EQ(out.sign_ins[200], static_cast<int>(out.sign_in_ms.size()));  // every one
  EXPECT_GE(out.sign_ins[200], 3);
}

// Each address within its limits, together far beyond the registrations' hashing: they are
// refused with 503, and the sign-ins' share stays theirs.
TEST_F(RegistrationFloodTest, FloodFromManyAddressesCannotTakeTheSignInsHashing) {
  if (!testing::LoopbackRangeUsable()) GTEST_SKIP() << testing::kNoLoopbackRange;
  const int each = static_cast<int>(AccountLimits{}.registrations_per_minute);
  Outcome out = Flood(100, 3s, [&](int t, int k) {
    int n = k / each;  // a fresh address for every few
    return fmt::format("127.{}.{}.{}", 10 + t, n / 250, 1 + n % 250);
  });
  EXPECT_GT(out.registrations[201], 0);
  EXPECT_GT(out.registrations[503], 0);  // the flood did exceed what registrations may take
  EXPECT_EQ(out.registrations.size(), 2u) << "only 201 and 503";
  EXPECT_EQ(out.sign_ins[200], static_cast<int>(out.sign_in_ms.size()));  // every one
  EXPECT_GE(out.sign_ins[200], 3);
}

TEST_P(AuthTest, LogoutEndsTheSessionsTokens) {
  TestUser ann = SignUp("ann@example.org");
  TestUser laptop = ann;
  Login(laptop);  // another sign-in of Ann's
  TestUser phone = ann;
  Login(phone);

  EXPECT_EQ(CallRaw("POST", "/auth/logout", ann.access, "[]").status, 400);
  Reply out = Call("POST", "/auth/logout", ann.access, Json{{"refresh_token", ann.refresh}});
  EXPECT_EQ(out.status, 204) << out.body;
  EXPECT_EQ(Call("GET", "/me", ann.access).status, 401);
  Reply refresh = Call("POST", "/auth/refresh", "", Json{{"refresh_token", ann.refresh}});
  EXPECT_EQ(refresh.status, 401);
  EXPECT_EQ(refresh.Error(), "invalid refresh token");
  EXPECT_EQ(Call("POST", "/auth/logout", ann.access).status, 401);
  // The other sign-ins go on.
  EXPECT_EQ(Call("GET", "/me", laptop.access).status, 200);

  // A refresh token of another of the user's sign-ins in the body ends that one too, also after
  // it has been rotated.
  Reply rotated = Call("POST", "/auth/refresh", "", Json{{"refresh_token", phone.refresh}});
  ASSERT_EQ(rotated.status, 200);
  std::string phone_access = base::StringOr(rotated.json, "access_token");
  std::string phone_refresh = base::StringOr(rotated.json, "refresh_token");
  EXPECT_EQ(Call("POST", "/auth/logout", laptop.access, Json{{"refresh_token", phone_refresh}}).status, 204);
  EXPECT_EQ(Call("GET", "/me", laptop.access).status, 401);
  EXPECT_EQ(Call("GET", "/me", phone_access).status, 401);
  EXPECT_EQ(Call("POST", "/auth/refresh", "", Json{{"refresh_token", phone_refresh}}).status, 401);

  // Another user's refresh token in the body is left alone.
  TestUser bob = SignUp("bob@example.org");
  Login(ann);
  EXPECT_EQ(Call("POST", "/auth/logout", ann.access, Json{{"refresh_token", bob.refresh}}).status, 204);
  EXPECT_EQ(Call("GET", "/me", bob.access).status, 200);
  Reply bobs = Call("POST", "/auth/refresh", "", Json{{"refresh_token", bob.refresh}});
  ASSERT_EQ(bobs.status, 200);
  // Without a body, the access token's own sign-in ends.
  std::string bob_access = base::StringOr(bobs.json, "access_token");
  EXPECT_EQ(Call("POST", "/auth/logout", bob_access).status, 204);
  EXPECT_EQ(Call("GET", "/me", bob_access).status, 401);
  EXPECT_EQ(
      Call("POST", "/auth/refresh", "", Json{{"refresh_token", base::StringOr(bobs.json, "refresh_token")}}).status,
      401);
}

// Runs each TEST_P case above once per store. SignInBurstTest has just a TEST_F and needs no line
// of its own.
INSTANTIATE_TEST_SUITE_P(Stores, AuthTest, BothStores(), StoreName);

}  // namespace
}  // namespace tavrin::server
