// Broker URLs from server URLs, envelope encoding and decoding, payload decoding, error messages.
#include "pairing/protocol.h"

#include <gtest/gtest.h>

namespace tavrin::pairing {
namespace {

TEST(BrokerURLTest, Table) {
  struct Case {
    const char* server;
    const char* token;
    const char* url;
    bool secure;
    const char* host;
    const char* port;
    const char* host_port;
  };
  const Case cases[] = {
      {"https://accounts.example.com", "tok", "wss://accounts.example.com/ws?token=tok", true, "accounts.example.com",
       "443", "accounts.example.com"},
      // Parsing lowers the scheme's case: any spelling of https is secure.
      {"HTTPS://Accounts.Example.com/api", "tok", "wss://Accounts.Example.com/ws?token=tok", true,
       "Accounts.Example.com", "443", "Accounts.Example.com"},
      {"http://127.0.0.1:8080", "tok", "ws://127.0.0.1:8080/ws?token=tok", false, "127.0.0.1", "8080",
       "127.0.0.1:8080"},
      // Only https maps to wss.
      {"wss://broker.example.com", "tok", "ws://broker.example.com/ws?token=tok", false, "broker.example.com", "80",
       "broker.example.com"},
      {"ftp://files.example.com", "tok", "ws://files.example.com/ws?token=tok", false, "files.example.com", "80",
       "files.example.com"},
      // An empty token still gives "token=".
      {"http://localhost:18080", "", "ws://localhost:18080/ws?token=", false, "localhost", "18080", "localhost:18080"},
      // Path and query are replaced whole; user information and port stay.
      {"https://ann:pw@example.com:8443/a/b/?token=old&x=1", "new", "wss://ann:pw@example.com:8443/ws?token=new", true,
       "example.com", "8443", "example.com:8443"},
      // Form escaping: space as "+", everything but unreserved characters percent-encoded.
      {"http://example.com", "a b+c/d&e=f~g.h_i-j\xc3\xa9",
       "ws://example.com/ws?token=a+b%2Bc%2Fd%26e%3Df~g.h_i-j%C3%A9", false, "example.com", "80", "example.com"},
      {"http://[::1]:9000/x", "t", "ws://[::1]:9000/ws?token=t", false, "::1", "9000", "[::1]:9000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server);
    auto u = MakeBrokerURL(c.server, c.token);
    ASSERT_TRUE(u.ok()) << u.error().message();
    EXPECT_EQ(u->url, c.url);
    EXPECT_EQ(u->secure, c.secure);
    EXPECT_EQ(u->host, c.host);
    EXPECT_EQ(u->port, c.port);
    EXPECT_EQ(u->host_port, c.host_port);
    EXPECT_EQ(u->target, std::string(u->url).substr(u->url.find("/ws?")));
  }
}

TEST(BrokerURLTest, UnparsableServerURLIsAnError) {
  for (const char* server : {"http://[::1", "http://ho%zzst/", "http://exa mple.com", "://x"}) {
    SCOPED_TRACE(server);
    auto u = MakeBrokerURL(server, "tok");
    ASSERT_FALSE(u.ok());
    EXPECT_NE(u.error().message().find(server), std::string::npos) << u.error().message();
  }
}

TEST(EnvelopeTest, EncodesKeysInOrderWithLineFeed) {
  PairInvitePayload invite{"u2", "", "", "studio <mac>", "DEV-A"};
  EXPECT_EQ(EncodeEnvelope({kMsgPairInvite, EncodePayload(invite), "2024-05-01T10:00:00.5+02:00"}),
            "{\"type\":\"pair_invite\",\"payload\":{\"to_user_id\":\"u2\",\"from_user_id\":\"\",\"from_name\":\"\","
            "\"device_name\":\"studio \\u003cmac\\u003e\",\"syncthing_id\":\"DEV-A\"},"
            "\"ts\":\"2024-05-01T10:00:00.5+02:00\"}\n");

  // "syncthing_id" is left out of a response when empty; the other members always stay.
  EXPECT_EQ(EncodePayload(PairResponsePayload{"u1", "", "", ""}),
            "{\"to_user_id\":\"u1\",\"from_user_id\":\"\",\"from_name\":\"\"}");
  EXPECT_EQ(EncodePayload(PairResponsePayload{"u1", "", "", "DEV-B"}),
            "{\"to_user_id\":\"u1\",\"from_user_id\":\"\",\"from_name\":\"\",\"syncthing_id\":\"DEV-B\"}");

  // No payload, no key.
  EXPECT_EQ(EncodeEnvelope({"pong", "", "2024-05-01T08:00:00Z"}),
            "{\"type\":\"pong\",\"ts\":\"2024-05-01T08:00:00Z\"}\n");
}

TEST(EnvelopeTest, DecodeTable) {
  struct Case {
    const char* text;
    bool ok;
    const char* type;
    const char* payload;
  };
  const Case cases[] = {
      {R"({"type":"pair_rejected","payload":{"from_user_id":"u1"},"ts":"2024-05-01T10:00:00.123456789+02:00"})", true,
       "pair_rejected", R"({"from_user_id":"u1"})"},
      {R"({"type":"pong"})", true, "pong", ""},
      {R"({"type":"error","payload":null,"ts":null,"extra":[1,2]})", true, "error", "null"},
      {R"({"ts":"2024-05-01T08:00:00Z"})", true, "", ""},
      {"null", true, "", ""},
      {"not json", false, "", ""},
      {R"(["type","pong"])", false, "", ""},
      {R"("pong")", false, "", ""},
      {R"({"type":5})", false, "", ""},
      {R"({"type":"pong","ts":"yesterday"})", false, "", ""},
      {R"({"type":"pong","ts":"2024-05-01 08:00:00Z"})", false, "", ""},
      {R"({"type":"pong","ts":1714550400})", false, "", ""},
      {R"({"type":"pong"} trailing)", false, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto env = DecodeEnvelope(c.text);
    ASSERT_EQ(env.ok(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(env->type, c.type);
    EXPECT_EQ(env->payload, c.payload);
  }
}

TEST(PayloadTest, DecodeTable) {
  struct Case {
    const char* raw;
    bool ok;
    PairInvitePayload want;
  };
  const Case cases[] = {
      {R"({"to_user_id":"me","from_user_id":"u1","from_name":"Ann","device_name":"studio","syncthing_id":"DEV-A"})",
       true,
       {"me", "u1", "Ann", "studio", "DEV-A"}},
      {R"({"from_user_id":"u1","unknown":{"x":1}})", true, {"", "u1", "", "", ""}},
      {R"({"from_user_id":null})", true, {}},
      {"null", true, {}},
      {"", false, {}},  // no payload at all
      {R"("u1")", false, {}},
      {R"([{"from_user_id":"u1"}])", false, {}},
      {R"({"from_user_id":42})", false, {}},
      {R"({"from_name":{"first":"Ann"}})", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    auto p = DecodePairInvite(c.raw);
    ASSERT_EQ(p.ok(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(p->to_user_id, c.want.to_user_id);
    EXPECT_EQ(p->from_user_id, c.want.from_user_id);
    EXPECT_EQ(p->from_name, c.want.from_name);
    EXPECT_EQ(p->device_name, c.want.device_name);
    EXPECT_EQ(p->syncthing_id, c.want.syncthing_id);
  }

  auto r = DecodePairResponse(R"({"from_user_id":"u2","syncthing_id":"DEV-B"})");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->from_user_id, "u2");
  EXPECT_EQ(r->syncthing_id, "DEV-B");
  EXPECT_FALSE(DecodePairResponse(R"({"syncthing_id":true})").ok());
}

TEST(PayloadTest, ServerErrorMessage) {
  EXPECT_EQ(ServerErrorMessage(R"({"message":"slow down"})"), "slow down");
  EXPECT_EQ(ServerErrorMessage(""), "");
  EXPECT_EQ(ServerErrorMessage("null"), "");
  EXPECT_EQ(ServerErrorMessage(R"({"code":"x"})"), "");
  EXPECT_EQ(ServerErrorMessage(R"({"message":"slow down","code":5})"), "");  // not an object of strings
  EXPECT_EQ(ServerErrorMessage(R"("slow down")"), "");
}

}  // namespace
}  // namespace tavrin::pairing
