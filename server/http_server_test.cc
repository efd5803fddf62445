// What one client can take of tavrin-server's connections: as many per address, and a short time
// to send each request's head, however many it opens.
#include "server/http_server.h"

#include <sys/resource.h>

#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>

#include "server/server_fixture.h"
#include "server/tcp_test_client.h"
#include "testing/eventually.h"

namespace tavrin::server {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using Clock = std::chrono::steady_clock;

// The limits as shipped: these tests run the attacks on them.
const size_t kPerAddress = ServerOptions().connections_per_address;
const auto kHeadTimeout = ServerOptions().head_timeout;
constexpr std::string_view kRequest = "GET /nowhere HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

// The status line of the answer to kRequest on peer, or what came instead.
std::string Ask(TcpPeer& peer) {
  if (!peer.Send(kRequest)) return "send failed";
  std::string rest;
  std::string head = peer.ReadHead(Clock::now() + 10s, &rest);
  return head.substr(0, head.find("\r\n"));
}

class ConnectionLimitTest : public ServerTest {};

// Behind a balancer every client comes from the balancer's address, so that address is not
// limited as one client.
class TrustedProxyConnectionTest : public ServerTest {
 protected:
  void Configure(ServerOptions& o) override { o.trusted_proxies = {"127.0.0.5"}; }
};

TEST_F(ConnectionLimitTest, OneAddressHoldsItsShareWhileAnotherIsServed) {
  std::vector<std::unique_ptr<TcpPeer>> held;
  for (size_t i = 0; i < kPerAddress; i++) {
    held.push_back(std::make_unique<TcpPeer>("127.0.0.2", server_->port()));
    ASSERT_TRUE(held.back()->connected()) << i;
  }
  // Beyond the share: told why and closed at once, not left waiting in the queue.
  std::vector<std::unique_ptr<TcpPeer>> extra;
  for (int i = 0; i < 8; i++) extra.push_back(std::make_unique<TcpPeer>("127.0.0.2", server_->port()));
  const auto deadline = Clock::now() + 5s;
  for (auto& peer : extra) {
    bool closed = false;
    std::string answer = peer->ReadToClose(deadline, &closed);
    EXPECT_TRUE(closed);
    EXPECT_THAT(answer, StartsWith("HTTP/1.1 429 "));
  }
  // Another address is served meanwhile, and so is each connection the first one holds.
  TcpPeer other("127.0.0.3", server_->port());
  EXPECT_EQ(Ask(other), "HTTP/1.1 404 Not Found");
  EXPECT_EQ(Ask(*held.front()), "HTTP/1.1 404 Not Found");
  EXPECT_EQ(Ask(*held.back()), "HTTP/1.1 404 Not Found");

  // Once one of them goes, the address may connect again.
  held.pop_back();
  EXPECT_TRUE(testing::Eventually([&] {
    TcpPeer again("127.0.0.2", server_->port());
    return Ask(again) == "HTTP/1.1 404 Not Found";
  }));
}

TEST_F(ConnectionLimitTest, HalfAHeadIsCutAtTheHeadTimeOut) {
  TcpPeer silent("127.0.0.4", server_->port());
  TcpPeer half("127.0.0.4", server_->port());
  ASSERT_TRUE(half.Send("GET /nowhere HTTP/1.1\r\nHost: 127.0.0.1\r\n"));
  const auto start = Clock::now();
  // Well before the 30 s in which a request and its body may come.
  const auto deadline = start + kHeadTimeout + 8s;
  for (TcpPeer* peer : {&silent, &half}) {
    bool closed = false;
    EXPECT_EQ(peer->ReadToClose(deadline, &closed), "");
    EXPECT_TRUE(closed);
  }
  EXPECT_GE(Clock::now() - start, kHeadTimeout - 1s);
}

class FullServerTest : public ServerTest {
 protected:
  void Configure(ServerOptions& o) override { o.max_connections = 3; }
};

TEST_F(FullServerTest, ConnectionsPastTheShareAreTurnedAwayAndTheRestServed) {
  TcpPeer a("127.0.0.2", server_->port()), b("127.0.0.3", server_->port()), c("127.0.0.4", server_->port());
  EXPECT_EQ(Ask(c), "HTTP/1.1 404 Not Found");
  TcpPeer past("127.0.0.5", server_->port());
  bool closed = false;
  std::string answer = past.ReadToClose(Clock::now() + 10s, &closed);
  EXPECT_THAT(answer, StartsWith("HTTP/1.1 503 "));
  EXPECT_THAT(answer, HasSubstr("Retry-After: 10\r\n"));
  EXPECT_TRUE(closed);
  EXPECT_EQ(Ask(a), "HTTP/1.1 404 Not Found");
}

TEST(DescriptorLimitTest, SoftLimitIsRaisedToTheHardOne) {
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  if (before.rlim_max < 512) GTEST_SKIP() << "hard limit " << before.rlim_max;
  rlimit lowered = before;
  lowered.rlim_cur = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  size_t raised = RaiseDescriptorLimit();
  rlimit after{};
  ::getrlimit(RLIMIT_NOFILE, &after);
  ::setrlimit(RLIMIT_NOFILE, &before);
  EXPECT_EQ(after.rlim_cur, before.rlim_max);
  EXPECT_EQ(raised, before.rlim_max);
}

TEST(DescriptorLimitTest, HttpShareLeavesTheBrokerItsHalfAndAReserve) {
  for (size_t descriptors : {1024u, 4096u, 20000u, 1048576u}) {
    size_t broker = descriptors / 2;
    size_t http = HttpConnectionShare(descriptors, broker);
    // Each HTTP connection may hold a release file open too; 64 at least stay for everything else.
    EXPECT_LE(broker + 2 * http + 64, descriptors) << descriptors;
    EXPECT_GE(http, descriptors / 5) << descriptors;
  }
  // Too few to share: a few connections still.
  EXPECT_EQ(HttpConnectionShare(100, 50), 16u);
}

TEST_F(TrustedProxyConnectionTest, ProxyIsNotLimitedAsOneAddress) {
  std::vector<std::unique_ptr<TcpPeer>> held;
  for (size_t i = 0; i < kPerAddress + 8; i++) {
    held.push_back(std::make_unique<TcpPeer>("127.0.0.5", server_->port()));
    ASSERT_TRUE(held.back()->connected()) << i;
  }
  EXPECT_EQ(Ask(*held.back()), "HTTP/1.1 404 Not Found");
  // Another peer is still its own client.
  for (size_t i = 0; i < kPerAddress; i++) held.push_back(std::make_unique<TcpPeer>("127.0.0.6", server_->port()));
  TcpPeer past("127.0.0.6", server_->port());
  bool closed = false;
  EXPECT_THAT(past.ReadToClose(Clock::now() + 10s, &closed), StartsWith("HTTP/1.1 429 "));
}

}  // namespace
}  // namespace tavrin::server
