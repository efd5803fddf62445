// The broker client against in-process WebSocket servers: dialling, retries and their pauses, the
// read limit, the send queue, dispatch, pong deadlines, the closing frame and TLS verification.
#include "pairing/client.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json.h"
#include "base/mutex.h"
#include "testing/fake_broker.h"
#include "testing/log_capture.h"

namespace tavrin::pairing {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAreArray;
using testing::FakeBroker;
using testing::FakeBrokerOptions;
using testing::LogCapture;

// Short periods for tests; long ones where a test must show a timer did not play a part.
ClientOptions Fast() {
  ClientOptions o;
  o.handshake_timeout = 5s;
  // At 30s neither the read deadline nor a ping comes due in a test that ends quickly; the test
  // about pongs lowers both.
  o.read_deadline = 30s;
  o.ping_period = 30s;
  o.write_deadline = 5s;
  // The expected log texts in DialFailuresAreLoggedAndRetried spell out this value as "retrying in
  // 200ms", so the two change together.
  o.retry_delay = 200ms;
  return o;
}

// Connect on a task of its own, cancelled and joined when the object goes.
class Running {
 public:
  // Keeps only a reference to the client inside the thread's lambda, so the client must outlive
  // this object.
  explicit Running(PairingClient& client)
      : ctx_(base::WithCancel(base::Context::Background())), thread_([this, &client] { client.Connect(ctx_); }) {}
  ~Running() { Stop(); }
  // May run twice, once from a test and again from the destructor: after the first join the thread
  // is no longer joinable, so the second join is skipped. When it returns, Connect has returned
  // too, and no callback from that thread can still be running.
  void Stop() {
    ctx_->Cancel();
    if (thread_.joinable()) thread_.join();
  }

 private:
  // Must stay above thread_: members are built in declaration order, and the new thread reads ctx_
  // as soon as it starts.
  base::ContextPtr ctx_;
  std::thread thread_;
};

// What the callbacks saw, in order.
class Calls {
 public:
  void Wire(PairingClient& c) {
    c.on_pair_request = [this](const PairRequest& r) {
      Add(fmt::format("request {}|{}|{}|{}", r.from_user_id, r.from_name, r.device_name, r.syncthing_id));
    };
    c.on_pair_accepted = [this](const std::string& user, const std::string& id) {
      Add(fmt::format("accepted {}|{}", user, id));
    };
    c.on_pair_rejected = [this](const std::string& user) { Add(fmt::format("rejected {}", user)); };
    c.on_sync_hint = [this](const std::vector<std::string>& topics) {
      Add(fmt::format("hint {}", fmt::join(topics, ",")));
    };
  }
  std::vector<std::string> Get() const {
    base::MutexLock lock(mu_);
    return calls_;
  }
  bool Has(const std::string& call) const {
    auto all = Get();
    return std::find(all.begin(), all.end(), call) != all.end();
  }

 private:
  void Add(std::string s) {
    base::MutexLock lock(mu_);
    calls_.push_back(std::move(s));
  }
  mutable base::Mutex mu_;
  std::vector<std::string> calls_ GUARDED_BY(mu_);
};

// The server URL has a path and a query of its own to show that both are replaced. The token has a
// space and an ampersand to show the escaping: "s3cret tok&" goes out as "s3cret+tok%26".
TEST(PairingClientTest, DialsPlainWebSocketWithTokenOnly) {
  FakeBroker broker;
  LogCapture log;
  PairingClient client(broker.base_url() + "/api?x=1", "s3cret tok&", Fast());
  Running run(client);

  ASSERT_TRUE(broker.WaitUntil([&] { return broker.Sessions() == 1; }));
  // The broker counts the session and the client logs the connection on separate threads, so one
  // does not imply the other and both are awaited.
  ASSERT_TRUE(log.WaitFor("[ws] connected to pairing broker"));
  auto hs = broker.Handshakes();
  ASSERT_EQ(hs.size(), 1u);
  EXPECT_EQ(hs[0].target, "/ws?token=s3cret+tok%26");
  EXPECT_EQ(hs[0].Header("Host"), fmt::format("127.0.0.1:{}", broker.port()));
  // No subprotocol, no compression, no cookies or credentials besides the token.
  for (const char* name : {"Sec-WebSocket-Protocol", "Sec-WebSocket-Extensions", "Cookie", "Authorization"}) {
    EXPECT_EQ(hs[0].Header(name), "") << name;
  }
  // Stopping first puts the lines logged during shutdown into the search as well. Looking for
  // "s3cret" alone finds the token both raw and escaped, since escaping leaves letters and digits
  // as they are.
  run.Stop();
  for (const auto& m : log.Messages()) EXPECT_EQ(m.find("s3cret"), std::string::npos) << m;
}

TEST(PairingClientTest, DialFailuresAreLoggedAndRetried) {
  // A listener that never accepts: the TCP handshake completes, the HTTP upgrade never does.
  int silent = ::socket(AF_INET, SOCK_STREAM, 0);
  // Zeroed, so the port is 0 and the kernel picks a free one at bind; getsockname then writes the
  // chosen port back into this struct.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // The backlog lets the kernel complete several TCP handshakes though nothing calls accept, so a
  // retry also gets as far as waiting for the upgrade.
  ASSERT_EQ(::listen(silent, 8), 0);
  socklen_t len = sizeof addr;
  ::getsockname(silent, reinterpret_cast<sockaddr*>(&addr), &len);
  int silent_port = ntohs(addr.sin_port);

  // A port nobody listens on: bound, then released.
  int closed_port;
  {
    FakeBroker gone;
    closed_port = gone.port();
  }

  struct Case {
    std::string server;
    std::string logged;
  };
  // The unclosed bracket fails in URL parsing, before any dial, so its expected text has no "dial"
  // part and stops after the quoted URL. The other two differ in how the dial ends: refused at
  // once, or timed out.
  const Case cases[] = {
      {"http://[::1", "[ws] connect failed: parse \"http://[::1\""},
      {fmt::format("http://127.0.0.1:{}", closed_port),
       fmt::format("[ws] connect failed: dial 127.0.0.1:{}: Connection refused — retrying in 200ms", closed_port)},
      {fmt::format("http://127.0.0.1:{}", silent_port),
       fmt::format("[ws] connect failed: dial 127.0.0.1:{}: i/o timeout — retrying in 200ms", silent_port)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server);
    // A fresh capture for each case, so a line from an earlier one cannot satisfy the wait.
    LogCapture log;
    auto opts = Fast();
    // Lets the silent listener run into its timeout after 300ms instead of the 5s from Fast.
    opts.handshake_timeout = 300ms;
    PairingClient client(c.server, "tok", opts);
    Running run(client);
    ASSERT_TRUE(log.WaitFor(c.logged));
  }
  ::close(silent);
}

// An empty token does not hold the client back: it dials, is refused and tries again. A token set
// later is used by a following dial without restarting Connect.
TEST(PairingClientTest, EmptyTokenDialsAndRetriesAfterDelayUntilTokenSet) {
  FakeBroker broker;
  broker.RefuseHandshakes(401);
  LogCapture log;
  auto opts = Fast();
  opts.retry_delay = 300ms;
  PairingClient client(broker.base_url(), "", opts);
  Running run(client);

  // The third handshake begins only after the client has dealt with two refusals, so a repeated
  // log line would already be there when the count is checked.
  ASSERT_TRUE(broker.WaitUntil([&] { return broker.Handshakes().size() >= 3; }));
  auto hs = broker.Handshakes();
  EXPECT_EQ(hs[0].target, "/ws?token=");
  EXPECT_EQ(hs[1].target, "/ws?token=");
  // Only a lower bound: a slow machine may stretch the gap, but nothing may shorten it below the
  // delay.
  EXPECT_GE(hs[1].at - hs[0].at, 300ms);
  // The same refusal at every retry is one line; a different one is a line of its own.
  const std::string refused = fmt::format("[ws] connect failed: dial 127.0.0.1:{}: handshake refused: ", broker.port());
  EXPECT_EQ(log.Count(refused), 1);
  EXPECT_TRUE(log.Contains(refused + "401 Unauthorized — retrying in 300ms"));
  broker.RefuseHandshakes(403);
  ASSERT_TRUE(log.WaitFor(refused + "403 Forbidden — retrying in 300ms"));
  // Taken once the 403 line is out. Two further handshakes mean that at least one more 403 has
  // been handled, so the total of 2 is one line for 401 and one for 403.
  auto seen = broker.Handshakes().size();
  ASSERT_TRUE(broker.WaitUntil([&] { return broker.Handshakes().size() >= seen + 2; }));
  EXPECT_EQ(log.Count(refused), 2);
  EXPECT_EQ(broker.Sessions(), 0);

  // The token goes in before the broker stops refusing; the other way round, a retry in between
  // could connect with the empty token.
  client.SetToken("fresh");
  broker.RefuseHandshakes(0);
  ASSERT_TRUE(broker.WaitUntil([&] { return broker.Sessions() == 1; }));
  EXPECT_EQ(broker.Handshakes().back().target, "/ws?token=fresh");
  EXPECT_TRUE(log.WaitFor("[ws] connected to pairing broker"));
}

// A broker (or a proxy before it) that accepts and closes at once is redialled once per retry delay,
// not in a tight loop; a connection that lived long enough is redialled at once.
TEST(PairingClientTest, ShortConnectionsWaitTheRetryDelay) {
  struct Case {
    std::string name;
    // A connection that lasted less than this counts as short. With 10s each one closed on accept
    // is short; with 0s none is.
    base::Duration short_connection;
    base::Duration retry_delay;
    base::Duration min_gap;  // between two handshakes
  } cases[] = {
      {"closed at once", 10s, 300ms, 300ms},
      // Every connection counts as long-lived; the delay is far longer than a redial takes, so a
      // pause would show, and still bounded, so a slow machine can never hold the test past its limit.
      {"lived long enough", 0s, 30s, 0s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeBroker broker;
    broker.CloseOnAccept(true);
    LogCapture log;
    auto opts = Fast();
    opts.short_connection = c.short_connection;
    opts.retry_delay = c.retry_delay;
    PairingClient client(broker.base_url(), "tok", opts);
    Running run(client);

    // In the second case this wait is the real check: three sessions with a 30s pause between them
    // would need a full minute, while a gap of at least 0s proves nothing.
    ASSERT_TRUE(broker.WaitUntil([&] { return broker.Sessions() >= 3; }));
    auto hs = broker.Handshakes();
    ASSERT_GE(hs.size(), 3u);
    for (size_t i = 1; i < hs.size(); ++i) EXPECT_GE(hs[i].at - hs[i - 1].at, c.min_gap) << i;
    // Three sessions need at least two disconnects before them. The third may or may not have been
    // logged yet, hence no exact count.
    EXPECT_GE(log.Count("[ws] disconnected — reconnecting..."), 2);
    EXPECT_FALSE(log.Contains("[ws] connect failed"));
  }
}

// A "pair_rejected" of exactly n bytes, its user ID padded out with "x".
std::string RejectedEnvelopeOfSize(size_t n) {
  // n must be at least the length of head and tail, 51 + 3 = 54 bytes, or the unsigned subtraction
  // below wraps around. For 8192 the user ID is 8138 characters long.
  std::string head = R"({"type":"pair_rejected","payload":{"from_user_id":")";
  std::string tail = R"("}})";
  return head + std::string(n - head.size() - tail.size(), 'x') + tail;
}

TEST(PairingClientTest, ReadLimit) {
  struct Case {
    size_t size;
    bool kept;
  };
  // The two sizes sit on either side of the limit: 8192 bytes is the largest message accepted,
  // 8193 the smallest refused.
  for (const Case c : {Case{8192, true}, Case{8193, false}}) {
    SCOPED_TRACE(c.size);
    FakeBroker broker;
    LogCapture log;
    PairingClient client(broker.base_url(), "tok", Fast());
    Calls calls;
    calls.Wire(client);
    Running run(client);
    ASSERT_TRUE(broker.WaitUntil([&] { return broker.Sessions() == 1; }));  // a push needs the session
    ASSERT_TRUE(log.WaitFor("[ws] connected to pairing broker"));
    std::string text = RejectedEnvelopeOfSize(c.size);
    ASSERT_EQ(text.size(), c.size);
    broker.Push(text);
    if (c.kept) {
      ASSERT_TRUE(broker.WaitUntil([&] { return !calls.Get().empty(); }));
      // Counting works because the fixed parts of the envelope contain no "x" of their own.
      auto padding = static_cast<size_t>(std::count(text.begin(), text.end(), 'x'));
      EXPECT_EQ(calls.Get()[0], "rejected " + std::string(padding, 'x'));
      EXPECT_EQ(broker.Sessions(), 1);
      EXPECT_FALSE(log.Contains("[ws] disconnected"));
      continue;
    }
    // The client closes with 1009 (message too big) and dials again at once.
    ASSERT_TRUE(broker.WaitUntil([&] { return broker.Sessions() == 2 && !broker.Closes().empty(); }));
    auto closes = broker.Closes();
    // Sessions are numbered from 1, so this is the connection that received the large message and
    // not its successor.
    EXPECT_EQ(closes[0].session, 1);
    EXPECT_EQ(closes[0].code, 1009);
    // A message over the limit is dropped whole; no callback gets a shortened user ID.
    EXPECT_TRUE(calls.Get().empty());
    EXPECT_TRUE(log.Contains("[ws] disconnected — reconnecting..."));
    EXPECT_FALSE(log.Contains("[ws] connect failed"));
  }
}

TEST(PairingClientTest, QueueHolds32UntilConnectedAndSendsInOrder) {
  FakeBroker broker;
  PairingClient client(broker.base_url(), "tok", Fast());
  for (int i = 0; i < 32; i++) {
    ASSERT_TRUE(
        client.SendEnvelope(kMsgPairInvite, PairInvitePayload{fmt::format("u{}", i), "", "", "studio", "DEV-A"}).ok());
  }
  auto full = client.SendEnvelope(kMsgPairInvite, PairInvitePayload{"u32", "", "", "", ""});
  ASSERT_FALSE(full.ok());
  EXPECT_EQ(full.error().message(), "send buffer full");

  Running run(client);
  ASSERT_TRUE(broker.WaitUntil([&] { return broker.Messages().size() == 32; }));
  auto messages = broker.Messages();
  const std::regex shape(
      R"re(^\{"type":"pair_invite","payload":\{"to_user_id":"u(\d+)","from_user_id":"","from_name":"","device_name":"studio","syncthing_id":"DEV-A"\},"ts":"([^"]+)"\}\n$)re");
  for (int i = 0; i < 32; i++) {
    SCOPED_TRACE(i);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(messages[i].text, m, shape)) << messages[i].text;
    EXPECT_EQ(m[1].str(), std::to_string(i));
    auto ts = base::ParseRFC3339(m[2].str());
    ASSERT_TRUE(ts.ok()) << m[2].str();
    EXPECT_LT(std::chrono::abs(std::chrono::system_clock::now() - *ts), 1min);
    EXPECT_EQ(messages[i].session, 1);
  }

  // With the queue drained there is room again, on the open connection; so with a record of
  // any shape.
  ASSERT_TRUE(client.SendEnvelope(kMsgPairAccept, PairResponsePayload{"u7", "", "", ""}).ok());
  ASSERT_TRUE(client.SendEnvelope("custom", base::OrderedJson{{"b", 1}, {"a", "<"}}).ok());
  ASSERT_TRUE(broker.WaitUntil([&] { return broker.Messages().size() == 34; }));
  messages = broker.Messages();
  EXPECT_EQ(messages[32].text.substr(0, messages[32].text.find(",\"ts\"")),
            R"({"type":"pair_accept","payload":{"to_user_id":"u7","from_user_id":"","from_name":""})");
  EXPECT_EQ(messages[33].text.substr(0, messages[33].text.find(",\"ts\"")),
            R"({"type":"custom","payload":{"b":1,"a":"\u003c"})");
}

// Sends the whole table over one connection and compares the complete list of callbacks, so an
// extra call fails the test just as a missing one does.
TEST(PairingClientTest, DispatchesGoodMessagesAndSkipsBadOnesOnTheSameConnection) {
  FakeBroker broker;
  LogCapture log;
  PairingClient client(broker.base_url(), "tok", Fast());
  Calls calls;
  calls.Wire(client);
  Running run(client);
  ASSERT_TRUE(broker.WaitUntil([&] { return broker.Sessions() == 1; }));

  struct Case {
    const char* text;
    const char* call;  // the callback it fires, or null
  };
  // Bad messages that name a sender use "u9", which is in no expected call, so one that slips
  // through is easy to spot in the failure output. The last entry is good and works as a marker:
  // messages are handled in order, so once it has arrived those before it are done.
  const Case cases[] = {
      {R"({"type":"pair_incoming","payload":{"to_user_id":"me","from_user_id":"u1","from_name":"Ann","device_name":"studio","syncthing_id":"DEV-A"},"ts":"2024-05-01T10:00:00.5+02:00"})",
       "request u1|Ann|studio|DEV-A"},
      {R"({"type":"pair_accepted","payload":{"from_user_id":"u2","syncthing_id":"DEV-B"},"ts":null,"extra":1})",
       "accepted u2|DEV-B"},
      {R"({"type":"pair_rejected","payload":{"from_user_id":"u3"}})", "rejected u3"},
      {R"({"type":"pair_accepted","payload":null})", "accepted |"},
      {R"({"type":"sync_hint","payload":{"topics":["folders","invites"]},"ts":"2024-05-01T10:00:00Z"})",
       "hint folders,invites"},
      {R"({"type":"sync_hint","payload":{"topics":["devices",3,null,"later"]}})", "hint devices,later"},
      {R"({"type":"sync_hint","payload":{"topics":"devices"}})", "hint "},
      // Skipped: not an envelope, bad "ts", payloads of the wrong shape or missing.
      {"not json", nullptr},
      {R"(["pair_rejected"])", nullptr},
      {R"({"type":7,"payload":{"from_user_id":"u9"}})", nullptr},
      {R"({"type":"pair_rejected","payload":{"from_user_id":"u9"},"ts":"yesterday"})", nullptr},
      {R"({"type":"pair_rejected","payload":{"from_user_id":"u9"},"ts":12})", nullptr},
      {R"({"type":"pair_incoming"})", nullptr},
      {R"({"type":"pair_incoming","payload":"u9"})", nullptr},
      {R"({"type":"pair_accepted","payload":{"from_user_id":"u9","syncthing_id":5}})", nullptr},
      {R"({"type":"pair_rejected","payload":[]})", nullptr},
      // Changes nothing.
      {R"({"type":"pong"})", nullptr},
      {R"({"type":"PAIR_REJECTED","payload":{"from_user_id":"u9"}})", nullptr},
      {R"({"type":"something_new","payload":{"from_user_id":"u9"}})", nullptr},
      // Logged with an empty text, and with the broker's text.
      {R"({"type":"error"})", nullptr},
      {R"({"type":"error","payload":{"message":"slow down"}})", nullptr},
      {R"({"type":"pair_rejected","payload":{"from_user_id":"last"}})", "rejected last"},
  };
  std::vector<std::string> want;
  for (const auto& c : cases) {
    broker.Push(c.text);
    if (c.call) want.push_back(c.call);
  }
  ASSERT_TRUE(broker.WaitUntil([&] { return calls.Has("rejected last"); }));
  EXPECT_THAT(calls.Get(), ElementsAreArray(want));

  auto messages = log.Messages();
  // Compares whole lines, because a substring search for the empty error would also be satisfied
  // by the "slow down" line.
  EXPECT_NE(std::find(messages.begin(), messages.end(), "[ws] server error: "), messages.end());
  EXPECT_NE(std::find(messages.begin(), messages.end(), "[ws] server error: slow down"), messages.end());
  // Still the first session, so no bad message cost the connection.
  EXPECT_EQ(broker.Sessions(), 1);
  EXPECT_FALSE(log.Contains("[ws] disconnected"));
  // Messages of a type this agent does not know pass without a line (an older agent and a hint).
  EXPECT_FALSE(log.Contains("something_new"));
  EXPECT_FALSE(log.Contains("PAIR_REJECTED"));
}

TEST(PairingClientTest, ReadDeadlineMovesOnlyWithPongs) {
  {
    SCOPED_TRACE("pongs answered: the connection stays");
    FakeBroker broker;
    LogCapture log;
    auto opts = Fast();
    // Six pings fit into one read deadline, so a late pong or two does not end the connection.
    opts.ping_period = 50ms;
    opts.read_deadline = 300ms;
    PairingClient client(broker.base_url(), "tok", opts);
    Running run(client);
    // Fifteen pings span well over two read deadlines.
    ASSERT_TRUE(broker.WaitUntil([&] { return broker.Pings() >= 15; }));
    EXPECT_EQ(broker.Sessions(), 1);
    EXPECT_FALSE(log.Contains("[ws] disconnected"));
  }
  {
    SCOPED_TRACE("pongs withheld: reconnect");
    FakeBroker broker;
    // The client's pings still go out here, so this also shows that sending alone does not move
    // the deadline.
    broker.WithholdPongs(true);
    LogCapture log;
    auto opts = Fast();
    opts.ping_period = 50ms;
    opts.read_deadline = 300ms;
    PairingClient client(broker.base_url(), "tok", opts);
    Running run(client);
    ASSERT_TRUE(broker.WaitUntil([&] { return broker.Sessions() >= 2; }));
    EXPECT_TRUE(log.Contains("[ws] disconnected — reconnecting..."));
    // The new dial succeeded, so the loss must be logged as a disconnect and not as a failed
    // connect.
    EXPECT_FALSE(log.Contains("[ws] connect failed"));
  }
}

TEST(PairingClientTest, CancellationSendsNormalCloseWithEmptyReason) {
  FakeBroker broker;
  LogCapture log;
  PairingClient client(broker.base_url(), "tok", Fast());
  {
    Running run(client);
    // Cancelling earlier could catch the client in mid-dial, with no open session to send a close
    // on.
    ASSERT_TRUE(log.WaitFor("[ws] connected to pairing broker"));
    run.Stop();  // returns once Connect has
  }
  // Connect may return before the broker has read the close frame, so the record is awaited.
  ASSERT_TRUE(broker.WaitUntil([&] { return !broker.Closes().empty(); }));
  auto closes = broker.Closes();
  ASSERT_EQ(closes.size(), 1u);
  EXPECT_EQ(closes[0].session, 1);
  EXPECT_EQ(closes[0].code, 1000);
  EXPECT_EQ(closes[0].reason, "");
  // A single handshake shows that cancellation ends the retry loop instead of starting another
  // dial.
  EXPECT_EQ(broker.Handshakes().size(), 1u);
}

// The account moved to another server: the connection to the old one, which holds the old
// session, is closed, and the next dial goes to the new one with the token then in force.
TEST(PairingClientTest, MovingToAnotherServerClosesTheOldConnection) {
  FakeBroker old_broker, new_broker;
  LogCapture log;
  PairingClient client(old_broker.base_url(), "old-token", Fast());
  Running run(client);
  ASSERT_TRUE(log.WaitFor("[ws] connected to pairing broker"));

  client.SetServerURL(old_broker.base_url());  // where it already is: nothing to do
  client.SetToken("new-token");
  client.SetServerURL(new_broker.base_url());
  ASSERT_TRUE(old_broker.WaitUntil([&] { return !old_broker.Closes().empty(); }));
  EXPECT_EQ(old_broker.Closes()[0].code, 1000);
  ASSERT_TRUE(new_broker.WaitUntil([&] { return new_broker.Sessions() == 1; }));
  EXPECT_EQ(new_broker.Handshakes()[0].target, "/ws?token=new-token");
  ASSERT_EQ(old_broker.Handshakes().size(), 1u);
  EXPECT_EQ(old_broker.Handshakes()[0].target, "/ws?token=old-token");
}

// Each failing case breaks just one condition: the authority is unknown although the names match,
// or the authority is trusted but the certificate names another host.
TEST(PairingClientTest, SecureBrokerIsVerified) {
  struct Case {
    const char* name;
    std::vector<std::string> cert_names;
    bool trust_ca;
    const char* host;
    bool connects;
  };
  const Case cases[] = {
      {"trusted, by address", {"localhost", "127.0.0.1"}, true, "127.0.0.1", true},
      {"trusted, by name", {"localhost", "127.0.0.1"}, true, "localhost", true},
      {"unknown CA", {"localhost", "127.0.0.1"}, false, "127.0.0.1", false},
      {"certificate for another host", {"broker.invalid"}, true, "127.0.0.1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeBroker broker(FakeBrokerOptions{true, c.cert_names});
    LogCapture log;
    auto opts = Fast();
    // Without this the client has no reason to accept the broker's certificate authority, which is
    // what the "unknown CA" case needs.
    if (c.trust_ca) opts.extra_ca_file = broker.ca_file();
    PairingClient client(fmt::format("https://{}:{}", c.host, broker.port()), "tok", opts);
    Calls calls;
    calls.Wire(client);
    Running run(client);

    if (!c.connects) {
      ASSERT_TRUE(log.WaitFor("certificate verify failed"));
      EXPECT_TRUE(log.Contains(fmt::format("[ws] connect failed: dial {}:{}: ", c.host, broker.port())));
      // Verification fails before the upgrade, so the broker must not have counted a session.
      EXPECT_EQ(broker.Sessions(), 0);
      continue;
    }
    ASSERT_TRUE(broker.WaitUntil([&] { return broker.Sessions() == 1; }));
    // TLS server name indication carries host names, not IP addresses, so a dial by address sends
    // none. The std::string makes == compare text and not pointers.
    EXPECT_EQ(broker.Handshakes()[0].sni, std::string(c.host) == "localhost" ? "localhost" : "");
    broker.Push(R"({"type":"pair_accepted","payload":{"from_user_id":"u2","syncthing_id":"DEV-B"}})");
    ASSERT_TRUE(client.SendEnvelope(kMsgPairAccept, PairResponsePayload{"u2", "", "", "DEV-A"}).ok());
    // One message in each direction shows that the encrypted connection carries traffic both ways.
    ASSERT_TRUE(broker.WaitUntil([&] { return calls.Has("accepted u2|DEV-B") && broker.Messages().size() == 1; }));
    run.Stop();
    ASSERT_TRUE(broker.WaitUntil([&] { return !broker.Closes().empty(); }));
    EXPECT_EQ(broker.Closes()[0].code, 1000);
  }
}

}  // namespace
}  // namespace tavrin::pairing
