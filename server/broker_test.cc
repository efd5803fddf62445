// The pairing broker over real WebSockets: handshake, relaying between mutual contacts, refusals,
// session ends, pings, slow readers, shutdown, and sync hints reaching every connection.
#include "server/broker.h"

#include <cctype>
#include <chrono>
#include <cstdio>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "server/server_fixture.h"
#include "server/ws_test_client.h"
#include "testing/loopback.h"

namespace tavrin::server {
namespace {

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

using base::Json;
using namespace std::chrono_literals;

// Connect hands out clients that have passed the handshake, Envelope builds messages in the form
// the agent uses.
class BrokerTest : public ServerTest {
 protected:
  // Short enough for the control frame test to see several server pings quickly. The price is that
  // a client left unread for long may be dropped as idle.
  void Configure(ServerOptions& o) override { o.websocket_idle = 300ms; }
  std::unique_ptr<WsClient> Connect(const TestUser& u) {
    auto c = std::make_unique<WsClient>(server_->port(), u.access);
    // EXPECT and not ASSERT, since the function returns a value; a refused client is still handed
    // back and the test marked as failed.
    EXPECT_TRUE(c->accepted()) << "status " << c->status();
    return c;
  }
  // The timestamp is a fixed one with a fraction and an offset. The broker does not read it and
  // stamps each relayed message with its own time.
  static Json Envelope(const std::string& type, const Json& payload) {
    return Json{{"type", type}, {"payload", payload}, {"ts", "2024-05-01T10:00:00.5+02:00"}};
  }
};

TEST_P(BrokerTest, HandshakeNeedsAValidAccessToken) {
  TestUser ann = SignUp("ann@example.org");
  // The last token is a genuine refresh token: being known to the server is not enough, it has to
  // be an access token.
  for (const std::string& token : std::vector<std::string>{"", "nonsense", ann.refresh}) {
    SCOPED_TRACE(token);
    WsClient c(server_->port(), token);
    EXPECT_FALSE(c.accepted());
    EXPECT_EQ(c.status(), 401);
  }
  WsClient ok(server_->port(), ann.access);
  EXPECT_TRUE(ok.accepted());
}

TEST_P(BrokerTest, RelaysInviteAndAcceptWithTheSendersIdentity) {
  TestUser ann = SignUp("ann@example.org", "Ann");
  TestUser bob = SignUp("bob@example.org", "Bob");
  Befriend(ann, bob);
  AddDevice(ann, "AAAA-BBBB");
  AddDevice(bob, "CCCC-DDDD");
  auto a = Connect(ann);
  auto b1 = Connect(bob);
  auto b2 = Connect(bob);  // a second computer of Bob's
  ASSERT_TRUE(a->RunUntil([&] { return Call("GET", "/contacts/online", ann.access).json["online"] == Json{bob.id}; }));

  // What the agent sends: its own from_* left empty; a forged one is overwritten.
  a->Send(Envelope("pair_invite", Json{{"to_user_id", bob.id},
                                       {"from_user_id", "someone-else"},
                                       {"from_name", ""},
                                       {"device_name", "ann-mac"},
                                       {"syncthing_id", EngineId("AAAA-BBBB")}}));
  for (WsClient* b : {b1.get(), b2.get()}) {
    auto msg = b->Read();
    ASSERT_TRUE(msg.has_value());
    EXPECT_EQ((*msg)["type"], "pair_incoming");
    EXPECT_TRUE(base::ParseRFC3339((*msg)["ts"].get<std::string>()).ok());
    const Json& p = (*msg)["payload"];
    EXPECT_EQ(p["to_user_id"], bob.id);
    EXPECT_EQ(p["from_user_id"], ann.id);
    EXPECT_EQ(p["from_name"], "Ann");
    EXPECT_EQ(p["device_name"], "ann-mac");
    EXPECT_EQ(p["syncthing_id"], EngineId("AAAA-BBBB"));
  }

  b1->Send(Envelope(
      "pair_accept",
      Json{{"to_user_id", ann.id}, {"from_user_id", ""}, {"from_name", ""}, {"syncthing_id", EngineId("CCCC-DDDD")}}));
  auto accepted = a->Read();
  ASSERT_TRUE(accepted.has_value());
  EXPECT_EQ((*accepted)["type"], "pair_accepted");
  EXPECT_EQ((*accepted)["payload"], (Json{{"to_user_id", ann.id},
                                          {"from_user_id", bob.id},
                                          {"from_name", "Bob"},
                                          {"syncthing_id", EngineId("CCCC-DDDD")}}));

  // Without an engine ID the member is left out, as the agent writes it.
  b1->Send(Envelope("pair_accept", Json{{"to_user_id", ann.id}, {"from_user_id", ""}, {"from_name", ""}}));
  auto bare = a->Read();
  ASSERT_TRUE(bare.has_value());
  EXPECT_FALSE((*bare)["payload"].contains("syncthing_id"));
}

TEST_P(BrokerTest, BadMessagesGetAnErrorAndTheConnectionStays) {
  TestUser ann = SignUp("ann@example.org");
  TestUser bob = SignUp("bob@example.org");
  TestUser carol = SignUp("carol@example.org");
  Befriend(ann, bob);
  // Ann lists Carol but not the other way round, which is what the "not a mutual contact" case
  // needs.
  ASSERT_EQ(Call("POST", "/contacts", ann.access, Json{{"email", carol.email}}).status, 201);  // one-sided
  auto a = Connect(ann);
  auto c = Connect(carol);

  struct Case {
    std::string name;
    std::string text;
    std::string error;  // expected in the error's message
  };
  // The cases follow the order of the broker's checks. The engine ID case names a recipient that
  // does not exist and still expects "strings", because member types are checked before contacts.
  // Bob is a mutual contact without a connection, so the last case gets through all checks and
  // fails on delivery.
  const std::vector<Case> cases = {
      {"not JSON", "hello", "malformed"},
      {"not an object", "[1]", "malformed"},
      {"type not a string", R"({"type":5})", "malformed"},
      {"unknown type", R"({"type":"pair_withdraw","payload":{}})", "unknown message type"},
      {"no payload", R"({"type":"pair_invite"})", "payload"},
      {"no recipient", R"({"type":"pair_invite","payload":{"device_name":"x"}})", "to_user_id"},
      {"recipient a number", R"({"type":"pair_invite","payload":{"to_user_id":7}})", "to_user_id"},
      {"engine ID a number", R"({"type":"pair_accept","payload":{"to_user_id":"x","syncthing_id":1}})", "strings"},
      {"not a mutual contact", base::EncodeJSON(Envelope("pair_invite", Json{{"to_user_id", carol.id}})), "mutual"},
      {"recipient offline", base::EncodeJSON(Envelope("pair_invite", Json{{"to_user_id", bob.id}})), "not connected"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    a->Send(tc.text);
    // One error is read per message. A second one would be taken for the answer to the next case,
    // or show up in place of the pong at the end.
    auto msg = a->Read();
    ASSERT_TRUE(msg.has_value());
    EXPECT_EQ((*msg)["type"], "error");
    std::string message = (*msg)["payload"]["message"];
    EXPECT_NE(message.find(tc.error), std::string::npos) << message;
    c->Poll();  // Carol answers the server's pings meanwhile, however slow this loop is
  }
  // Still connected, and Carol got nothing.
  a->Send(Json{{"type", "ping"}});
  // The pong as the next message shows that the connection survived all ten bad messages and that
  // no further error was waiting.
  auto pong = a->Read();
  ASSERT_TRUE(pong.has_value());
  EXPECT_EQ((*pong)["type"], "pong");
  c->Send(Json{{"type", "ping"}});
  // Had any of the messages been relayed to Carol, it would have arrived before this pong.
  auto carols = c->Read();
  ASSERT_TRUE(carols.has_value());
  EXPECT_EQ((*carols)["type"], "pong");
}

// The recipient adds the device in "syncthing_id" to its engine on the broker's word, so the broker
// relays only the sender's own registered computers: not a made-up ID, not another user's, not
// one registered before proofs were asked and not proven since.
TEST_P(BrokerTest, EngineIdMustBeOneOfTheSendersComputers) {
  TestUser ann = SignUp("ann@example.org", "Ann");
  TestUser bob = SignUp("bob@example.org", "Bob");
  TestUser eve = SignUp("eve@example.org", "Eve");
  Befriend(ann, bob);
  AddDevice(ann, "ANN-MAC");
  AddDevice(bob, "BOB-MAC");
  AddDevice(eve, "EVE-MAC");
  AddDevice(ann, "ANN-OLD");
  ForgetProof(EngineId("ANN-OLD"));
  const std::string unproven = EngineId("ANN-OLD");
  auto a = Connect(ann);
  auto b = Connect(bob);
  ASSERT_TRUE(a->RunUntil([&] { return Call("GET", "/contacts/online", ann.access).json["online"] == Json{bob.id}; }));

  struct Case {
    std::string name;
    std::string type;
    std::string engine_id;
  };
  const std::vector<Case> forged = {
      {"invite with a made-up ID", "pair_invite", "FORG-ED00"},
      {"invite with the recipient's own ID", "pair_invite", EngineId("BOB-MAC")},
      {"invite with a third user's ID", "pair_invite", EngineId("EVE-MAC")},
      {"accept with another user's ID", "pair_accept", EngineId("EVE-MAC")},
      {"reject with another user's ID", "pair_reject", EngineId("BOB-MAC")},
      {"own ID in other letter case", "pair_invite", Lower(EngineId("ANN-MAC"))},
      {"own ID registered before proofs were asked", "pair_invite", unproven},
  };
  for (const auto& c : forged) {
    SCOPED_TRACE(c.name);
    a->Send(Envelope(c.type, Json{{"to_user_id", bob.id}, {"device_name", "mac"}, {"syncthing_id", c.engine_id}}));
    auto msg = a->Read();
    ASSERT_TRUE(msg.has_value());
    EXPECT_EQ((*msg)["type"], "error");
    EXPECT_EQ((*msg)["payload"]["message"], c.type + ": \"syncthing_id\" is not one of your registered computers");
  }
  // The real one still goes through, and it is the first thing Bob hears.
  a->Send(Envelope("pair_invite",
                   Json{{"to_user_id", bob.id}, {"device_name", "mac"}, {"syncthing_id", EngineId("ANN-MAC")}}));
  auto msg = b->Read();
  ASSERT_TRUE(msg.has_value());
  EXPECT_EQ((*msg)["type"], "pair_incoming");
  EXPECT_EQ((*msg)["payload"]["syncthing_id"], EngineId("ANN-MAC"));
}

TEST_P(BrokerTest, EndedSessionLosesItsConnections) {
  TestUser ann = SignUp("ann@example.org");
  TestUser laptop = ann;
  Login(laptop);  // a second sign-in, which stays
  auto a = Connect(ann);
  auto a_again = Connect(ann);
  auto l = Connect(laptop);
  // An answered ping shows that each connection is up and listed before the logout. Otherwise a
  // connection might be closed for being late and not for being found.
  for (WsClient* c : {a.get(), a_again.get(), l.get()}) {
    c->Send(Json{{"type", "ping"}});
    ASSERT_TRUE(c->Read().has_value());
  }

  ASSERT_EQ(Call("POST", "/auth/logout", ann.access, Json{{"refresh_token", ann.refresh}}).status, 204);
  for (WsClient* c : {a.get(), a_again.get()}) {
    // Read gives nothing once the connection has ended; closed() tells that from a read that
    // merely ran out of time.
    EXPECT_FALSE(c->Read().has_value());
    EXPECT_TRUE(c->closed());
  }
  l->Send(Json{{"type", "ping"}});
  // The laptop belongs to the same user but to another session. Connections are picked by session
  // ID, so it stays.
  auto pong = l->Read();
  ASSERT_TRUE(pong.has_value());
  EXPECT_EQ((*pong)["type"], "pong");
  EXPECT_FALSE(l->closed());
  // An access token of the ended sign-in opens nothing any more.
  WsClient late(server_->port(), ann.access);
  EXPECT_FALSE(late.accepted());
  EXPECT_EQ(late.status(), 401);

  // A spent refresh token presented again ends its sign-in too.
  Reply rotated = Call("POST", "/auth/refresh", "", Json{{"refresh_token", laptop.refresh}});
  ASSERT_EQ(rotated.status, 200);
  ASSERT_EQ(Call("POST", "/auth/refresh", "", Json{{"refresh_token", laptop.refresh}}).status, 401);
  // This connection was opened before the rotation with the older access token. It still goes,
  // because the broker remembers the session and not the token.
  EXPECT_FALSE(l->Read().has_value());
  EXPECT_TRUE(l->closed());
}

// Covers the server's side of the WebSocket protocol: answering pings, sending its own, and ending
// a connection whose message is too long.
TEST_F(BrokerTest, ControlFramesAndOversizedMessages) {
  TestUser ann = SignUp("ann@example.org");
  auto a = Connect(ann);
  // Our ping is answered with a pong.
  a->Ping();
  // The text ping gives Read something to wait for. Frames arrive in order, so the pong frame has
  // been handled by the time the text answer is there.
  a->Send(Json{{"type", "ping"}});
  ASSERT_TRUE(a->Read().has_value());
  EXPECT_GE(a->pongs(), 1);
  // An idle connection is pinged by the server and kept while it answers.
  ASSERT_TRUE(a->RunUntil([&] { return a->pings() >= 3; }));
  // Three pings with answers in between show that an idle client is kept as long as it responds.
  EXPECT_FALSE(a->closed());
  a->Send(Json{{"type", "ping"}});
  ASSERT_TRUE(a->Read().has_value());

  // A message over the limit ends the connection with 1009.
  a->Send(std::string(9000, 'x'));
  // 9000 bytes are too many, while messages with a type of 8000 characters are still answered in
  // the test of the peer that does not read.
  EXPECT_FALSE(a->Read().has_value());
  EXPECT_TRUE(a->closed());
  EXPECT_EQ(a->close_reason().code, websocket::close_code::too_big);
}

TEST_P(BrokerTest, LiveConnectionCountsAsOnlineUntilItCloses) {
  TestUser ann = SignUp("ann@example.org");
  TestUser bob = SignUp("bob@example.org");
  Befriend(ann, bob);
  // Asks over HTTP on each call, so the waits below see the server's current view and not a stored
  // one.
  auto online = [&] { return Call("GET", "/contacts/online", ann.access).json["online"]; };
  EXPECT_EQ(online(), Json::array());
  auto b = Connect(bob);
  // Waits, because the listing may follow the handshake with a short delay.
  ASSERT_TRUE(b->RunUntil([&] { return online() == Json{bob.id}; }));
  b->Close();
  b.reset();
  auto deadline = std::chrono::steady_clock::now() + 10s;
  // The server notices the close in its own time, so the list is polled for up to 10 s. No client
  // is left to run the wait on; if time runs out, the check after the loop reports it.
  while (online() != Json::array() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  EXPECT_EQ(online(), Json::array());
}

// A peer that sends and never reads: its answers pile up until the server gives up on it, with
// one of them half written at that moment.
TEST_F(BrokerTest, PeerThatNeverReadsIsClosedWithoutLosingTheServer) {
  TestUser ann = SignUp("ann@example.org");
  net::io_context ioc;
  // A bare stream instead of WsClient, so that nothing is read until the test asks for it.
  websocket::stream<beast::tcp_stream> ws(ioc);
  beast::get_lowest_layer(ws).connect(net::ip::tcp::endpoint(net::ip::make_address("127.0.0.1"), server_->port()));
  ws.handshake("127.0.0.1", "/ws?token=" + ann.access);
  // Each draws an error answer of about 8 KiB; together far more than the socket buffers hold.
  std::string message = base::EncodeJSON(Json{{"type", std::string(8000, 'x')}});
  beast::error_code ec;
  // 4000 messages of about 8000 bytes are some 32 MB. The loop ends early once a write fails,
  // which is the expected sign that the server has given up on this peer.
  for (int i = 0; i < 4000 && !ec; i++) {
    ws.text(true);
    ws.write(net::buffer(message), ec);
  }
  beast::get_lowest_layer(ws).expires_after(30s);
  beast::flat_buffer buffer;
  int answers = 0;
  // Now reads what is left in the socket: the answers that got through, and then the close frame,
  // which sets ec.
  for (;;) {
    ws.read(buffer, ec);
    if (ec) break;
    answers++;
    // Each read appends to the buffer, so it is emptied to keep the answers from piling up in it.
    buffer.consume(buffer.size());
  }
  // error::closed means that a proper close frame came after whole messages. Cutting the
  // connection off in the middle of an answer would give a different error here.
  EXPECT_EQ(ec, websocket::error::closed) << ec.message();
  EXPECT_EQ(ws.reason().code, websocket::close_code::normal);
  EXPECT_GT(answers, 0);  // as many as the socket buffers held, then the close
  EXPECT_EQ(Call("GET", "/contacts/online", ann.access).status, 200);  // still serving
}

TEST_F(BrokerTest, StopClosesConnectionsAsGoingAway) {
  TestUser ann = SignUp("ann@example.org");
  auto a = Connect(ann);
  // The answered ping makes sure that the connection is fully set up before the server is stopped.
  a->Send(Json{{"type", "ping"}});
  ASSERT_TRUE(a->Read().has_value());
  // Stop runs on a thread of its own, so this one is free to read and take part in the closing
  // meanwhile.
  std::thread stopper([&] { server_->Stop(); });
  EXPECT_FALSE(a->Read().has_value());
  EXPECT_TRUE(a->closed());
  EXPECT_EQ(a->close_reason().code, websocket::close_code::going_away);
  // Destroying a thread that was not joined ends the program. The checks since its start are
  // EXPECTs, which do not return early and so cannot skip this line.
  stopper.join();
}

// Connections held open while the test opens more: nobody answers pings meanwhile.
class BrokerLimitTest : public BrokerTest {
 protected:
  void Configure(ServerOptions& o) override {
    o.websocket_idle = 60s;
    o.broker_limits = limits_;
  }
  // Opens connections with the token from the source until one is refused or `most` are open;
  // the open ones are added to `open`, and the refusal's status is returned (0: none).
  int OpenUntilRefused(const std::string& token, const std::string& source, size_t most,
                       std::vector<std::unique_ptr<WsClient>>& open) {
    for (size_t i = 0; i < most; i++) {
      auto c = std::make_unique<WsClient>(server_->port(), token, source);
      if (!c->accepted()) return c->status();
      open.push_back(std::move(c));
    }
    return 0;
  }
  BrokerLimits limits_;
};

// One token opening connection after connection gets its account's share and no more, while
// others connect and the HTTP side answers; the share grows with the computers registered and
// frees as connections end.
TEST_P(BrokerLimitTest, OneAccountGetsAFewConnectionsPerComputer) {
  TestUser ann = SignUp("ann@example.org");
  TestUser bob = SignUp("bob@example.org");
  const size_t share = BrokerLimits{}.per_computer;

  constexpr int kAttempts = 200;
  std::vector<std::unique_ptr<WsClient>> anns;
  int accepted = 0;
  int refused = 0;
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < kAttempts; i++) {
    auto c = std::make_unique<WsClient>(server_->port(), ann.access);
    if (c->accepted()) {
      accepted++;
      anns.push_back(std::move(c));
    } else {
      EXPECT_EQ(c->status(), 429);
      refused++;
    }
  }
  double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  std::printf("%d upgrades with one token: %d accepted, %d refused with 429, %.1f ms in all\n", kAttempts, accepted,
              refused, ms);
  EXPECT_EQ(accepted, static_cast<int>(share));
  auto b = Connect(bob);
  EXPECT_EQ(Call("GET", "/me", bob.access).status, 200);

  // One computer: the same share; two: twice as many.
  AddDevice(ann, "ANN-MAC-1");
  EXPECT_EQ(OpenUntilRefused(ann.access, "127.0.0.1", 1, anns), 429);
  AddDevice(ann, "ANN-MAC-2");
  EXPECT_EQ(OpenUntilRefused(ann.access, "127.0.0.1", 4 * share, anns), 429);
  EXPECT_EQ(anns.size(), 2 * share);

  // A connection that ends gives its place back.
  anns.back()->Close();
  anns.pop_back();
  std::unique_ptr<WsClient> again;
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    again = std::make_unique<WsClient>(server_->port(), ann.access);
    if (again->accepted()) break;
    std::this_thread::yield();
  }
  EXPECT_TRUE(again->accepted());
}

// Many accounts from one address get that address's share, other addresses theirs, until the
// broker's whole share is taken; HTTP is still answered then.
TEST_F(BrokerLimitTest, ConnectionsArePerAddressAndInAll) {
  if (!testing::LoopbackRangeUsable()) GTEST_SKIP() << testing::kNoLoopbackRange;
  limits_.per_address = 6;
  limits_.total = 10;
  RestartServer();
  std::vector<TestUser> users;
  for (int i = 0; i < 4; i++) users.push_back(SignUp(fmt::format("user{}@example.org", i)));

  std::vector<std::unique_ptr<WsClient>> open;
  // Each account is within its own share of four; the address is not.
  EXPECT_EQ(OpenUntilRefused(users[0].access, "127.0.8.1", 4, open), 0);
  EXPECT_EQ(OpenUntilRefused(users[1].access, "127.0.8.1", 4, open), 429);
  EXPECT_EQ(open.size(), 6u);
  // From another address, until the broker is full.
  EXPECT_EQ(OpenUntilRefused(users[2].access, "127.0.8.2", 4, open), 0);
  EXPECT_EQ(OpenUntilRefused(users[3].access, "127.0.8.3", 4, open), 503);
  EXPECT_EQ(open.size(), 10u);
  EXPECT_EQ(Call("GET", "/me", users[3].access).status, 200);
  // A broker that is full refuses before it looks at the token.
  EXPECT_EQ(OpenUntilRefused("nonsense", "127.0.8.4", 1, open), 503);
}

// Each change reaches every connection of each user it concerns, once, naming what changed. The
// next message a connection gets is checked after every step, so a hint to anyone else shows up as
// a wrong message at that user's next step; the last step gives everyone one.
class SyncHintTest : public BrokerTest {
 protected:
  // The test makes its changes between reads, when nobody answers the broker's pings.
  void Configure(ServerOptions& o) override { o.websocket_idle = 60s; }
};

TEST_P(SyncHintTest, HintsReachEveryConnectionOfTheUsersAChangeConcerns) {
  TestUser ann = SignUp("ann@example.org");
  TestUser bob = SignUp("bob@example.org");
  TestUser carol = SignUp("carol@example.org");
  std::string ann_device = AddDevice(ann, "AAAA-BBBB");
  std::string bob_device = AddDevice(bob, "CCCC-DDDD");
  auto a = Connect(ann);
  auto b1 = Connect(bob);
  auto b2 = Connect(bob);
  auto c = Connect(carol);
  for (WsClient* client : {a.get(), b1.get(), b2.get(), c.get()}) {  // a pong: the broker has it listed
    client->Send(Json{{"type", "ping"}});
    auto pong = client->Read();
    ASSERT_TRUE(pong.has_value());
    ASSERT_EQ((*pong)["type"], "pong");
  }
  std::string folder, share;
  using Topics = std::vector<std::string>;
  struct Step {
    std::string name;
    std::function<void()> act;
    std::vector<std::pair<WsClient*, Topics>> want;
  };
  const Topics folders_invites = {"folders", "invites"};
  std::vector<Step> steps = {
      {"folder created",
       [&] {
         folder = base::StringOr(Call("POST", "/folders", ann.access, Json{{"label", "Docs"}}).json, "id");
       },
       {{a.get(), {"folders"}}}},
      {"folder shared",
       [&] {
         share = base::StringOr(Call("POST", "/folder-shares/" + folder, ann.access, Json{{"email", bob.email}}).json,
                                "id");
       },
       {{a.get(), folders_invites}, {b1.get(), folders_invites}, {b2.get(), folders_invites}}},
      {"invitation accepted",
       [&] { EXPECT_EQ(Call("POST", "/folder-invites/" + share + "/accept", bob.access).status, 200); },
       {{a.get(), folders_invites}, {b1.get(), folders_invites}, {b2.get(), folders_invites}}},
      {"path set",
       [&] {
         EXPECT_EQ(Call("PUT", "/folder-paths/" + folder + "/" + bob_device, bob.access,
                        Json{{"local_path", "/home/bob/Docs"}})
                       .status,
                   200);
       },
       {{a.get(), {"folders"}}, {b1.get(), {"folders"}}, {b2.get(), {"folders"}}}},
      {"folder renamed",
       [&] {
         EXPECT_EQ(Call("PATCH", "/folders/" + folder, ann.access, Json{{"label", "Papers"}}).status, 200);
       },
       {{a.get(), folders_invites}, {b1.get(), folders_invites}, {b2.get(), folders_invites}}},
      {"command queued",
       [&] {
         EXPECT_EQ(Call("POST", "/devices/" + ann_device + "/command", ann.access, Json{{"command", "upgrade"}}).status,
                   201);
       },
       {{a.get(), {"commands"}}}},
      {"share revoked",
       [&] { EXPECT_EQ(Call("DELETE", "/folder-shares/" + folder + "/" + share, ann.access).status, 204); },
       {{a.get(), folders_invites}, {b1.get(), folders_invites}, {b2.get(), folders_invites}}},
      {"folder deleted",
       [&] { EXPECT_EQ(Call("DELETE", "/folders/" + folder, ann.access).status, 204); },
       {{a.get(), folders_invites}}},
      {"a computer each",
       [&] {
         AddDevice(ann, "EEEE-FFFF");
         AddDevice(bob, "GGGG-HHHH");
         AddDevice(carol, "JJJJ-KKKK");
       },
       {{a.get(), {"devices"}}, {b1.get(), {"devices"}}, {b2.get(), {"devices"}}, {c.get(), {"devices"}}}},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    step.act();
    for (const auto& [client, topics] : step.want) {
      auto msg = client->Read();
      ASSERT_TRUE(msg.has_value());
      EXPECT_EQ((*msg)["type"], "sync_hint");
      EXPECT_TRUE(base::ParseRFC3339((*msg)["ts"].get<std::string>()).ok());
      EXPECT_EQ((*msg)["payload"], (Json{{"topics", topics}}));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Stores, BrokerTest, BothStores(), StoreName);
INSTANTIATE_TEST_SUITE_P(Stores, SyncHintTest, BothStores(), StoreName);
INSTANTIATE_TEST_SUITE_P(Stores, BrokerLimitTest, BothStores(), StoreName);

}  // namespace
}  // namespace tavrin::server
