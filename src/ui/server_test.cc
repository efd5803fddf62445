// The dashboard server itself: routing, the page fallback, answer forms, the log buffer, the
// local-only checks, body limits, time limits, concurrency and shutdown.
#include "ui/server.h"
#include "testing/build_paths.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <future>
#include <map>
#include <regex>
#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testing/eventually.h"
#include "testing/gate.h"
#include "testing/log_capture.h"
#include "testing/other_user.h"
#include "testing/temp_dir.h"
#include "ui/embedded.h"
#include "ui/test_util.h"

namespace tavrin::ui {
namespace {

using tavrin::testing::Gate;
using testing::Eventually;

// Runs a real server on a loopback port and checks it from the outside, with requests over TCP,
// while a scripted provider stands in for the application behind it. Assertions look at two sides:
// the bytes the client got back, and the calls the provider recorded, which show whether a refused
// request had any effect. Tests built on the fixture share its started server; those that need
// their own limits, a log capture before the start or a shutdown build their own. Where timing
// matters, a hook in the provider reports that a handler was entered and then holds it, so
// requests overlap by arrangement and not by luck.
std::string Embedded(const char* name) {
  const EmbeddedFile* f = FindEmbeddedFile(name);
  // A name that was not embedded gives a visible marker rather than an empty string, so the
  // comparison with the file on disk fails with a readable message.
  return f != nullptr ? std::string(f->data) : std::string("<missing>");
}

// The order of the members matters: run_ holds a pointer to provider_, so provider_ is declared
// first, and is therefore built before the server and destroyed after it.
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override { run_.Start(); }
  ScriptedProvider provider_;
  Running run_{&provider_};
};

TEST_F(ServerTest, EmbeddedFilesAreTheStaticFolder) {
  for (const char* name : {"index.html", "logs.html", "favicon.ico"}) {
    std::string on_disk = testing::ReadFile(std::string(testing::kSourceDir) + "/src/ui/static/" + name);
    ASSERT_FALSE(on_disk.empty()) << name;
    EXPECT_EQ(Embedded(name), on_disk) << name;
  }
  EXPECT_EQ(Embedded("favicon.ico").substr(0, 4), std::string("\0\0\1\0", 4));  // an ICO header
  EXPECT_THAT(Embedded("index.html"), HasSubstr("<title>Tavrin</title>"));
}

TEST_F(ServerTest, PageAndStaticFiles) {
  struct Case {
    std::string target;
    int status;
    std::string type;
    std::string body;  // expected body, exactly
  };
  const std::string index = Embedded("index.html");
  const Case cases[] = {
      {"/", 200, "text/html; charset=utf-8", index},
      {"/logs.html", 200, "text/html; charset=utf-8", Embedded("logs.html")},
      {"/favicon.ico", 200, "image/x-icon", Embedded("favicon.ico")},
      {"/main.js", 200, "text/javascript; charset=utf-8", Embedded("main.js")},
      {"/app.css", 200, "text/css; charset=utf-8", Embedded("app.css")},
      // Nothing behind it: the page, with 200.
      {"/folders", 200, "text/html; charset=utf-8", index},
      {"/some/deep/path", 200, "text/html; charset=utf-8", index},
      {"/nothing/", 200, "text/html; charset=utf-8", index},
      // Under /ui/ but claimed by no pattern: the page too.
      {"/ui/no-such-endpoint", 200, "text/html; charset=utf-8", index},
      {"/ui", 200, "text/html; charset=utf-8", index},
  };
  for (const auto& c : cases) {
    Response r = Get(run_.port, c.target);
    ASSERT_EQ(r.error, "") << c.target;
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(r.Header("Content-Type"), c.type) << c.target;
    EXPECT_EQ(r.body, c.body) << c.target;
    EXPECT_EQ(r.Header("X-Frame-Options"), "DENY") << c.target;
  }
}

// A page's style sheet or module that is not embedded gets the page itself as its answer, which
// the browser refuses, so every file the pages and modules name must be there, with its own type.
TEST_F(ServerTest, FilesThePagesNameAreServedWithTheirTypes) {
  const std::regex html_ref(R"re((?:src|href)="/([^"/]+)")re");
  const std::regex import_ref(R"re(\bfrom '\./([^'/]+)')re");
  std::set<std::string> named;
  for (std::size_t i = 0; i < kEmbeddedFileCount; i++) {
    const std::string name(kEmbeddedFiles[i].name);
    const std::string text(kEmbeddedFiles[i].data);
    const bool html = name.ends_with(".html");
    if (!html && !name.ends_with(".js")) continue;
    for (std::sregex_iterator it(text.begin(), text.end(), html ? html_ref : import_ref), end; it != end; ++it) {
      named.insert((*it)[1]);
    }
  }
  for (const char* expected : {"app.css", "main.js", "frame.js", "logs.css", "logs.js", "favicon.ico"}) {
    EXPECT_TRUE(named.contains(expected)) << expected;
  }
  const std::map<std::string, std::string> types = {{".js", "text/javascript; charset=utf-8"},
                                                    {".css", "text/css; charset=utf-8"},
                                                    {".ico", "image/x-icon"},
                                                    {".html", "text/html; charset=utf-8"}};
  for (const std::string& name : named) {
    ASSERT_NE(FindEmbeddedFile(name), nullptr) << name;
    Response r = Get(run_.port, "/" + name);
    EXPECT_EQ(r.status, 200) << name;
    EXPECT_EQ(r.Header("Content-Type"), types.at(name.substr(name.rfind('.')))) << name;
    EXPECT_EQ(r.body, Embedded(name.c_str())) << name;
  }
}

TEST_F(ServerTest, Redirects) {
  struct Case {
    std::string target;
    std::string location;
  };
  // The first locations are relative to the path asked for: "./" seen from /index.html is the
  // root, and "../logs.html" seen from /logs.html/ is /logs.html. In the cleaned paths, an escaped
  // ".." counts as a step up, so /a/%2E%2E/b loses its "a", and a trailing slash is kept, as in
  // /ui/folders/y/.
  const Case cases[] = {
      {"/index.html", "./"},
      {"/index.html?x=1", "./?x=1"},
      {"/logs.html/", "../logs.html"},
      // A subtree's root without its slash.
      {"/ui/syncthing", "/ui/syncthing/"},
      {"/ui/syncthing?folder=a%20b", "/ui/syncthing/?folder=a%20b"},
      {"/ui/device-command", "/ui/device-command/"},
      // Unclean paths go to their clean form, query kept.
      {"/ui/../ui/status", "/ui/status"},
      {"//ui//logs", "/ui/logs"},
      {"/ui/./logs?a=b", "/ui/logs?a=b"},
      {"/ui/folders/x/../y/", "/ui/folders/y/"},
      {"/a/%2E%2E/b", "/b"},
      // Escapes survive into the Location, and a line break cannot start a header.
      {"/x%20y/../z%0D%0ASet-Cookie:%20a=b", "/z%0D%0ASet-Cookie:%20a=b"},
  };
  for (const auto& c : cases) {
    Response r = Get(run_.port, c.target);
    EXPECT_EQ(r.status, 301) << c.target;
    EXPECT_EQ(r.Header("Location"), c.location) << c.target;
    EXPECT_FALSE(r.HasHeader("Set-Cookie")) << c.target;
  }
  // The mux's redirect carries a short note for GET.
  Response r = Get(run_.port, "/ui/syncthing");
  EXPECT_EQ(r.Header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(r.body, "<a href=\"/ui/syncthing/\">Moved Permanently</a>.\n\n");
}

TEST_F(ServerTest, ExactPatternBeatsSubtreeAndLongestWins) {
  // "/ui/files" is exact, "/ui/files/upload" exact inside the "/ui/files/" subtree.
  EXPECT_EQ(Get(run_.port, "/ui/files").status, 200);
  EXPECT_EQ(Send(run_.port, "POST", "/ui/files/upload", "x").body, "Choose a folder to upload into\n");
  // A share link is made by POST alone.
  Response share = Get(run_.port, "/ui/files/abc/share");
  EXPECT_EQ(share.status, 405);
  EXPECT_EQ(share.body, "method not allowed\n");
  EXPECT_EQ(share.Header("Allow"), "POST");
  EXPECT_EQ(share.Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(share.Header("X-Content-Type-Options"), "nosniff");
}

TEST_F(ServerTest, LogBufferKeepsTheNewest500Lines) {
  Response empty = Get(run_.port, "/ui/logs");
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.Header("Content-Type"), "application/json");
  // An empty buffer must give an empty array, not null, so that a reader can loop over it without
  // a check.
  EXPECT_EQ(empty.body, "{\"lines\":[]}\n");

  for (int i = 1; i <= 501; i++) run_.server->AppendLog("line " + std::to_string(i) + " <&>");
  Response full = Get(run_.port, "/ui/logs");
  auto lines = nlohmann::json::parse(full.body)["lines"];
  ASSERT_EQ(lines.size(), 500u);
  EXPECT_EQ(lines.front(), "line 2 <&>");
  EXPECT_EQ(lines.back(), "line 501 <&>");
  EXPECT_THAT(full.body, HasSubstr("\"line 2 \\u003c\\u0026\\u003e\""));
  EXPECT_EQ(Get(run_.port, "/ui/logs").body, full.body);
  // A new line shows at the next read, however recently the answer was built.
  run_.server->AppendLog("line 502");
  auto next = nlohmann::json::parse(Get(run_.port, "/ui/logs").body)["lines"];
  ASSERT_EQ(next.size(), 500u);
  EXPECT_EQ(next.front(), "line 3 <&>");
  EXPECT_EQ(next.back(), "line 502");
  // Any method reads it.
  EXPECT_EQ(Send(run_.port, "DELETE", "/ui/logs", "").status, 200);
}

TEST_F(ServerTest, LargeAnswersAreStreamedWhole) {
  // 500 lines of 400 characters plus their numbers come to 201,390 characters before any JSON
  // punctuation, enough to make the server answer in chunks.
  std::string long_line(400, 'x');
  for (int i = 0; i < 500; i++) run_.server->AppendLog(std::to_string(i) + long_line);
  Response r = Get(run_.port, "/ui/logs");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Transfer-Encoding"), "chunked");
  auto lines = nlohmann::json::parse(r.body)["lines"];
  ASSERT_EQ(lines.size(), 500u);
  EXPECT_EQ(lines[499], "499" + long_line);
}

TEST_F(ServerTest, HeadHasNoBody) {
  Response r = Do(run_.port, Req{"HEAD", "/", {}, std::nullopt, {}, {}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Content-Length"), std::to_string(Embedded("index.html").size()));
  EXPECT_EQ(r.body, "");
}

TEST_F(ServerTest, KeepAliveServesSeveralRequestsOnOneConnection) {
  Conn c(run_.port);
  ASSERT_TRUE(c.connected);
  std::string host = "Host: 127.0.0.1:" + std::to_string(run_.port) + "\r\n";
  c.Send("GET /ui/auth HTTP/1.1\r\n" + host + "\r\n");
  // The connection stays open after this answer, so the read has to stop at the end of the JSON
  // and not wait for a close.
  EXPECT_THAT(c.ReadUntil("}\n"), HasSubstr("{\"logged_in\":false}\n"));
  // The second request asks for the close, which is what lets the next read run to the end of the
  // stream.
  c.Send("GET /ui/auth HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n");
  bool closed = false;
  EXPECT_THAT(c.ReadToClose(&closed), HasSubstr("{\"logged_in\":false}\n"));
  EXPECT_TRUE(closed);
}

TEST_F(ServerTest, HostCheck) {
  const std::string p = std::to_string(run_.port);
  struct Case {
    std::string host;
    bool allowed;
  };
  const Case cases[] = {
      {"127.0.0.1:" + p, true},
      {"localhost:" + p, true},
      {"LocalHost:" + p, true},
      {"[::1]:" + p, true},
      {"evil.example:" + p, false},
      {"localhost", false},
      {"127.0.0.1", false},
      {"localhost:1", false},
      {"127.0.0.1:" + p + ".evil.example", false},
      {"evil.localhost:" + p, false},
      {"", false},  // no Host at all
  };
  for (const auto& c : cases) {
    for (const auto& [method, target] : {std::pair{"GET", "/"}, {"GET", "/ui/status"}, {"POST", "/ui/logout"}}) {
      Response r = Do(run_.port, Req{method, target, {}, std::nullopt, c.host, {}});
      if (c.allowed) {
        EXPECT_NE(r.status, 403) << c.host << " " << target;
      } else {
        EXPECT_EQ(r.status, 403) << c.host << " " << target;
        EXPECT_EQ(r.body, "Host check error\n") << c.host << " " << target;
        EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=utf-8");
      }
    }
  }
  // Only the allowed names logged out; a refused request changed nothing.
  auto calls = provider_.Calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "Logout"), 4);
}

// Another user's process sends no Origin and would pass every request check: its connection is
// refused before anything is read.
TEST_F(ServerTest, OnlyItsOwnUsersConnectionsAreServed) {
  testing::LogCapture log;
  const std::string request = "POST /ui/logout HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(run_.port) + "\r\n" +
                              testutil::TokenLine(run_.port) + "Connection: close\r\n\r\n";
  struct Case {
    const char* name;
    uid_t client;
    bool served;
  };
  const Case cases[] = {
      {"another user", testing::kNobody, false},
      {"own user", ::geteuid(), true},
      {"another user again", testing::kNobody, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Conn conn(run_.port, c.client);
    ASSERT_TRUE(conn.connected);
    conn.Send(request);
    std::string answer = conn.ReadToClose();
    if (c.served) {
      EXPECT_THAT(answer, StartsWith("HTTP/1.1 204 "));
    } else {
      EXPECT_THAT(answer, StartsWith("HTTP/1.1 403 Forbidden\r\n"));
      EXPECT_THAT(answer, EndsWith("\r\n\r\nForbidden\n"));
    }
  }
  // Only the own user's request reached a handler; the refusals made one log line in the minute.
  auto calls = provider_.Calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "Logout"), 1);
  EXPECT_EQ(log.Count("[ui] refused a connection from another user (uid 65534)"), 1);
}

TEST_F(ServerTest, OriginCheckOnEndpoints) {
  const std::string p = std::to_string(run_.port);
  const std::string self = "http://127.0.0.1:" + p;
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> headers;
    bool allowed;
  };
  const Case cases[] = {
      {"command-line client: neither header", {}, true},
      {"page fetch", {{"Origin", self}, {"Sec-Fetch-Site", "same-origin"}, {"Content-Type", "application/json"}}, true},
      {"typed into the address bar", {{"Sec-Fetch-Site", "none"}}, true},
      {"other site", {{"Origin", "https://evil.example"}, {"Sec-Fetch-Site", "cross-site"}}, false},
      {"other site, origin only", {{"Origin", "https://evil.example"}}, false},
      {"cross-site without origin", {{"Sec-Fetch-Site", "cross-site"}}, false},
      {"same-site", {{"Sec-Fetch-Site", "same-site"}}, false},
      {"other name of this computer", {{"Origin", "http://localhost:" + p}}, false},
      {"origin with our origin as prefix", {{"Origin", self + ".evil.example"}}, false},
      {"origin with a path", {{"Origin", self + "/"}}, false},
      {"https origin", {{"Origin", "https://127.0.0.1:" + p}}, false},
      {"opaque origin", {{"Origin", "null"}}, false},
      {"same origin but cross-site fetch", {{"Origin", self}, {"Sec-Fetch-Site", "cross-site"}}, false},
  };
  // A read and a change; the change carries the right token, which makes up for no origin.
  const std::pair<const char*, const char*> requests[] = {{"GET", "/ui/auth"}, {"POST", "/ui/logout"}};
  for (const auto& c : cases) {
    for (const auto& [method, target] : requests) {
      Response r = Do(run_.port, Req{method, target, c.headers, std::string(), {}, {}});
      if (c.allowed) {
        EXPECT_EQ(r.status, std::string(method) == "GET" ? 200 : 204) << c.name << " " << method;
      } else {
        EXPECT_EQ(r.status, 403) << c.name << " " << method;
        EXPECT_EQ(r.body, "Origin check error\n") << c.name;
      }
    }
  }
  // Each allowed change logged out once; no refused one did.
  int logouts = 0;
  for (const auto& call : provider_.Calls()) logouts += call == "Logout";
  EXPECT_EQ(logouts, 3);

  // The page itself may be opened from anywhere (a link, a bookmark).
  Response nav = Do(run_.port, Req{"GET", "/", {{"Sec-Fetch-Site", "cross-site"}}, std::nullopt, {}, {}});
  EXPECT_EQ(nav.status, 200);
  // The origin compares with the name the request was sent to.
  Response local = Do(
      run_.port, Req{"POST", "/ui/logout", {{"Origin", "http://localhost:" + p}}, std::string(), "localhost:" + p, {}});
  EXPECT_EQ(local.status, 204);
}

TEST_F(ServerTest, RequestBodiesAreBounded) {
  std::string big((1 << 20) + 1, 'a');
  Response r = Send(run_.port, "POST", "/ui/contacts", big);
  EXPECT_EQ(r.status, 413);
  EXPECT_THAT(provider_.Calls(), ::testing::IsEmpty());

  // Refused from the announced length alone, before any of the body is sent.
  Conn c(run_.port);
  c.Send("POST /ui/contacts HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(run_.port) + "\r\n" +
         testutil::TokenLine(run_.port) + "Content-Length: 5000000\r\n\r\n");
  EXPECT_THAT(c.ReadUntil("\r\n"), StartsWith("HTTP/1.1 413"));

  // A chunked body that grows past the bound.
  std::string chunk(512 * 1024, 'b');
  std::string chunked;
  for (int i = 0; i < 3; i++) chunked += fmt::format("{:x}\r\n{}\r\n", chunk.size(), chunk);
  chunked += "0\r\n\r\n";
  Response r2 =
      testutil::RawExchange(run_.port, "POST /ui/settings HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(run_.port) +
                                           "\r\n" + testutil::TokenLine(run_.port) +
                                           "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n" + chunked);
  EXPECT_EQ(r2.status, 413);

  // Exactly at the bound is fine.
  std::string at_bound = "{\"email\":\"" + std::string((1 << 20) - 12, 'c') + "\"}";
  ASSERT_EQ(at_bound.size(), 1u << 20);
  EXPECT_EQ(Send(run_.port, "POST", "/ui/contacts", at_bound).status, 201);

  // Uploads are streamed to disk instead: upload_test.cc sends one past the bound.
}

TEST_F(ServerTest, ExpectContinueGetsItsGoAhead) {
  Conn c(run_.port);
  std::string body = "{\"email\":\"e@x\"}";
  c.Send("POST /ui/contacts HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(run_.port) + "\r\n" +
         testutil::TokenLine(run_.port) + "Expect: 100-continue\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n");
  EXPECT_THAT(c.ReadUntil("\r\n\r\n"), StartsWith("HTTP/1.1 100 Continue"));
  c.Send(body);
  EXPECT_THAT(c.ReadUntil("\r\n\r\n"), StartsWith("HTTP/1.1 201"));
}

TEST_F(ServerTest, MalformedRequestsGet400) {
  EXPECT_EQ(testutil::RawExchange(run_.port, "NONSENSE\r\n\r\n").status, 400);
  EXPECT_EQ(Do(run_.port, Req{"GET", "/bad%zzescape", {}, std::nullopt, {}, {}}).status, 400);
}

TEST_F(ServerTest, ASlowHandlerHoldsUpNoOtherRequest) {
  Gate release;
  std::atomic<bool> entered{false};
  provider_.devices_hook = [&] {
    entered = true;
    release.Wait();
  };
  auto slow = std::async(std::launch::async, [&] { return Get(run_.port, "/ui/devices"); });
  ASSERT_TRUE(Eventually([&] { return entered.load(); }, 15s));

  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 20; i++) ASSERT_EQ(Get(run_.port, "/ui/logs").status, 200);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(slow.wait_for(0s), std::future_status::timeout);

  {
    base::MutexLock lock(provider_.mu);
    provider_.devices_hook = nullptr;
  }
  release.Open();
  EXPECT_EQ(slow.get().status, 200);
}

TEST_F(ServerTest, ClientGoingAwayCancelsTheRequest) {
  std::promise<bool> cancelled;
  std::atomic<bool> entered{false};
  provider_.add_contact_hook = [&](const base::ContextPtr& ctx) {
    entered = true;
    cancelled.set_value(ctx->WaitUntil(std::chrono::steady_clock::now() + 20s));
  };
  {
    Conn c(run_.port);
    c.Send("POST /ui/contacts HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(run_.port) + "\r\n" +
           testutil::TokenLine(run_.port) + "Content-Length: 2\r\n\r\n{}");
    ASSERT_TRUE(Eventually([&] { return entered.load(); }, 15s));
  }  // the client hangs up
  auto f = cancelled.get_future();
  ASSERT_EQ(f.wait_for(15s), std::future_status::ready);
  EXPECT_TRUE(f.get());
}

TEST(ServerStart, SecondServerOnTheSamePortFails) {
  ScriptedProvider provider;
  Running first(&provider);
  first.Start();
  auto ctx = base::WithCancel(base::Context::Background());
  // The port is taken from the first server, which is still listening, so the bind has to fail.
  Server second(first.port, &provider);
  auto st = second.Start(ctx);
  // The failure has to come back from Start itself, with the address and the system's reason in
  // the message, so that the user can see what is in the way.
  ASSERT_FALSE(st.ok());
  EXPECT_THAT(st.error().message(), StartsWith("ui server: listen tcp 127.0.0.1:" + std::to_string(first.port)));
  EXPECT_THAT(st.error().message(), HasSubstr("address already in use"));
  ctx->Cancel();
}

// Another program's listener takes the port when it listens on 127.0.0.1 or on every address
// (127.0.0.1 included): the dashboard reports the port as in use either way, on BSD rules (macOS)
// as on Linux. One on another address leaves the port to the dashboard.
TEST(ServerStart, APortAnotherProgramListensOnIsInUse) {
  struct Case {
    const char* other_address;
    bool taken;
  };
  for (const Case& c : {Case{"0.0.0.0", true}, Case{"127.0.0.1", true}, Case{"127.0.0.2", false}}) {
    SCOPED_TRACE(c.other_address);
    // As most programs do: with SO_REUSEADDR.
    int other = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(other, 0);
    int one = 1;
    ASSERT_EQ(::setsockopt(other, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one), 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    ASSERT_EQ(::inet_pton(AF_INET, c.other_address, &sa.sin_addr), 1);
    socklen_t len = sizeof sa;
    if (::bind(other, reinterpret_cast<sockaddr*>(&sa), len) != 0 && errno == EADDRNOTAVAIL) {
      ::close(other);  // macOS puts only 127.0.0.1 on its loopback interface
      continue;
    }
    ASSERT_EQ(::listen(other, 8), 0);
    ASSERT_EQ(::getsockname(other, reinterpret_cast<sockaddr*>(&sa), &len), 0);
    const int port = ntohs(sa.sin_port);

    ScriptedProvider provider;
    Server dashboard(port, &provider);
    auto ctx = base::WithCancel(base::Context::Background());
    if (c.taken) ctx->Cancel();  // one attempt, without the wait for a previous run to let go
    auto st = dashboard.Start(ctx);
    ::close(other);
    if (!c.taken) {
      ASSERT_TRUE(st.ok()) << st.error().message();
      EXPECT_EQ(dashboard.port(), port);
      ctx->Cancel();
      dashboard.Wait();
      continue;
    }
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message(),
              "ui server: listen tcp 127.0.0.1:" + std::to_string(port) + ": bind: address already in use");

    // Once the other program has let go, the port is the dashboard's.
    Server next(port, &provider);
    auto run = base::WithCancel(base::Context::Background());
    auto started = next.Start(run);
    ASSERT_TRUE(started.ok()) << started.error().message();
    EXPECT_EQ(next.port(), port);
    run->Cancel();
    next.Wait();
  }
}

TEST(ServerStart, LogsWhereItServes) {
  // The line is written during the start, so the capture has to be in place before it.
  testing::LogCapture log;
  ScriptedProvider provider;
  Running run(&provider);
  run.Start();
  EXPECT_TRUE(log.Contains("[ui] serving on http://127.0.0.1:" + std::to_string(run.port)));
}

TEST(ServerLimits, IncompleteRequestIsDroppedAfterTheReadLimit) {
  ScriptedProvider provider;
  ServerOptions options;
  options.limits.read_timeout = 1s;
  Running run(&provider, options);
  run.Start();

  Conn c(run.port);
  c.Send("POST /ui/contacts HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(run.port) + "\r\n" +
         testutil::TokenLine(run.port) + "Content-Length: 10\r\n\r\n{}");
  auto start = std::chrono::steady_clock::now();
  bool closed = false;
  std::string got = c.ReadToClose(&closed);
  EXPECT_TRUE(closed);
  EXPECT_EQ(got, "");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_THAT(provider.Calls(), ::testing::IsEmpty());

  // An idle connection is closed after the same time.
  Conn idle(run.port);
  EXPECT_EQ(idle.ReadToClose(&closed), "");
  EXPECT_TRUE(closed);
}

TEST(ServerLimits, TheAnswersTimeEndsTheHandlersContext) {
  ScriptedProvider provider;
  ServerOptions options;
  options.limits.write_timeout = 1s;
  Running run(&provider, options);
  run.Start();
  std::promise<std::optional<base::Error>> ended;
  provider.add_contact_hook = [&](const base::ContextPtr& ctx) {
    ctx->WaitUntil(std::chrono::steady_clock::now() + 20s);
    ended.set_value(ctx->Err());
  };
  Response r = Send(run.port, "POST", "/ui/contacts", "{}");
  auto err = ended.get_future().get();
  ASSERT_TRUE(err.has_value());
  EXPECT_TRUE(base::Is(*err, base::ErrorKind::kDeadlineExceeded));
  EXPECT_NE(r.status, 201);  // the answer came too late to be sent
}

TEST(ServerShutdown, RequestsInProgressGetTheGraceNewConnectionsAreRefused) {
  ScriptedProvider provider;
  Running run(&provider);
  run.Start();
  const int port = run.port;

  // One request finishes 1 s into the shutdown; another never would and is cut off after 5 s.
  Gate finishing;
  std::atomic<int> entered{0};
  std::promise<bool> stuck_cancelled;
  provider.add_contact_hook = [&](const base::ContextPtr& ctx) {
    int n = ++entered;
    if (n == 1) {
      finishing.Wait();
    } else {
      stuck_cancelled.set_value(ctx->WaitUntil(std::chrono::steady_clock::now() + 30s));
    }
  };
  auto first = std::async(std::launch::async, [&] { return Send(port, "POST", "/ui/contacts", "{}"); });
  ASSERT_TRUE(Eventually([&] { return entered == 1; }, 15s));
  auto second = std::async(std::launch::async, [&] { return Send(port, "POST", "/ui/contacts", "{}"); });
  ASSERT_TRUE(Eventually([&] { return entered == 2; }, 15s));

  Conn idle(port);  // connected, no request yet
  ASSERT_TRUE(idle.connected);

  auto shutdown_start = std::chrono::steady_clock::now();
  run.ctx->Cancel();

  // New connections are refused at once.
  bool refused = false;
  while (std::chrono::steady_clock::now() - shutdown_start < 2s) {
    Conn c(port);
    if (!c.connected && c.connect_errno == ECONNREFUSED) {
      refused = true;
      break;
    }
  }
  EXPECT_TRUE(refused);
  EXPECT_LT(std::chrono::steady_clock::now() - shutdown_start, 2s);

  // The idle connection is closed without waiting for the grace.
  bool closed = false;
  EXPECT_EQ(idle.ReadToClose(&closed), "");
  EXPECT_TRUE(closed);
  EXPECT_LT(std::chrono::steady_clock::now() - shutdown_start, 3s);

  // The first request, finishing now that shutdown is under way, still gets its answer.
  finishing.Open();
  Response r1 = first.get();
  EXPECT_EQ(r1.status, 201);
  EXPECT_EQ(r1.Header("Connection"), "close");

  // The second is cut off when the 5 s are over, and its context ends.
  auto f = stuck_cancelled.get_future();
  ASSERT_EQ(f.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(f.get());
  auto cut_after = std::chrono::steady_clock::now() - shutdown_start;
  EXPECT_GE(cut_after, 4500ms);
  EXPECT_LT(cut_after, 9s);
  run.server->Wait();
  EXPECT_NE(second.get().status, 201);
}

}  // namespace
}  // namespace tavrin::ui
