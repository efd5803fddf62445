// The HTTP client against in-process servers: requests as sent, redirects and where they may go,
// loopback-or-https, connection reuse, prompt cancellation, streaming, refused connections and
// proxies.
#include "base/http_client.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/fake_http_server.h"
#include "testing/gate.h"
#include "testing/temp_dir.h"

namespace tavrin::base {
namespace {

using namespace std::chrono_literals;
using tavrin::testing::FakeHttpServer;
using tavrin::testing::FakeResponse;
using tavrin::testing::Gate;
using tavrin::testing::RecordedRequest;
using tavrin::testing::ScopedEnv;

// A one-way switch that handlers wait on; the wait gives up after a generous deadline so a
// failing test cannot hang the run.
TEST(HttpClientTest, RequestAndAnswerArriveAsSent) {
  struct Case {
    std::string method;
    std::string target;
    HttpHeaders headers;
    std::string body;
    int status;
    std::string reply;
    std::string want_body;  // what the client should see
  };
  const std::string big(2 << 20, 'b');  // large enough that libcurl would ask for "100 Continue"
  const std::vector<Case> cases = {
      {"GET",
       "/rest/db/status?folder=a%20b&x=1",
       {{"X-API-Key", "k1"}},
       "",
       200,
       R"({"state":"idle"})",
       R"({"state":"idle"})"},
      {"POST",
       "/devices",
       {{"Content-Type", "application/json"}, {"Authorization", "Bearer t"}},
       R"({"id":"d"})",
       201,
       R"({"ok":true})",
       R"({"ok":true})"},
      {"PATCH", "/folders/7", {{"Content-Type", "application/json"}}, R"({"paused":true})", 200, "{}", "{}"},
      {"DELETE", "/folders/7", {}, "", 204, "", ""},
      {"PUT", "/blobs/1", {}, big, 200, "stored", "stored"},
      {"POST", "/empty", {}, "", 200, "", ""},
      {"POST", "/fail", {}, "x", 500, "boom", "boom"},  // a failing status is still an answer
      {"HEAD", "/file", {}, "", 200, "hello", ""},
  };

  FakeHttpServer server;
  HttpClient client;
  auto ctx = Context::Background();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    server.ClearRequests();
    std::string path = c.target.substr(0, c.target.find('?'));
    server.Handle(c.method, path, [&](const RecordedRequest&) {
      return FakeResponse{c.status, c.reply, "application/json", {{"X-Reply", c.method}}};
    });

    auto resp = client.Do(*ctx, {c.method, server.base_url() + c.target, c.headers, c.body});
    ASSERT_TRUE(resp.ok()) << resp.error().message();
    EXPECT_EQ(resp->status, c.status);
    EXPECT_EQ(resp->body, c.want_body);
    EXPECT_EQ(resp->Header("x-REPLY"), c.method);
    if (c.status != 204) {
      EXPECT_EQ(resp->Header("Content-Type"), "application/json");
      EXPECT_EQ(resp->Header("Content-Length"), std::to_string(c.reply.size()));
    }

    auto got = server.Requests();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].method, c.method);
    EXPECT_EQ(got[0].target, c.target);
    EXPECT_EQ(got[0].body, c.body);
    for (const auto& [name, value] : c.headers) EXPECT_EQ(got[0].Header(name), value) << name;
    // Nothing the caller did not ask for: relays pass the content type through as it came.
    bool typed = false;
    for (const auto& h : c.headers) typed = typed || h.first == "Content-Type";
    if (!typed) {
      EXPECT_EQ(got[0].Header("Content-Type"), "");
    }
    EXPECT_EQ(got[0].Header("Expect"), "");
  }
}

TEST(HttpClientTest, FollowsRedirectsAndReportsOnlyTheFinalAnswer) {
  FakeHttpServer server;
  server.Handle("GET", "/old", [](const RecordedRequest&) {
    return FakeResponse{302, "moved", "text/plain", {{"Location", "/new"}, {"X-Hop", "1"}}};
  });
  server.Handle("GET", "/new", [](const RecordedRequest&) {
    return FakeResponse{200, "fresh", "text/plain", {{"X-Final", "yes"}}};
  });
  auto ctx = Context::Background();

  HttpClient following;
  HttpResponse head;
  std::string body;
  auto resp = following.Do(
      *ctx, {"GET", server.base_url() + "/old", {}, ""},
      [&](std::string_view chunk) {
        body.append(chunk);
        return Ok();
      },
      [&](const HttpResponse& h) {
        head = h;
        return Ok();
      });
  ASSERT_TRUE(resp.ok()) << resp.error().message();
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.Header("X-Final"), "yes");
  EXPECT_EQ(head.Header("X-Hop"), "");
  EXPECT_EQ(head.Header("Location"), "");
  EXPECT_EQ(body, "fresh");
  EXPECT_EQ(server.Requests().size(), 2u);

  HttpClient::Options options;
  options.follow_redirects = false;
  HttpClient staying(options);
  auto direct = staying.Do(*ctx, {"GET", server.base_url() + "/old", {}, ""});
  ASSERT_TRUE(direct.ok()) << direct.error().message();
  EXPECT_EQ(direct->status, 302);
  EXPECT_EQ(direct->Header("location"), "/new");
  EXPECT_EQ(direct->body, "moved");
}

// Only http and https are spoken, whether asked for or reached through a redirect; where only https
// may follow a redirect, neither plain http nor a local file is reached through one.
TEST(HttpClientTest, RedirectsGoOnlyWhereTheRulesAllow) {
  testing::TempDir dir;
  const std::string file_url = "file://" + dir.Join("secret");
  testing::WriteFile(dir.Join("secret"), "local file");
  FakeHttpServer server;
  auto redirect = [](std::string location) {
    return [location](const RecordedRequest&) { return FakeResponse{302, "", "", {{"Location", location}}}; };
  };
  server.Handle("GET", "/to-http", redirect(server.base_url() + "/landed"));
  server.Handle("GET", "/to-path", redirect("/landed"));
  server.Handle("GET", "/to-file", redirect(file_url));
  server.Handle("GET", "/landed", [](const RecordedRequest&) { return FakeResponse{200, "landed", "text/plain"}; });
  struct Case {
    bool https_only;
    std::string url;
    bool lands;
  };
  const Case cases[] = {
      {false, server.base_url() + "/to-http", true},
      {false, server.base_url() + "/to-file", false},
      {false, file_url, false},
      {true, server.base_url() + "/to-http", false},
      {true, server.base_url() + "/to-path", false},
      {true, server.base_url() + "/to-file", false},
  };
  auto ctx = Context::Background();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url + (c.https_only ? " (https only)" : ""));
    server.ClearRequests();
    HttpClient::Options options;
    options.redirect_to_https_only = c.https_only;
    HttpClient client(options);
    auto resp = client.Do(*ctx, {"GET", c.url, {}, ""});
    bool landed = false;
    for (const auto& r : server.Requests()) landed = landed || r.Path() == "/landed";
    EXPECT_EQ(landed, c.lands);
    if (c.lands) {
      ASSERT_TRUE(resp.ok()) << resp.error().message();
      EXPECT_EQ(resp->body, "landed");
      continue;
    }
    if (resp.ok()) {
      ADD_FAILURE() << "answered " << resp->status << ": " << resp->body;
      continue;
    }
    EXPECT_EQ(resp.error().kind(), ErrorKind::kTransport);
    EXPECT_THAT(resp.error().message(), ::testing::HasSubstr("not supported or disabled"));
  }
}

TEST(HttpClientTest, HttpsOrLoopback) {
  struct Case {
    const char* url;
    bool allowed;
  };
  const Case cases[] = {
      {"https://downloads.example.org/releases/version.json", true},
      {"HTTPS://downloads.example.org", true},
      {"http://127.0.0.1:8080/releases/version.json", true},
      {"http://127.200.0.9/", true},
      {"http://[::1]:8080/", true},
      {"http://LocalHost:8080", true},
      {"http://downloads.example.org/releases/version.json", false},
      {"http://127.0.0.1.example.org/", false},
      {"http://localhost.example.org/", false},
      {"http://128.0.0.1/", false},
      {"http://[::2]/", false},
      {"ftp://127.0.0.1/agent", false},
      {"127.0.0.1:8080", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsHttpsOrLoopback(c.url), c.allowed) << c.url;
  }
}

TEST(HttpClientTest, ReusesConnections) {
  auto ctx = Context::Background();
  {
    FakeHttpServer server;
    server.Handle("GET", "/ping", [](const RecordedRequest&) { return FakeResponse{200, "pong"}; });
    HttpClient client;
    for (int i = 0; i < 20; ++i) {
      auto resp = client.Do(*ctx, {"GET", server.base_url() + "/ping", {}, ""});
      ASSERT_TRUE(resp.ok()) << resp.error().message();
      ASSERT_EQ(resp->body, "pong");
    }
    EXPECT_EQ(server.Requests().size(), 20u);
    EXPECT_EQ(server.ConnectionCount(), 1);
  }
  {
    FakeHttpServer server;
    server.Handle("POST", "/ping", [](const RecordedRequest& r) { return FakeResponse{200, r.body}; });
    HttpClient client;
    std::atomic<int> good{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 10; ++i) {
          std::string body = std::to_string(t) + "/" + std::to_string(i);
          auto resp = client.Do(*ctx, {"POST", server.base_url() + "/ping", {}, body});
          if (resp.ok() && resp->status == 200 && resp->body == body) good++;
        }
      });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(good.load(), 40);
    EXPECT_EQ(server.Requests().size(), 40u);
    EXPECT_GE(server.ConnectionCount(), 1);
    EXPECT_LE(server.ConnectionCount(), 4);
  }
}

TEST(HttpClientTest, EndsABlockedRequestPromptly) {
  struct Case {
    std::string name;
    Duration time_limit;
    std::function<ContextPtr()> make_ctx;
    bool cancel_when_entered;
    ErrorKind want_kind;
    std::string want_text;  // contained in the message
  };
  const std::vector<Case> cases = {
      {"time limit", 300ms, [] { return Context::Background(); }, false, ErrorKind::kDeadlineExceeded, "timed out"},
      {"cancel", Duration::zero(), [] { return WithCancel(Context::Background()); }, true, ErrorKind::kCanceled,
       "context canceled"},
      {"context deadline", Duration::zero(), [] { return WithTimeout(Context::Background(), 300ms); }, false,
       ErrorKind::kDeadlineExceeded, "context deadline exceeded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Gate entered;
    Gate release;
    FakeHttpServer server;
    server.Handle("GET", "/slow", [&](const RecordedRequest&) {
      entered.Open();
      release.Wait();
      return FakeResponse{200, "late"};
    });
    HttpClient::Options options;
    options.timeout = c.time_limit;
    HttpClient client(options);
    auto ctx = c.make_ctx();

    std::atomic<Clock::rep> cancelled_at{0};
    std::thread canceller;
    if (c.cancel_when_entered) {
      canceller = std::thread([&] {
        if (!entered.Wait()) return;
        cancelled_at = Clock::now().time_since_epoch().count();
        ctx->Cancel();
      });
    }
    auto start = Clock::now();
    auto resp = client.Do(*ctx, {"GET", server.base_url() + "/slow", {}, ""});
    auto end = Clock::now();
    release.Open();
    if (canceller.joinable()) canceller.join();

    ASSERT_FALSE(resp.ok());
    EXPECT_TRUE(entered.Wait(0s)) << "the request never reached the server";
    EXPECT_EQ(resp.error().kind(), c.want_kind) << resp.error().message();
    EXPECT_NE(resp.error().message().find(c.want_text), std::string::npos) << resp.error().message();
    EXPECT_LT(end - start, 5s);
    if (c.cancel_when_entered) {
      EXPECT_EQ(resp.error().message(), "context canceled");
      EXPECT_LT(end.time_since_epoch().count() - cancelled_at.load(), Duration(1s).count());
    }
  }
}

TEST(HttpClientTest, StreamsTheBodyInOrder) {
  std::string body;
  for (int i = 0; body.size() < (1 << 20); ++i) body += std::to_string(i) + ",";
  FakeHttpServer server;
  server.Handle("GET", "/app.bin", [&](const RecordedRequest&) {
    return FakeResponse{200, body, "application/octet-stream"};
  });
  HttpClient client;
  auto ctx = Context::Background();
  const HttpRequest req{"GET", server.base_url() + "/app.bin", {}, ""};

  std::string length_at_head;
  std::vector<std::string> chunks;
  auto resp = client.Do(
      *ctx, req,
      [&](std::string_view chunk) {
        chunks.emplace_back(chunk);
        return Ok();
      },
      [&](const HttpResponse& head) {
        EXPECT_TRUE(chunks.empty());
        EXPECT_EQ(head.status, 200);
        length_at_head = head.Header("Content-Length");
        return Ok();
      });
  ASSERT_TRUE(resp.ok()) << resp.error().message();
  EXPECT_EQ(resp->status, 200);
  EXPECT_TRUE(resp->body.empty());
  EXPECT_EQ(length_at_head, std::to_string(body.size()));
  EXPECT_GT(chunks.size(), 1u);
  std::string joined;
  for (const auto& c : chunks) joined += c;
  EXPECT_EQ(joined, body);

  // Either sink refusing stops the transfer with its own error.
  int seen = 0;
  auto refused = client.Do(*ctx, req, [&](std::string_view) -> Status {
    ++seen;
    return Errorf("write: {}", "disk full");
  });
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "write: disk full");
  EXPECT_EQ(seen, 1);

  seen = 0;
  auto refused_head = client.Do(
      *ctx, req,
      [&](std::string_view) {
        ++seen;
        return Ok();
      },
      [](const HttpResponse& head) -> Status { return Errorf("server returned HTTP {}", head.status + 1); });
  ASSERT_FALSE(refused_head.ok());
  EXPECT_EQ(refused_head.error().message(), "server returned HTTP 201");
  EXPECT_EQ(seen, 0);

  // The client is still usable after aborted transfers.
  auto again = client.Do(*ctx, req);
  ASSERT_TRUE(again.ok()) << again.error().message();
  EXPECT_EQ(again->body, body);
}

TEST(HttpClientTest, RefusedConnectionIsATransportError) {
  // A bound socket that does not listen refuses connections and keeps its port from others.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  std::string url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/rest/system/ping";

  HttpClient::Options options;
  options.timeout = 5s;
  HttpClient client(options);
  auto resp = client.Do(*Context::Background(), {"POST", url, {}, ""});
  close(fd);
  ASSERT_FALSE(resp.ok());
  EXPECT_TRUE(Is(resp.error(), ErrorKind::kTransport));
  const std::string prefix = "Post \"" + url + "\": ";
  EXPECT_EQ(resp.error().message().substr(0, prefix.size()), prefix) << resp.error().message();
  EXPECT_GT(resp.error().message().size(), prefix.size());
}

// An option libcurl refuses (here a URL over its 8 MB input limit) fails the request by name,
// rather than sending it without; the client goes on working.
TEST(HttpClientTest, ARefusedOptionFailsTheRequest) {
  FakeHttpServer server;
  server.Handle("GET", "/ok", [](const RecordedRequest&) { return FakeResponse{200, "ok", "text/plain"}; });
  HttpClient client;
  auto ctx = Context::Background();
  auto refused = client.Do(*ctx, {"GET", server.base_url() + "/" + std::string(9 << 20, 'a'), {}, ""});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind(), ErrorKind::kTransport);
  EXPECT_THAT(refused.error().message(), ::testing::HasSubstr("\": libcurl refused CURLOPT_URL: "));
  EXPECT_TRUE(server.Requests().empty());
  auto fine = client.Do(*ctx, {"GET", server.base_url() + "/ok", {}, ""});
  ASSERT_TRUE(fine.ok()) << fine.error().message();
  EXPECT_EQ(fine->body, "ok");
}

TEST(HttpClientTest, ProxyFromEnvironmentOnlyWhenAsked) {
  FakeHttpServer origin;
  FakeHttpServer proxy;
  origin.Handle("GET", "/x", [](const RecordedRequest&) { return FakeResponse{200, "origin"}; });
  proxy.Handle("*", "*", [](const RecordedRequest&) { return FakeResponse{200, "via proxy"}; });
  ScopedEnv http_lower("http_proxy", proxy.base_url());
  ScopedEnv http_upper("HTTP_PROXY", proxy.base_url());
  ScopedEnv all_lower("all_proxy", proxy.base_url());
  ScopedEnv all_upper("ALL_PROXY", proxy.base_url());
  ScopedEnv no_lower("no_proxy", std::nullopt);
  ScopedEnv no_upper("NO_PROXY", std::nullopt);
  auto ctx = Context::Background();
  const HttpRequest req{"GET", origin.base_url() + "/x", {}, ""};

  HttpClient::Options direct_options;
  direct_options.proxy_from_environment = false;
  auto direct = HttpClient(direct_options).Do(*ctx, req);
  ASSERT_TRUE(direct.ok()) << direct.error().message();
  EXPECT_EQ(direct->body, "origin");
  ASSERT_EQ(origin.Requests().size(), 1u);
  EXPECT_EQ(origin.Requests()[0].target, "/x");
  EXPECT_TRUE(proxy.Requests().empty());

  auto proxied = HttpClient().Do(*ctx, req);
  ASSERT_TRUE(proxied.ok()) << proxied.error().message();
  EXPECT_EQ(proxied->body, "via proxy");
  ASSERT_EQ(proxy.Requests().size(), 1u);
  EXPECT_EQ(proxy.Requests()[0].target, origin.base_url() + "/x");
  EXPECT_EQ(origin.Requests().size(), 1u);
}

}  // namespace
}  // namespace tavrin::base
