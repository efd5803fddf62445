// Two server instances on one PostgreSQL database: sign-in, pairing, presence and sign-out across
// them, and a killed instance losing nothing it had answered.
#include "server/cluster.h"

#include <signal.h>

#include <atomic>
#include <set>
#include <thread>

#include "base/mutex.h"
#include "base/subprocess.h"
#include "server/server_fixture.h"
#include "server/server_process.h"
#include "server/ws_test_client.h"
#include "testing/build_paths.h"
#include "testing/eventually.h"
#include "testing/json_call.h"

namespace tavrin::server {
namespace {

using base::Json;
using namespace std::chrono_literals;

// Two instances on one PostgreSQL database, as behind a load balancer: server_ and second_.
class ClusterTest : public ServerTest {
 protected:
  ClusterTest() { store_ = StoreKind::kPostgres; }

  void Configure(ServerOptions& o) override { o.presence_ttl = kPresenceTtl; }

  void SetUp() override {
    ServerTest::SetUp();
    if (HasFatalFailure()) return;
    ServerOptions o;
    o.port = 0;
    o.threads = 2;
    o.data_dir = dir_.Join("data");  // for the shared secret.key
    o.database = database_;
    o.password_cost = PasswordCost::Minimum();
    o.presence_ttl = kPresenceTtl;
    auto s = Server::Start(o);
    ASSERT_TRUE(s.ok()) << s.error().message();
    second_ = std::move(*s);
  }

  void TearDown() override {
    second_.reset();
    ServerTest::TearDown();
  }

  // Runs the calls in fn against another instance.
  template <typename F>
  auto On(const std::string& base_url, F fn) {
    via_ = base_url;
    auto out = fn();
    via_.clear();
    return out;
  }

  std::unique_ptr<WsClient> Connect(const Server& at, const TestUser& u) {
    auto c = std::make_unique<WsClient>(at.port(), u.access);
    EXPECT_TRUE(c->accepted()) << "status " << c->status();
    return c;
  }

  // Whether `who`, asking at that instance, sees exactly these contacts online.
  bool OnlineIs(const std::string& base_url, const TestUser& who, const Json& expected) {
    return On(base_url, [&] { return Call("GET", "/contacts/online", who.access).json["online"]; }) == expected;
  }

  static constexpr std::chrono::seconds kPresenceTtl{2};
  std::unique_ptr<Server> second_;
};

TEST_F(ClusterTest, SignInAtOneIsServedByTheOther) {
  TestUser ann = SignUp("ann@example.org");
  std::string other = second_->BaseURL();
  EXPECT_EQ(On(other, [&] { return Call("GET", "/me", ann.access).status; }), 200);
  std::string dev = On(other, [&] { return AddDevice(ann, "ANN-ENGINE"); });
  ASSERT_FALSE(dev.empty());
  EXPECT_EQ(Call("GET", "/devices", ann.access).json["devices"][0]["id"], dev);
  // Tokens rotated at one instance are the only valid ones at the other.
  Reply refreshed = On(other, [&] { return Call("POST", "/auth/refresh", "", Json{{"refresh_token", ann.refresh}}); });
  ASSERT_EQ(refreshed.status, 200);
  EXPECT_EQ(Call("POST", "/auth/refresh", "", Json{{"refresh_token", ann.refresh}}).status, 401);
  EXPECT_EQ(Call("GET", "/me", refreshed.json["access_token"].get<std::string>()).status, 401)
      << "a reused refresh token ends the whole sign-in, whichever instance sees it";
}

TEST_F(ClusterTest, PairingPresenceAndSignOutCrossInstances) {
  TestUser ann = SignUp("ann@example.org", "Ann");
  TestUser bob = SignUp("bob@example.org", "Bob");
  Befriend(ann, bob);
  AddDevice(ann, "ANN-ENGINE");
  std::string other = second_->BaseURL();

  auto a = Connect(*server_, ann);
  auto b = Connect(*second_, bob);
  ASSERT_TRUE(testing::Eventually([&] { return OnlineIs("", ann, Json{bob.id}); }, 30s));
  ASSERT_TRUE(testing::Eventually([&] { return OnlineIs(other, bob, Json{ann.id}); }, 30s));

  // Short enough for a notification, and long enough to need the mailbox row.
  for (size_t name_size : {8u, 7850u}) {
    std::string device_name(name_size, 'm');
    a->Send(Json{
        {"type", "pair_invite"},
        {"payload", {{"to_user_id", bob.id}, {"device_name", device_name}, {"syncthing_id", EngineId("ANN-ENGINE")}}}});
    auto incoming = b->Read();
    ASSERT_TRUE(incoming.has_value()) << "size " << name_size;
    EXPECT_EQ((*incoming)["type"], "pair_incoming");
    EXPECT_EQ((*incoming)["payload"]["from_user_id"], ann.id);
    EXPECT_EQ((*incoming)["payload"]["from_name"], "Ann");
    EXPECT_EQ((*incoming)["payload"]["device_name"], device_name);
    EXPECT_EQ((*incoming)["payload"]["syncthing_id"], EngineId("ANN-ENGINE"));
  }
  b->Send(Json{{"type", "pair_accept"}, {"payload", {{"to_user_id", ann.id}}}});
  auto accepted = a->Read();
  ASSERT_TRUE(accepted.has_value());
  EXPECT_EQ((*accepted)["type"], "pair_accepted");
  EXPECT_EQ((*accepted)["payload"]["from_user_id"], bob.id);

  // The vouching holds across instances too: bob has no computer with that ID.
  b->Send(Json{{"type", "pair_invite"},
               {"payload", {{"to_user_id", ann.id}, {"device_name", "x"}, {"syncthing_id", EngineId("ANN-ENGINE")}}}});
  auto refused = b->Read();
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ((*refused)["type"], "error");
  EXPECT_FALSE(a->Read(300ms).has_value());

  // Signing out at the first instance closes bob's connection at the second, and his presence goes.
  ASSERT_EQ(Call("POST", "/auth/logout", bob.access).status, 204);
  EXPECT_FALSE(b->Read().has_value());
  EXPECT_TRUE(b->closed());
  EXPECT_TRUE(testing::Eventually([&] { return OnlineIs("", ann, Json::array()); }, 30s));
}

TEST_F(ClusterTest, KilledInstanceLosesNothingItAnswered) {
  TestUser ann = SignUp("ann@example.org");
  TestUser bob = SignUp("bob@example.org");
  Befriend(ann, bob);
  // In a process of its own, so that it can be killed.
  ServerProcess doomed(
      {"--listen", "127.0.0.1:0", "--data", dir_.Join("data"), "--database", database_, "--presence-ttl", "2"});
  std::string url = doomed.WaitForUrl();
  ASSERT_FALSE(url.empty()) << doomed.Output();
  uint16_t port = static_cast<uint16_t>(std::stoi(url.substr(url.rfind(':') + 1)));
  WsClient bob_there(port, bob.access);
  ASSERT_TRUE(bob_there.accepted());
  ASSERT_TRUE(testing::Eventually([&] { return OnlineIs("", ann, Json{bob.id}); }, 30s));

  // Folders are created at the doomed instance while it is killed; every one it answered 201 for
  // must be there afterwards.
  base::Mutex mu;
  std::set<std::string> answered;
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    base::HttpClient http(base::HttpClient::Options{
        .timeout = std::chrono::seconds(5), .proxy_from_environment = false, .follow_redirects = false});
    for (int i = 0; !stop; i++) {
      base::HttpRequest req;
      req.method = "POST";
      req.url = url + "/folders";
      req.headers = {{"Authorization", "Bearer " + ann.access}, {"Content-Type", "application/json"}};
      req.body = base::EncodeJSON(Json{{"label", "f" + std::to_string(i)}});
      auto res = http.Do(*base::Context::Background(), req);
      if (!res.ok()) continue;
      auto body = base::ParseJSON(res->body);
      if (res->status == 201 && body.ok()) {
        base::MutexLock lock(mu);
        answered.insert(base::StringOr(*body, "id"));
      }
    }
  });
  ASSERT_TRUE(testing::Eventually(
      [&] {
        base::MutexLock lock(mu);
        return answered.size() >= 20;
      },
      60s));
  ASSERT_TRUE(doomed.process().Signal(SIGKILL).ok());
  doomed.process().Wait();
  stop = true;
  writer.join();

  std::set<std::string> listed;
  Reply folders = Call("GET", "/folders", ann.access);
  ASSERT_EQ(folders.status, 200) << folders.body;
  for (const auto& f : folders.json["folders"]) listed.insert(f["id"].get<std::string>());
  for (const auto& id : answered) EXPECT_EQ(listed.count(id), 1u) << "folder " << id << " was answered 201";
  // The dead instance's broker connections stop counting once it has missed its beats.
  EXPECT_TRUE(testing::Eventually([&] { return OnlineIs("", ann, Json::array()); }, 30s));
}

}  // namespace
}  // namespace tavrin::server
