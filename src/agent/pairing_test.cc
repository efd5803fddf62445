// Pairing with contacts through the broker, and by a device ID typed into the dashboard.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent/agent_fixture.h"
#include "api/tokens.h"
#include "base/mutex.h"
#include "base/strings.h"
#include "syncthing/client.h"
#include "testing/fake_broker.h"

namespace tavrin::agent {
namespace {

int PortOf(const std::string& url) { return std::stoi(url.substr(url.rfind(':') + 1)); }

TEST(ValidDeviceID, OnlyTheEngineForm) {
  const std::string good = kIDAnn;
  std::string lower = good;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  std::string plain = good;
  plain.erase(std::remove(plain.begin(), plain.end(), '-'), plain.end());
  struct Case {
    std::string id;
    bool valid;
  };
  const Case cases[] = {
      {kIDAnn, true},
      {kIDBea, true},
      {kIDXav, true},
      {"", false},
      {good.substr(0, 62) + "T", false},                                           // wrong check character
      {"7HIV7J2-YBAL6FX-" + good.substr(16), false},                               // one data character changed
      {"7HIV7J2-YBAL6FW-OTEAOUN-D54PQIP-GQN5PH4-66P5H5X-DRDXWPK-6PGIEQ1", false},  // not base32
      {kPeerB, false},
      {lower, false},
      {plain, false},
      {good + "\n", false},
      {good.substr(0, 7) + " " + good.substr(8), false},
  };
  for (const auto& c : cases) EXPECT_EQ(ValidDeviceID(c.id), c.valid) << base::Quote(c.id);
}

std::string HostName() {
  char buf[256] = {};
  EXPECT_EQ(gethostname(buf, sizeof buf - 1), 0);
  return buf;
}

FakeEngineFolder SharedFolder(const std::string& path) {
  FakeEngineFolder f;
  f.id = syncthing::kSharedFolderID;
  f.label = syncthing::kSharedFolderLabel;
  f.path = path;
  return f;
}

bool SharesWith(const FakeEngine& engine, const std::string& id) {
  auto f = engine.Folder(syncthing::kSharedFolderID);
  return f.has_value() && std::count(f->devices.begin(), f->devices.end(), id) == 1;
}

// Runs an agent's broker connection on a task of its own until the object goes.
class PairingLoop {
 public:
  explicit PairingLoop(Agent& agent) : thread_([this, &agent] { AgentTestPeer(agent).PairingLoop(ctx_); }) {}
  ~PairingLoop() {
    ctx_->Cancel();
    thread_.join();
  }

 private:
  base::ContextPtr ctx_ = base::WithCancel(base::Context::Background());
  std::thread thread_;
};

// The agent against a fake broker; each test scripts the signed-in user's contacts.
class PairingTest : public AgentTest {
 protected:
  // What an agent hands to the notifications, as "kind|text".
  struct Notices {
    base::Mutex mu;
    std::vector<std::string> sent GUARDED_BY(mu);
    std::function<void(const std::string&, const std::string&)> Hook() {
      return [this](const std::string& kind, const std::string& text) {
        base::MutexLock lock(mu);
        sent.push_back(kind + "|" + text);
      };
    }
    std::vector<std::string> Sent() {
      base::MutexLock lock(mu);
      return sent;
    }
  };

  Options PairingOptions() {
    Options o = ShortOptions();
    o.pairing_url = broker_.base_url();
    o.pairing.retry_delay = 100ms;
    return o;
  }
  static void SetContacts(FakeHttpServer& account, Json contacts) {
    std::string body = Json{{"contacts", contacts}}.dump();
    account.Handle("GET", "/contacts", [body](const RecordedRequest&) { return FakeResponse(200, body); });
  }
  static Json Contact(const std::string& id, const std::string& name, bool mutual) {
    return {{"id", id}, {"email", id + "@example.com"}, {"display_name", name}, {"mutual", mutual}};
  }
  // What the broker delivers, as it fills in the sender.
  void Deliver(const std::string& type, const std::string& from, const std::string& engine_id) {
    Json payload = {{"to_user_id", "user-ann"}, {"from_user_id", from}, {"from_name", "Xavier"}};
    if (type == "pair_incoming") payload["device_name"] = "studio";
    payload["syncthing_id"] = engine_id;
    broker_.Push(Json{{"type", type}, {"payload", payload}}.dump());
  }
  bool WaitForSessions(int n) {
    return broker_.WaitUntil([&] { return broker_.Sessions() == n; });
  }
  bool WaitForMessages(size_t n) {
    return broker_.WaitUntil([&] { return broker_.Messages().size() == n; });
  }
  static Json Sent(const testing::BrokerMessage& m) { return Json::parse(m.text); }

  testing::FakeBroker broker_;
};

// A second agent with a context of its own, ended before the agent goes.
struct OtherAgent {
  ~OtherAgent() {
    ctx->Cancel();
    agent.reset();
  }
  base::ContextPtr ctx = base::WithCancel(base::Context::Background());
  std::unique_ptr<Agent> agent;
};

TEST_F(PairingTest, ContactsPairThroughTheBroker) {
  // Ann is the fixture's computer; Bea has one of her own. The broker knows both by their tokens.
  Computer bea;
  engine_->SetMyID(kIDAnn);
  bea.engine->SetMyID(kIDBea);
  broker_.AddUser("tok-ann", "user-ann", "Ann");
  broker_.AddUser("tok-bea", "user-bea", "Bea");
  SetContacts(account_, Json::array({Contact("user-bea", "Bea", true)}));
  SetContacts(bea.account, Json::array({Contact("user-ann", "Ann", true)}));
  for (auto [c, token] : {std::pair<Computer*, std::string>{&me_, "tok-ann"}, {&bea, "tok-bea"}}) {
    c->cfg.auth_token = token;
    ASSERT_TRUE(api::SaveTokens(c->data.path(), token, "r").ok());
  }
  MakeAgent(PairingOptions());
  OtherAgent b;
  auto made = Agent::New(bea.cfg, PairingOptions());
  ASSERT_TRUE(made.ok()) << made.error().message();
  b.agent = std::move(*made);
  Notices ann_notices, bea_notices;
  agent_->SetNotify(ann_notices.Hook());
  b.agent->SetNotify(bea_notices.Hook());
  ASSERT_TRUE(Steps().OnSyncthingReady(ctx_).ok());
  ASSERT_TRUE(AgentTestPeer(*b.agent).OnSyncthingReady(b.ctx).ok());
  PairingLoop ann_loop(*agent_);
  PairingLoop bea_loop(*b.agent);
  ASSERT_TRUE(broker_.WaitUntil(
      [&] { return broker_.UserSessions("user-ann") == 1 && broker_.UserSessions("user-bea") == 1; }));

  ASSERT_TRUE(agent_->PairWithContact(ctx_, "user-bea").ok());

  const std::string host = HostName();
  ASSERT_TRUE(log_.WaitFor("[pairing] incoming pair request from Ann (" + host + ")"));
  ASSERT_TRUE(log_.WaitFor("[pairing] accepted pair with Ann, Syncthing sync starting"));
  ASSERT_TRUE(log_.WaitFor("[pairing] pair accepted by user-bea, adding their device"));
  ASSERT_TRUE(log_.WaitFor("[pairing] paired with user-bea — Syncthing sync active"));
  EXPECT_EQ(EngineDeviceName(*bea.engine, kIDAnn), "Ann (" + host + ")");
  EXPECT_TRUE(SharesWith(*bea.engine, kIDAnn));
  EXPECT_EQ(EngineDeviceName(*engine_, kIDBea), "user-bea");
  EXPECT_TRUE(SharesWith(*engine_, kIDBea));
  // Each side is told, by the name it knows the other by.
  // Told right after the line above: waited for, as the line may come first.
  EXPECT_TRUE(Eventually([&] { return !ann_notices.Sent().empty(); }, 10s));
  EXPECT_EQ(ann_notices.Sent(), std::vector<std::string>{"paired|Paired with Bea"});
  EXPECT_EQ(bea_notices.Sent(), std::vector<std::string>{"paired|Paired with Ann"});

  auto sent = broker_.Messages();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(Sent(sent[0])["type"], "pair_invite");
  EXPECT_EQ(Sent(sent[0])["payload"], (Json{{"to_user_id", "user-bea"},
                                            {"from_user_id", ""},
                                            {"from_name", ""},
                                            {"device_name", host},
                                            {"syncthing_id", kIDAnn}}));
  EXPECT_EQ(Sent(sent[1])["type"], "pair_accept");
  EXPECT_EQ(Sent(sent[1])["payload"],
            (Json{{"to_user_id", "user-ann"}, {"from_user_id", ""}, {"from_name", ""}, {"syncthing_id", kIDBea}}));
}

TEST_F(PairingTest, EachPendingFolderInvitationIsNotifiedOnce) {
  Json invites = Json::array({
      {{"share_id", "s1"},
       {"folder_label", "Photos"},
       {"owner_name", "Bea"},
       {"owner_email", "bea@x"},
       {"status", "pending"}},
      {{"share_id", "s2"}, {"folder_label", "Old"}, {"owner_name", "Bea"}, {"status", "accepted"}},
      {{"share_id", "s3"},
       {"folder_label", "Tax \"2026\""},
       {"owner_name", ""},
       {"owner_email", "cy@x"},
       {"status", "pending"}},
      {{"share_id", 7}, {"status", "pending"}},  // not from this server: skipped, not thrown on
  });
  account_.Handle("GET", "/folder-invites", [&](const RecordedRequest&) {
    return FakeResponse(200, Json{{"invites", invites}}.dump());
  });
  cfg_.auth_token = "tok";
  MakeAgent();
  Notices notices;
  agent_->SetNotify(notices.Hook());
  Steps().NotifyNewInvites(ctx_);
  Steps().NotifyNewInvites(ctx_);  // the next hint: nothing new
  EXPECT_EQ(notices.Sent(),
            (std::vector<std::string>{R"(folder_invite|Bea invited you to the folder "Photos")",
                                      R"(folder_invite|cy@x invited you to the folder "Tax \"2026\"")"}));
}

// Nothing from a sender who is not a mutual contact, and no malformed device ID, reaches the engine,
// and no answer goes out.
TEST_F(PairingTest, RefusedBeforeTheEngine) {
  enum Listing { kAbsent, kOneWay, kMutual, kUnreadable };
  struct Case {
    const char* name;
    bool signed_in;
    Listing xavier;
    const char* type;
    std::string engine_id;
    std::string want_log;
  };
  // want_log empty: the message leaves no line of its own beyond the request's first one.
  const Case cases[] = {
      {"not a contact", true, kAbsent, "pair_incoming", kIDXav, ""},
      {"one-way contact", true, kOneWay, "pair_accepted", kIDXav, ""},
      {"contact list unreadable", true, kUnreadable, "pair_incoming", kIDXav, ""},
      {"signed out", false, kMutual, "pair_accepted", kIDXav, ""},
      {"empty device ID", true, kMutual, "pair_incoming", "", "[pairing] add device failed: invalid device ID \"\""},
      {"malformed device ID", true, kMutual, "pair_accepted", "../../x\ny",
       "[pairing] add accepted device failed: invalid device ID \"../../x\\ny\""},
      {"bad check character", true, kMutual, "pair_incoming", std::string(kIDXav).substr(0, 62) + "A",
       "[pairing] add device failed: invalid device ID \""},
  };
  int sessions = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LogCapture log;
    if (c.xavier == kUnreadable) {
      account_.Handle("GET", "/contacts", [](const RecordedRequest&) { return FakeResponse(500); });
    } else {
      Json list = Json::array({Contact("user-bea", "Bea", true)});
      if (c.xavier != kAbsent) list.push_back(Contact("user-xav", "Xavier", c.xavier == kMutual));
      SetContacts(account_, list);
    }
    cfg_.auth_token = c.signed_in ? "tok" : "";
    auto case_ctx = base::WithCancel(ctx_);
    MakeAgent(PairingOptions());
    ASSERT_TRUE(Steps().OnSyncthingReady(case_ctx).ok());
    {
      PairingLoop loop(*agent_);
      ASSERT_TRUE(WaitForSessions(++sessions));
      bool accepted = std::string(c.type) == "pair_accepted";
      if (accepted) {
        // Invited first, so only the check under test can refuse the acceptance.
        size_t sent = broker_.Messages().size();
        ASSERT_TRUE(agent_->PairWithContact(case_ctx, "user-xav").ok());
        ASSERT_TRUE(WaitForMessages(sent + 1));
      }
      size_t before = broker_.Messages().size();
      Deliver(c.type, "user-xav", c.engine_id);
      // Messages are handled one after the other: once the marker's line is there, the message
      // before it has been handled in full.
      Deliver("pair_rejected", "marker", "");
      ASSERT_TRUE(log.WaitFor("[pairing] pair request rejected by marker"));
      if (!c.want_log.empty()) {
        EXPECT_TRUE(log.Contains(c.want_log));
      }
      EXPECT_FALSE(log.Contains("[pairing] ignored"));
      if (c.want_log.empty()) {
        // Refused: an incoming request leaves its first line and nothing else, an acceptance
        // nothing at all; the marker's line is the other one.
        EXPECT_EQ(log.Count("[pairing]"), accepted ? 1 : 2);
        if (!accepted) {
          EXPECT_TRUE(log.Contains("[pairing] incoming pair request from Xavier (studio)"));
        }
      }
      // Queued after anything the handler might have sent: it must arrive alone.
      ASSERT_TRUE(agent_->PairWithContact(case_ctx, "sentinel").ok());
      ASSERT_TRUE(WaitForMessages(before + 1));
      EXPECT_EQ(Sent(broker_.Messages().back())["payload"]["to_user_id"], "sentinel");
      EXPECT_EQ(broker_.Messages().size(), before + 1);
    }
    EXPECT_EQ(EngineDeviceName(*engine_, c.engine_id), "");
    EXPECT_FALSE(SharesWith(*engine_, c.engine_id));
    EXPECT_FALSE(log.Contains("Syncthing sync"));  // neither success line
    case_ctx->Cancel();
    agent_.reset();
  }
}

// A mutual contact's "pair_accepted" pairs only when this agent invited that user within the window;
// otherwise the engine is not touched and one line says why.
TEST_F(PairingTest, AcceptedOnlyAfterOurInvitation) {
  struct Case {
    const char* name;
    const char* invited;         // whom this agent invited first; nobody when null
    std::chrono::seconds later;  // how long after the invitation the acceptance comes
    bool pairs;
  };
  // The pairing case last: the engine is shared by the cases.
  const Case cases[] = {
      {"unsolicited", nullptr, 0s, false},
      {"someone else invited", "user-bea", 0s, false},
      {"invitation too old", "user-xav", 10min + 1s, false},
      {"within the window", "user-xav", 10min, true},
  };
  SetContacts(account_, Json::array({Contact("user-bea", "Bea", true), Contact("user-xav", "Xavier", true)}));
  cfg_.auth_token = "tok";
  std::atomic<base::Clock::rep> elapsed{0};
  const auto start = base::Clock::now();
  Options o = PairingOptions();
  o.clock = [&] { return start + base::Clock::duration(elapsed.load()); };
  int sessions = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LogCapture log;
    elapsed = 0;
    auto case_ctx = base::WithCancel(ctx_);
    MakeAgent(o);
    ASSERT_TRUE(Steps().OnSyncthingReady(case_ctx).ok());
    {
      PairingLoop loop(*agent_);
      ASSERT_TRUE(WaitForSessions(++sessions));
      if (c.invited != nullptr) {
        size_t sent = broker_.Messages().size();
        ASSERT_TRUE(agent_->PairWithContact(case_ctx, c.invited).ok());
        ASSERT_TRUE(WaitForMessages(sent + 1));
      }
      elapsed = std::chrono::duration_cast<base::Clock::duration>(c.later).count();
      Deliver("pair_accepted", "user-xav", kIDXav);
      Deliver("pair_rejected", "marker", "");
      ASSERT_TRUE(log.WaitFor("[pairing] pair request rejected by marker"));
      if (c.pairs) {
        EXPECT_TRUE(log.Contains("[pairing] paired with user-xav — Syncthing sync active"));
        EXPECT_EQ(EngineDeviceName(*engine_, kIDXav), "user-xav");
        EXPECT_TRUE(SharesWith(*engine_, kIDXav));
        EXPECT_EQ(log.Count("[pairing] ignored"), 0);
      } else {
        for (const auto& w : engine_->Writes()) EXPECT_EQ(w.body.find(kIDXav), std::string::npos) << w.target;
        EXPECT_EQ(EngineDeviceName(*engine_, kIDXav), "");
        EXPECT_FALSE(SharesWith(*engine_, kIDXav));
        EXPECT_EQ(log.Count("[pairing] ignored pair acceptance from user-xav: no invitation sent to them in the "
                            "last 10m0s"),
                  1);
        EXPECT_EQ(log.Count("[pairing]"), 2);  // that line and the marker's
      }
    }
    case_ctx->Cancel();
    agent_.reset();
  }
}

TEST_F(PairingTest, AcceptsBeforeOwnDeviceIDIsKnown) {
  // The engine kept the shared folder from an earlier run but has not been ready in this one.
  engine_->AddFolder(SharedFolder(data_.Join("shared")));
  cfg_.auth_token = "tok";
  SetContacts(account_, Json::array({Contact("user-xav", "Xavier", true)}));
  MakeAgent(PairingOptions());
  PairingLoop loop(*agent_);
  ASSERT_TRUE(WaitForSessions(1));
  // A second request from the same computer is accepted again.
  for (size_t round = 1; round <= 2; ++round) {
    Deliver("pair_incoming", "user-xav", kIDXav);
    ASSERT_TRUE(WaitForMessages(round));
  }
  for (const auto& m : broker_.Messages()) {
    EXPECT_EQ(Sent(m)["type"], "pair_accept");
    EXPECT_EQ(Sent(m)["payload"], (Json{{"to_user_id", "user-xav"}, {"from_user_id", ""}, {"from_name", ""}}));
  }
  EXPECT_EQ(EngineDeviceName(*engine_, kIDXav), "Xavier (studio)");
  EXPECT_TRUE(SharesWith(*engine_, kIDXav));
  EXPECT_EQ(engine_->Devices().size(), 2u);  // itself and Xavier's, once
  EXPECT_TRUE(
      Eventually([&] { return log_.Count("[pairing] accepted pair with Xavier, Syncthing sync starting") == 2; }));
}

TEST_F(PairingTest, InvitationWaitsForTheBroker) {
  broker_.RefuseHandshakes(503);
  MakeAgent(PairingOptions());  // nobody signed in
  PairingLoop loop(*agent_);
  auto st = agent_->PairWithContact(ctx_, "user-bea");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "syncthing not ready yet — device ID unknown");

  ASSERT_TRUE(Steps().OnSyncthingReady(ctx_).ok());
  ASSERT_TRUE(log_.WaitFor("[ws] connect failed: "));
  EXPECT_TRUE(agent_->PairWithContact(ctx_, "user-bea").ok());  // queued, not delivered
  broker_.RefuseHandshakes(0);
  ASSERT_TRUE(WaitForMessages(1));
  auto sent = broker_.Messages();
  EXPECT_EQ(Sent(sent[0])["type"], "pair_invite");
  EXPECT_EQ(Sent(sent[0])["payload"], (Json{{"to_user_id", "user-bea"},
                                            {"from_user_id", ""},
                                            {"from_name", ""},
                                            {"device_name", HostName()},
                                            {"syncthing_id", kMyID}}));
  EXPECT_EQ(broker_.Handshakes().back().target, "/ws?token=");

  for (const char* path : {"", "/home/u/file.txt", "relative"}) {
    auto link = agent_->CreateShareLink(ctx_, path);
    ASSERT_FALSE(link.ok());
    EXPECT_EQ(link.error().message(), "share links available in Phase 5");
  }
}

// The server is down when the agent starts; once it answers again the session completes by itself:
// signed in, registered, the heartbeat going, the broker joined with the new token.
TEST_F(PairingTest, RestoreWithTheServerDownCompletesWhenItAnswers) {
  const std::string url = ClosedURL();
  cfg_.server_url = url;
  ASSERT_TRUE(api::SaveTokens(data_.path(), "a1", "r1").ok());
  broker_.RefuseHandshakes(503);  // the broker is down with its server
  Options o = PairingOptions();
  o.refresh_retry = 50ms;
  o.token_refresh = 1h;
  MakeAgent(o);

  agent_->RestoreSession();
  EXPECT_TRUE(log_.Contains("[main] session restore failed: cannot reach server at " + url + ": "));
  EXPECT_FALSE(agent_->IsLoggedIn());
  ASSERT_TRUE(Steps().OnSyncthingReady(ctx_).ok());
  auto loop_ctx = base::WithCancel(ctx_);
  std::thread refresh([&] { Steps().TokenRefreshLoop(loop_ctx); });
  std::thread heartbeat([&] { Steps().HeartbeatLoop(loop_ctx); });
  auto pairing = std::make_unique<PairingLoop>(*agent_);

  // Offline for a few attempts: nothing is lost.
  ASSERT_TRUE(Eventually([&] { return log_.Count("[agent] session refresh failed: cannot reach server at ") >= 2; }));
  auto saved = api::LoadTokens(data_.path());
  ASSERT_TRUE(saved.ok());
  EXPECT_EQ(saved->refresh, "r1");
  EXPECT_FALSE(log_.Contains("session expired"));

  // The server comes back at the same address.
  FakeHttpServer up(PortOf(url));
  up.Handle("POST", "/auth/refresh", [](const RecordedRequest& r) {
    if (Json::parse(r.body).value("refresh_token", "") != "r1")
      return FakeResponse(401, R"({"error":"invalid refresh token"})");
    return FakeResponse(200, R"({"access_token":"a2","refresh_token":"r2"})");
  });
  up.Handle("POST", "/devices",
            [](const RecordedRequest&) { return FakeResponse(201, R"({"id":"srv-1","syncthing_device_id":"x"})"); });
  up.Handle("PUT", "/heartbeat/srv-1", [](const RecordedRequest&) { return FakeResponse(200, "{}"); });
  ASSERT_TRUE(Eventually([&] { return agent_->AuthToken() == "a2"; }));
  EXPECT_TRUE(log_.WaitFor("[agent] session restored"));
  ASSERT_TRUE(Eventually([&] { return Steps().ServerDeviceId() == "srv-1"; }));
  ASSERT_TRUE(Eventually([&] {
    for (const auto& r : up.Requests()) {
      if (r.method == "PUT" && r.Header("Authorization") == "Bearer a2") return true;
    }
    return false;
  }));
  broker_.RefuseHandshakes(0);
  ASSERT_TRUE(WaitForSessions(1));
  EXPECT_EQ(broker_.Handshakes().back().target, "/ws?token=a2");
  saved = api::LoadTokens(data_.path());
  ASSERT_TRUE(saved.ok());
  EXPECT_EQ(saved->access, "a2");
  EXPECT_EQ(saved->refresh, "r2");

  loop_ctx->Cancel();
  refresh.join();
  heartbeat.join();
  pairing.reset();
  ctx_->Cancel();  // the agent's other tasks end before the server here goes
  agent_.reset();
}

TEST_F(PairingTest, BrokerTokenFollowsTheSession) {
  account_.Handle("POST", "/auth/login", [](const RecordedRequest&) {
    return FakeResponse(200, R"({"access_token":"a1","refresh_token":"r1"})");
  });
  MakeAgent(PairingOptions());
  ASSERT_TRUE(agent_->Login(ctx_, "u@example.com", "pw", "").ok());
  PairingLoop loop(*agent_);
  ASSERT_TRUE(WaitForSessions(1));
  agent_->Logout(ctx_);
  broker_.Close(1000);
  ASSERT_TRUE(WaitForSessions(2));
  auto hs = broker_.Handshakes();
  ASSERT_EQ(hs.size(), 2u);
  EXPECT_EQ(hs[0].target, "/ws?token=a1");
  EXPECT_EQ(hs[1].target, "/ws?token=");
}

TEST_F(AgentTest, PairManual) {
  MakeAgent();
  auto st = agent_->PairManual(ctx_, "", "laptop");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "device ID is required");
  EXPECT_TRUE(engine_->Writes().empty());

  // No shared folder yet: the device stays added, the share fails.
  st = agent_->PairManual(ctx_, kIDBea, "laptop");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "share folder: folder \"wendrake-shared\" not found in syncthing config");
  EXPECT_EQ(EngineDeviceName(*engine_, kIDBea), "laptop");

  // An empty name is passed on as it is.
  engine_->AddFolder(SharedFolder(data_.Join("shared")));
  ASSERT_TRUE(agent_->PairManual(ctx_, kIDXav, "").ok());
  EXPECT_TRUE(SharesWith(*engine_, kIDXav));
  auto devices = engine_->Devices();
  EXPECT_TRUE(
      std::any_of(devices.begin(), devices.end(), [](const auto& d) { return d.id == kIDXav && d.name.empty(); }));

  // What cannot be paired with never reaches the engine, and the reason is plain.
  engine_->SetMyID(kIDBea);
  const std::pair<std::string, std::string> refused[] = {
      {"not-a-device", "That is not a valid device ID"},
      {"TP43UJT-EC3EBMQ-G6YS5AX-F4WQWNP-45WH7XP-XEWUPY6-LPPQMCK-U63FXQM", "That is not a valid device ID"},
      {kIDBea, "That is this computer's own ID"},
  };
  auto writes = engine_->Writes().size();
  for (const auto& [id, why] : refused) {
    st = agent_->PairManual(ctx_, id, "x");
    ASSERT_FALSE(st.ok()) << id;
    EXPECT_EQ(st.error().message(), why) << id;
  }
  EXPECT_EQ(engine_->Writes().size(), writes);

  // The engine's own refusal still comes back wrapped.
  engine_->server().Handle("POST", "/rest/config/devices", [](const RecordedRequest&) {
    return FakeResponse(400, "invalid device ID\n", "text/plain");
  });
  st = agent_->PairManual(ctx_, kIDAnn, "x");
  ASSERT_FALSE(st.ok());
  EXPECT_THAT(st.error().message(), ::testing::StartsWith("add device to syncthing: "));
  EXPECT_FALSE(SharesWith(*engine_, kIDAnn));
}

// A broker connection, the first or a new one, runs every loop once: hints sent while it was down
// are lost.
TEST_F(PairingTest, BrokerConnectionWakesTheLoopsAndTheHintsItCarriesToo) {
  broker_.AddUser("tok", "user-ann", "Ann");
  cfg_.auth_token = "tok";
  std::atomic<int> polls{0};
  account_.Handle("GET", "/devices/commands", [&](const RecordedRequest&) {
    ++polls;
    return FakeResponse(200, R"({"commands":[]})");
  });
  Options o = PairingOptions();
  o.command_poll = 1h;
  MakeAgent(o);
  ASSERT_TRUE(Steps().OnSyncthingReady(ctx_).ok());
  std::thread poll([&] { Steps().CommandPollLoop(ctx_); });
  {
    PairingLoop loop(*agent_);
    ASSERT_TRUE(WaitForSessions(1));
    ASSERT_TRUE(Eventually([&] { return polls == 1; }));
    EXPECT_EQ(agent_->Hints().topics["invites"], 1u);  // the page reloads its invitations too
    broker_.Push(R"({"type":"sync_hint","payload":{"topics":["commands",7,"future"]},"ts":"2026-01-01T00:00:00Z"})");
    ASSERT_TRUE(Eventually([&] { return polls == 2; }));
    EXPECT_EQ(agent_->Hints().seq, 2u);
    EXPECT_EQ(agent_->Hints().topics["future"], 1u);
    broker_.Close(1001);  // the agent redials
    ASSERT_TRUE(Eventually([&] { return polls == 3; }));
  }
  ctx_->Cancel();
  poll.join();
  EXPECT_EQ(log_.Count("[ws] server error"), 0);
}

}  // namespace
}  // namespace tavrin::agent
