// Which client address the limits count a request against, with and without trusted proxies.
#include "server/services.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/server.h"
#include "testing/temp_dir.h"

namespace tavrin::server {
namespace {

TEST(ClientAddressTest, PeerOrWhatATrustedProxyNames) {
  Services services;
  services.trusted_proxies = {"10.0.0.1", "10.0.0.2", "2001:db8::1"};
  struct Case {
    std::string name;
    std::string peer;
    std::vector<std::string> forwarded;  // X-Forwarded-For fields, in order
    std::string want;
  };
  const std::vector<Case> cases = {
      {"peer, no header", "192.0.2.7", {}, "192.0.2.7"},
      {"untrusted peer's header is its own word", "192.0.2.7", {"198.51.100.1"}, "192.0.2.7"},
      {"trusted proxy names the client", "10.0.0.1", {"198.51.100.1"}, "198.51.100.1"},
      {"what the client wrote before is ignored", "10.0.0.1", {"203.0.113.9, 198.51.100.1"}, "198.51.100.1"},
      {"a chain of trusted proxies", "10.0.0.1", {"198.51.100.1,10.0.0.2"}, "198.51.100.1"},
      {"repeated fields are one list", "10.0.0.1", {"203.0.113.9", "198.51.100.1 "}, "198.51.100.1"},
      {"trusted proxy without a header", "10.0.0.2", {}, "10.0.0.2"},
      {"not an address: the proxy", "10.0.0.1", {"unknown"}, "10.0.0.1"},
      {"only trusted hops", "10.0.0.1", {"10.0.0.2"}, "10.0.0.1"},
      {"IPv4 mapped into IPv6", "::ffff:192.0.2.7", {}, "192.0.2.7"},
      {"mapped trusted proxy", "::ffff:10.0.0.1", {"198.51.100.1"}, "198.51.100.1"},
      {"IPv6 by its /64", "2001:db8:1:2:3:4:5:6", {}, "2001:db8:1:2::/64"},
      {"IPv6 proxy names an IPv6 client", "2001:db8::1", {"[2001:db8:9:9::42]"}, "2001:db8:9:9::/64"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Request req;
    req.remote = c.peer;
    for (const auto& value : c.forwarded) req.headers.Add("X-Forwarded-For", value);
    EXPECT_EQ(ClientAddress(services, req), c.want);
  }
}

// A proxy that is no single address would trust nobody, or everybody: refused at start.
TEST(ClientAddressTest, ServerRefusesATrustedProxyThatIsNoAddress) {
  for (const char* proxy : {"proxy.example", "10.0.0.0/8", ""}) {
    SCOPED_TRACE(proxy);
    testing::TempDir dir;
    ServerOptions o;
    o.port = 0;
    o.threads = 1;
    o.data_dir = dir.Join("data");
    o.password_cost = PasswordCost::Minimum();
    o.trusted_proxies = {"127.0.0.1", proxy};
    auto server = Server::Start(o);
    ASSERT_FALSE(server.ok());
    EXPECT_NE(server.error().message().find("trusted proxy"), std::string::npos) << server.error().message();
  }
}

}  // namespace
}  // namespace tavrin::server
