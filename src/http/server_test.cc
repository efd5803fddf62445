// The server core on its own, with a small owner and a raw client: what its two owners rely on.
#include "http/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/mutex.h"

namespace tavrin::http {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

TEST(ParseTarget, SplitsAndDecodes) {
  struct Case {
    std::string_view target;
    bool ok;
    std::string path, raw_path, raw_query;
  };
  const Case cases[] = {
      {"/", true, "/", "/", ""},
      {"/a%20b/c?x=1&y", true, "/a b/c", "/a%20b/c", "x=1&y"},
      {"http://127.0.0.1:8/ui/status?q=%2F", true, "/ui/status", "/ui/status", "q=%2F"},
      {"http://127.0.0.1:8", true, "/", "/", ""},
      {"/ui/%zz", false, "", "", ""},
      {"*", false, "", "", ""},
      {"ui/status", false, "", "", ""},
  };
  for (const auto& c : cases) {
    std::string path, raw_path, raw_query;
    EXPECT_EQ(ParseTarget(c.target, path, raw_path, raw_query), c.ok) << c.target;
    if (!c.ok) continue;
    EXPECT_EQ(path, c.path) << c.target;
    EXPECT_EQ(raw_path, c.raw_path) << c.target;
    EXPECT_EQ(raw_query, c.raw_query) << c.target;
  }
}

// A blocking client connection; every read gives up after 10 s.
class Client {
 public:
  explicit Client(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval tv{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  }
  ~Client() { ::close(fd_); }
  bool connected() const { return connected_; }
  void Send(std::string_view data) { (void)::send(fd_, data.data(), data.size(), MSG_NOSIGNAL); }
  // Everything until the server closes (or 10 s pass without a byte).
  std::string ReadToClose(bool* closed) {
    std::string out;
    char buf[4096];
    for (;;) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        *closed = n == 0 || errno == ECONNRESET;
        return out;
      }
      out.append(buf, static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

std::string Answer(std::string_view body, bool close) {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
         (close ? "Connection: close\r\n" : "") + "\r\n" + std::string(body);
}

// An owner that answers every request with its method, path and body.
Hooks EchoHooks() {
  Hooks hooks;
  hooks.request = [](std::shared_ptr<Exchange> ex) {
    ex->ReadAll([ex](const std::string& body, std::optional<BodyError> err) {
      const RequestHead& head = ex->head();
      if (err) {
        std::string why = *err == BodyError::kTooLarge ? "too large" : "bad body";
        ex->FinishWith(Answer(why, true), base::Clock::now() + 10s, false);
        return;
      }
      bool keep = head.keep_alive && !ex->server_stopping();
      ex->FinishWith(Answer(head.method + " " + head.path + " " + body, !keep), base::Clock::now() + 10s, keep);
    });
  };
  return hooks;
}

TEST(HttpServer, KeepAliveContinueAndBodyLimit) {
  Limits limits;
  limits.body_limit = 16;
  Server server(limits, EchoHooks());
  ASSERT_TRUE(server.Listen("127.0.0.1", 0).ok());
  server.Serve(nullptr);

  Client c(server.port());
  ASSERT_TRUE(c.connected());
  // The go-ahead comes before the body is read; the next request follows on the same connection.
  c.Send("POST /a%20b HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\nhi");
  c.Send("GET /next HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  bool closed = false;
  EXPECT_EQ(c.ReadToClose(&closed),
            "HTTP/1.1 100 Continue\r\n\r\n" + Answer("POST /a b hi", false) + Answer("GET /next ", true));
  EXPECT_TRUE(closed);

  struct Case {
    std::string name, request;
  };
  const Case too_large[] = {
      {"declared", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 17\r\n\r\n"},
      {"chunked", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n11\r\n" + std::string(17, 'x') +
                      "\r\n0\r\n\r\n"},
  };
  for (const auto& tc : too_large) {
    Client big(server.port());
    big.Send(tc.request);
    EXPECT_EQ(big.ReadToClose(&closed), Answer("too large", true)) << tc.name;
    EXPECT_TRUE(closed) << tc.name;
  }
}

TEST(HttpServer, RefusalsAreWordedByTheOwner) {
  Limits limits;
  limits.header_limit = 1024;
  Hooks hooks = EchoHooks();
  hooks.accept = [](int fd) { return fd >= 0; };
  hooks.refusal = [](Refusal why, const RequestHead&) {
    return why == Refusal::kHeaderTooLarge ? Answer("header", true) : Answer("malformed", true);
  };
  Server server(limits, hooks);
  ASSERT_TRUE(server.Listen("127.0.0.1", 0).ok());
  server.Serve(nullptr);
  const std::pair<std::string, std::string> cases[] = {
      {"GET / HTTP/1.1\r\nX: " + std::string(2000, 'a') + "\r\n\r\n", Answer("header", true)},
      {"NOT HTTP\r\n\r\n", Answer("malformed", true)},
  };
  for (const auto& [request, answer] : cases) {
    Client c(server.port());
    c.Send(request);
    bool closed = false;
    EXPECT_EQ(c.ReadToClose(&closed), answer);
    EXPECT_TRUE(closed);
  }
}

// An owner that holds every exchange and reports clients that go away.
struct Holding {
  base::Mutex mu;
  std::vector<std::shared_ptr<Exchange>> held;
  std::promise<void> gone;
  std::promise<void> arrived;

  Hooks MakeHooks() {
    Hooks hooks;
    hooks.request = [this](std::shared_ptr<Exchange> ex) {
      ex->OnClientGone([this] { gone.set_value(); });
      base::MutexLock lock(mu);
      held.push_back(std::move(ex));
      arrived.set_value();
    };
    return hooks;
  }
};

TEST(HttpServer, ClientGoingAwayIsReported) {
  Holding owner;
  Limits limits;
  limits.shutdown_grace = 100ms;  // the held exchange never ends
  Server server(limits, owner.MakeHooks());
  ASSERT_TRUE(server.Listen("127.0.0.1", 0).ok());
  server.Serve(nullptr);
  {
    Client c(server.port());
    c.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_EQ(owner.arrived.get_future().wait_for(10s), std::future_status::ready);
  }
  EXPECT_EQ(owner.gone.get_future().wait_for(10s), std::future_status::ready);
}

TEST(HttpServer, ShutdownGivesTheGraceThenCutsAndRefusesNewConnections) {
  Holding owner;
  Limits limits;
  limits.shutdown_grace = 300ms;
  Server server(limits, owner.MakeHooks());
  ASSERT_TRUE(server.Listen("127.0.0.1", 0).ok());
  server.Serve(nullptr);
  const int port = server.port();
  Client busy(port);
  busy.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_EQ(owner.arrived.get_future().wait_for(10s), std::future_status::ready);
  Client idle(port);
  ASSERT_TRUE(idle.connected());

  auto start = std::chrono::steady_clock::now();
  server.Shutdown();
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
  // The exchange that never finished was cut, and its owner told.
  EXPECT_EQ(owner.gone.get_future().wait_for(10s), std::future_status::ready);
  bool closed = false;
  EXPECT_EQ(busy.ReadToClose(&closed), "");
  EXPECT_TRUE(closed);
  EXPECT_EQ(idle.ReadToClose(&closed), "");
  EXPECT_TRUE(closed);
  EXPECT_FALSE(Client(port).connected());
  // A late write of the held exchange fails rather than hanging.
  std::promise<bool> wrote;
  owner.held.front()->Write("late", base::Clock::now() + 10s, [&wrote](bool ok) { wrote.set_value(ok); });
  auto result = wrote.get_future();
  ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(result.get());
  server.Stop();
}

TEST(HttpServer, ListenErrorsNameTheStep) {
  Server first(Limits(), EchoHooks());
  ASSERT_TRUE(first.Listen("127.0.0.1", 0).ok());
  Server second(Limits(), EchoHooks());
  auto st = second.Listen("127.0.0.1", first.port());
  ASSERT_FALSE(st.ok());
  EXPECT_THAT(st.error().message(), HasSubstr("listen tcp 127.0.0.1:" + std::to_string(first.port()) + ": bind: "));
}

}  // namespace
}  // namespace tavrin::http
