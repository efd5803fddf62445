// Registering computers on proof of their engine's key, heartbeats, and commands queued for one's
// own computer and taken once.
#include "server/devices.h"

#include <cctype>
#include <string>
#include <vector>

#include "server/server_fixture.h"

namespace tavrin::server {
namespace {

using base::Json;

class DevicesTest : public ServerTest {};

std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

TEST_P(DevicesTest, RegistrationIsIdempotentPerUserAndEngineId) {
  TestUser ann = SignUp("ann@example.org");
  Json body = DeviceBody(ann, "STUDIO", "studio");
  body["username"] = "ann";
  body["agent_version"] = "0.4.20";
  Reply first = Call("POST", "/devices", ann.access, body);
  ASSERT_EQ(first.status, 201) << first.body;
  const std::vector<std::string> keys = {
      "id",           "user_id",    "name",     "username", "platform", "syncthing_device_id", "agent_version",
      "last_seen_at", "created_at", "proven_at"};
  for (const auto& k : keys) EXPECT_TRUE(first.json.contains(k)) << k;
  EXPECT_EQ(first.json["user_id"], ann.id);
  EXPECT_EQ(first.json["syncthing_device_id"], EngineId("STUDIO"));
  EXPECT_TRUE(first.json["last_seen_at"].is_null());
  EXPECT_EQ(first.json["proven_at"], first.json["created_at"]);

  Advance(std::chrono::seconds(90));
  Json again_body = DeviceBody(ann, "STUDIO", "studio");
  again_body["agent_version"] = "0.4.21";
  Reply again = Call("POST", "/devices", ann.access, again_body);
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(again.json["id"], first.json["id"]);
  EXPECT_EQ(again.json["agent_version"], "0.4.21");
  EXPECT_NE(again.json["proven_at"], first.json["proven_at"]);

  // One computer signed in to another account: a record of its own there.
  TestUser bob = SignUp("bob@example.org");
  Reply bobs = Call("POST", "/devices", bob.access, DeviceBody(bob, "STUDIO"));
  EXPECT_EQ(bobs.status, 201);
  EXPECT_NE(bobs.json["id"], first.json["id"]);

  Reply list = Call("GET", "/devices", ann.access);
  ASSERT_EQ(list.status, 200);
  ASSERT_EQ(list.json["devices"].size(), 1u);
  EXPECT_EQ(list.json["devices"][0]["agent_version"], "0.4.21");
}

// Anyone can read a computer's engine ID (its peers and its contacts are given it): a second
// account claiming it must fail however the claim is dressed, and leave nothing behind.
TEST_P(DevicesTest, AnotherAccountCannotClaimAComputersEngineId) {
  TestUser ann = SignUp("ann@example.org");
  TestUser eve = SignUp("eve@example.org");
  Json anns = DeviceBody(ann, "ANN-MAC");
  ASSERT_EQ(Call("POST", "/devices", ann.access, anns).status, 201);
  const std::string victim = EngineId("ANN-MAC");

  Json bare = {{"name", "mac"},
               {"username", "eve"},
               {"platform", "darwin"},
               {"syncthing_device_id", victim},
               {"agent_version", "0.4.21"}};
  // Eve's own engine, proven properly, but under Ann's ID.
  Json own_proof_other_id = DeviceBody(eve, "EVE-MAC");
  own_proof_other_id["syncthing_device_id"] = victim;
  // Ann's certificate (which her engine shows every peer), signed with Eve's key.
  Json other_cert = DeviceBody(eve, "EVE-MAC");
  other_cert["syncthing_device_id"] = victim;
  other_cert["certificate"] = Engine("ANN-MAC").cert;
  // Ann's proof replayed: her nonce, already taken, and not Eve's.
  Json replayed = anns;

  struct Case {
    const char* name;
    Json body;
    int status;
  };
  const std::vector<Case> cases = {
      {"no proof", bare, 400},
      {"own proof, other ID", own_proof_other_id, 403},
      {"other certificate, own signature", other_cert, 403},
      {"replayed proof", replayed, 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = Call("POST", "/devices", eve.access, c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_FALSE(r.Error().empty());
  }
  EXPECT_EQ(Call("POST", "/devices", eve.access, own_proof_other_id).Error(),
            "unknown or expired nonce: ask POST /devices/challenge for another");
  Json fresh = DeviceBody(eve, "EVE-MAC");
  fresh["syncthing_device_id"] = victim;
  EXPECT_EQ(Call("POST", "/devices", eve.access, fresh).Error(),
            "certificate and signature do not prove \"syncthing_device_id\"");

  EXPECT_EQ(Call("GET", "/devices", eve.access).json["devices"], Json::array());
  // Nor does the claim reach Ann's computer's commands.
  EXPECT_EQ(Call("GET", "/devices/commands", eve.access, std::nullopt, {{"X-Agent-Device-Id", victim}}).status, 404);
}

TEST_P(DevicesTest, NoncesAreTheAskersOwnTakenOnceAndShortLived) {
  TestUser ann = SignUp("ann@example.org");
  TestUser bob = SignUp("bob@example.org");
  auto register_with = [&](const TestUser& u, const std::string& nonce) {
    return Call("POST", "/devices", u.access, DeviceBody(u, "MAC", "mac", nonce)).status;
  };

  Reply challenge = Call("POST", "/devices/challenge", ann.access);
  ASSERT_EQ(challenge.status, 200) << challenge.body;
  EXPECT_EQ(challenge.json["expires_in"], 300);
  std::string nonce = challenge.json["nonce"];
  EXPECT_EQ(nonce.size(), 64u);
  EXPECT_NE(Challenge(ann), nonce);
  EXPECT_EQ(Call("POST", "/devices/challenge", "").status, 401);

  EXPECT_EQ(register_with(ann, nonce), 201);
  EXPECT_EQ(register_with(ann, nonce), 403) << "taken once";

  // Another user's nonce does not serve, nor is it used up by the try.
  std::string bobs = Challenge(bob);
  EXPECT_EQ(register_with(ann, bobs), 403);
  EXPECT_EQ(register_with(bob, bobs), 201);

  std::string old = Challenge(ann);
  Advance(std::chrono::seconds(299));
  std::string young = Challenge(ann);
  Advance(std::chrono::seconds(2));
  EXPECT_EQ(register_with(ann, old), 403) << "expired";
  EXPECT_EQ(register_with(ann, young), 200);

  // A user holds the newest few: asking on and on pushes out only the oldest of one's own.
  std::vector<std::string> many;
  for (int i = 0; i < 5; i++) many.push_back(Challenge(ann));
  std::string bob_kept = Challenge(bob);
  for (int i = 0; i < 5; i++) many.push_back(Challenge(ann));
  for (size_t i = 0; i < many.size(); i++) {
    EXPECT_EQ(register_with(ann, many[i]), i < many.size() - 4 ? 403 : 200) << i;
  }
  EXPECT_EQ(register_with(bob, bob_kept), 200);
}

TEST_P(DevicesTest, ExistingRegistrationIsProvenAtItsNext) {
  TestUser ann = SignUp("ann@example.org");
  std::string id = AddDevice(ann, "STUDIO");
  ForgetProof(EngineId("STUDIO"));
  Reply before = Call("GET", "/devices", ann.access);
  ASSERT_EQ(before.json["devices"].size(), 1u);
  EXPECT_TRUE(before.json["devices"][0].contains("proven_at"));
  EXPECT_TRUE(before.json["devices"][0]["proven_at"].is_null());

  EXPECT_EQ(AddDevice(ann, "STUDIO"), id);
  Json after = Call("GET", "/devices", ann.access).json["devices"][0];
  EXPECT_TRUE(after["proven_at"].is_string()) << after;
  EXPECT_TRUE(base::ParseRFC3339(after["proven_at"].get<std::string>()).ok());
}

TEST_P(DevicesTest, ListPutsTheAskingComputerFirst) {
  TestUser ann = SignUp("ann@example.org");
  TestUser laptop = ann;
  Login(laptop);  // a second sign-in, as a second computer would make
  std::string studio_id = AddDevice(ann, "STUDIO", "studio");
  std::string laptop_id = AddDevice(laptop, "LAPTOP", "laptop");

  Reply from_studio = Call("GET", "/devices", ann.access);
  Reply from_laptop = Call("GET", "/devices", laptop.access);
  ASSERT_EQ(from_studio.json["devices"].size(), 2u);
  ASSERT_EQ(from_laptop.json["devices"].size(), 2u);
  EXPECT_EQ(from_studio.json["devices"][0]["id"], studio_id);
  EXPECT_EQ(from_laptop.json["devices"][0]["id"], laptop_id);

  // A sign-in that registered nothing (the dashboard's own) lists oldest first.
  TestUser page = ann;
  Login(page);
  EXPECT_EQ(Call("GET", "/devices", page.access).json["devices"][0]["id"], studio_id);
}

TEST_P(DevicesTest, RegistrationRefusals) {
  TestUser ann = SignUp("ann@example.org");
  struct Case {
    std::string name;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"no engine ID", R"({"name":"mac"})"},
      {"empty engine ID", R"({"syncthing_device_id":""})"},
      {"engine ID a number", R"({"syncthing_device_id":42})"},
      {"engine ID with odd characters", R"({"syncthing_device_id":"abc'; DROP TABLE devices"})"},
      {"name a list", R"({"syncthing_device_id":"AAAA","name":["x"]})"},
      {"not JSON", "syncthing_device_id=AAAA"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = CallRaw("POST", "/devices", ann.access, c.body);
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_FALSE(r.Error().empty());
  }

  // A proof's members missing or malformed: 400, before any nonce is taken.
  const std::string nonce = Challenge(ann);
  const Json good = DeviceBody(ann, "MAC", "mac", nonce);
  struct Mutation {
    std::string name;
    std::string key;
    Json value;  // null: the member left out
    std::string error;
  };
  const std::vector<Mutation> mutations = {
      {"no certificate", "certificate", nullptr, "missing \"certificate\""},
      {"certificate a number", "certificate", 7, ""},
      {"certificate not PEM", "certificate", "MIIB...", "\"certificate\" is not a PEM certificate"},
      {"certificate too long", "certificate", std::string(20000, 'A'), ""},
      {"no nonce", "nonce", nullptr, "missing \"nonce\""},
      {"nonce too short", "nonce", nonce.substr(1), "\"nonce\" is not a nonce from POST /devices/challenge"},
      {"nonce in capitals", "nonce", Upper(nonce), "\"nonce\" is not a nonce from POST /devices/challenge"},
      {"no signature", "signature", nullptr, "missing \"signature\""},
      {"signature empty", "signature", "", "\"signature\" must not be empty"},
      {"signature not hex", "signature", "zz", "\"signature\" is not a signature in hex"},
      {"signature odd length", "signature", "abc", "\"signature\" is not a signature in hex"},
  };
  for (const auto& m : mutations) {
    SCOPED_TRACE(m.name);
    Json body = good;
    if (m.value.is_null()) {
      body.erase(m.key);
    } else {
      body[m.key] = m.value;
    }
    Reply r = Call("POST", "/devices", ann.access, body);
    EXPECT_EQ(r.status, 400) << r.body;
    if (!m.error.empty()) {
      EXPECT_EQ(r.Error(), m.error);
    }
  }
  EXPECT_EQ(Call("GET", "/devices", ann.access).json["devices"], Json::array());
  EXPECT_EQ(Call("POST", "/devices", ann.access, good).status, 201);
}

TEST_P(DevicesTest, HeartbeatMarksOnlyTheOwnersDevice) {
  TestUser ann = SignUp("ann@example.org");
  TestUser bob = SignUp("bob@example.org");
  std::string id = AddDevice(ann, "AAAA");

  EXPECT_EQ(Call("PUT", "/heartbeat/" + id, bob.access).status, 404);
  EXPECT_TRUE(Call("GET", "/devices", ann.access).json["devices"][0]["last_seen_at"].is_null());

  Reply beat = Call("PUT", "/heartbeat/" + id, ann.access);
  EXPECT_LT(beat.status, 300);
  Json seen = Call("GET", "/devices", ann.access).json["devices"][0]["last_seen_at"];
  ASSERT_TRUE(seen.is_string());
  auto when = base::ParseRFC3339(seen.get<std::string>());
  ASSERT_TRUE(when.ok()) << seen;
  EXPECT_LT(std::chrono::abs(*when - std::chrono::system_clock::now()), std::chrono::minutes(1));

  EXPECT_EQ(Call("PUT", "/heartbeat/no-such-device", ann.access).status, 404);
}

TEST_P(DevicesTest, CommandsAreQueuedForTheOwnDeviceAndHandedOutOnce) {
  TestUser ann = SignUp("ann@example.org");
  TestUser bob = SignUp("bob@example.org");
  std::string studio = AddDevice(ann, "STUDIO");
  std::string laptop = AddDevice(ann, "LAPTOP");
  AddDevice(bob, "BOBS");
  const std::string studio_engine = EngineId("STUDIO");

  EXPECT_EQ(Call("POST", "/devices/" + studio + "/command", ann.access, Json{{"command", "upgrade"}}).status, 201);
  EXPECT_EQ(Call("POST", "/devices/" + studio + "/command", ann.access, Json{{"command", "upgrade"}}).status, 201);
  EXPECT_EQ(Call("POST", "/devices/" + laptop + "/command", ann.access, Json{{"command", "rescan"}}).status, 201);
  // Nobody queues commands for another user's computer.
  EXPECT_EQ(Call("POST", "/devices/" + studio + "/command", bob.access, Json{{"command", "upgrade"}}).status, 404);
  EXPECT_EQ(Call("POST", "/devices/" + studio + "/command", ann.access, Json{{"command", ""}}).status, 400);
  EXPECT_EQ(Call("POST", "/devices/" + studio + "/command", ann.access, Json{{"cmd", "upgrade"}}).status, 400);

  auto poll = [&](const TestUser& u, const std::string& engine_id) {
    return Call("GET", "/devices/commands", u.access, std::nullopt, {{"X-Agent-Device-Id", engine_id}});
  };
  // Bob's computer with Ann's engine ID sees nothing of hers.
  EXPECT_EQ(poll(bob, studio_engine).status, 404);

  Reply first = poll(ann, studio_engine);
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.json["commands"], (Json{"upgrade", "upgrade"}));
  EXPECT_EQ(poll(ann, studio_engine).json["commands"], Json::array());
  EXPECT_EQ(poll(ann, EngineId("LAPTOP")).json["commands"], Json{"rescan"});

  EXPECT_EQ(Call("GET", "/devices/commands", ann.access).status, 400);
}

INSTANTIATE_TEST_SUITE_P(Stores, DevicesTest, BothStores(), StoreName);

}  // namespace
}  // namespace tavrin::server
