// The server core on its own, with a small owner and a raw client: what its two owners rely on.
#include "http/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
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

// A blocking client connection from a loopback address; every read gives up after 10 s.
class Client {
 public:
  explicit Client(int port, const char* source = "127.0.0.1") {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval tv{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, source, &from.sin_addr);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  }
  ~Client() { ::close(fd_); }
  bool connected() const { return connected_; }
  void Send(std::string_view data) { (void)::send(fd_, data.data(), data.size(), MSG_NOSIGNAL); }
  // What one read brings (an answer small enough to come whole).
  std::string ReadSome() {
    char buf[4096];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
  }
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

// The owner's words for the refusals at accept, to tell them apart.
Hooks LimitedHooks() {
  Hooks hooks = EchoHooks();
  hooks.refusal = [](Refusal why, const RequestHead& head) {
    if (why == Refusal::kBusy) return Answer("busy " + head.remote, true);
    if (why == Refusal::kTooManyFromAddress) return Answer("too many from " + head.remote, true);
    return std::string();
  };
  // 127.0.0.9 stands for a proxy whose connections count against nobody.
  hooks.address = [](const std::string& peer) { return peer == "127.0.0.9" ? std::string() : peer; };
  return hooks;
}

TEST(HttpServer, ConnectionsPastTheLimitsAreRefusedAtAccept) {
  Limits limits;
  limits.connections_per_address = 2;
  limits.max_connections = 5;
  Server server(limits, LimitedHooks());
  ASSERT_TRUE(server.Listen("127.0.0.1", 0).ok());
  server.Serve(nullptr);
  const int port = server.port();
  struct Step {
    const char* source;
    std::string refused;  // the owner's answer, or empty when the connection is served
  };
  const Step steps[] = {
      {"127.0.0.2", ""},
      {"127.0.0.2", ""},
      {"127.0.0.2", Answer("too many from 127.0.0.2", true)},
      {"127.0.0.3", ""},
      {"127.0.0.9", ""},
      {"127.0.0.9", ""},
      // Five open: the proxy, counted by nobody, still counts toward all of them.
      {"127.0.0.9", Answer("busy 127.0.0.9", true)},
      {"127.0.0.4", Answer("busy 127.0.0.4", true)},
  };
  std::vector<std::unique_ptr<Client>> open;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.source);
    auto c = std::make_unique<Client>(port, step.source);
    ASSERT_TRUE(c->connected());
    if (!step.refused.empty()) {
      bool closed = false;
      EXPECT_EQ(c->ReadToClose(&closed), step.refused);
      EXPECT_TRUE(closed);
      continue;
    }
    open.push_back(std::move(c));
  }
  // Every connection let in is served, and a place given up is taken again.
  for (auto& c : open) {
    c->Send("GET /held HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(c->ReadSome(), Answer("GET /held ", false));
  }
  open.front().reset();
  Client again(port, "127.0.0.2");
  again.Send("GET /again HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  bool closed = false;
  EXPECT_EQ(again.ReadToClose(&closed), Answer("GET /again ", true));
}

TEST(HttpServer, HeadTimeOutCutsSlowHeadsButNotIdleKeepAlive) {
  Limits limits;
  limits.head_timeout = 300ms;
  limits.read_timeout = 10s;
  Server server(limits, EchoHooks());
  ASSERT_TRUE(server.Listen("127.0.0.1", 0).ok());
  server.Serve(nullptr);
  const int port = server.port();

  struct Case {
    std::string name;
    std::string first;  // a whole request answered first, if any
    std::string slow;   // then this, and no more
  };
  const Case cut[] = {
      {"silent new connection", "", ""},
      {"half a head", "", "GET / HTTP/1.1\r\nHost: x\r\n"},
      {"half a head after a request", "GET /a HTTP/1.1\r\nHost: x\r\n\r\n", "GET /b HTTP/1.1\r\n"},
  };
  for (const auto& c : cut) {
    SCOPED_TRACE(c.name);
    Client client(port);
    if (!c.first.empty()) {
      client.Send(c.first);
      EXPECT_EQ(client.ReadSome(), Answer("GET /a ", false));
    }
    client.Send(c.slow);
    auto start = std::chrono::steady_clock::now();
    bool closed = false;
    EXPECT_EQ(client.ReadToClose(&closed), "");
    EXPECT_TRUE(closed);
    // Cut by the head's time, long before the read time.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  }

  // Between requests a connection may idle past the head's time: only its next head is timed.
  Client idle(port);
  idle.Send("GET /a HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(idle.ReadSome(), Answer("GET /a ", false));
  std::this_thread::sleep_for(limits.head_timeout * 3);
  idle.Send("GET /b HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  bool closed = false;
  EXPECT_EQ(idle.ReadToClose(&closed), Answer("GET /b ", true));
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
