// Registering computers, heartbeats, and commands queued for one's own computer and taken once.
#include "server/devices.h"

#include <string>
#include <vector>

#include "server/server_fixture.h"

namespace tavrin::server {
namespace {

using base::Json;

class DevicesTest : public ServerTest {};

TEST_P(DevicesTest, RegistrationIsIdempotentPerUserAndEngineId) {
  TestUser ann = SignUp("ann@example.org");
  Json body = {{"name", "studio"},
               {"username", "ann"},
               {"platform", "darwin"},
               {"syncthing_device_id", "AAAAAAA-BBBBBBB"},
               {"agent_version", "0.4.20"}};
  Reply first = Call("POST", "/devices", ann.access, body);
  ASSERT_EQ(first.status, 201) << first.body;
  const std::vector<std::string> keys = {
      "id",           "user_id",   "name", "username", "platform", "syncthing_device_id", "agent_version",
      "last_seen_at", "created_at"};
  for (const auto& k : keys) EXPECT_TRUE(first.json.contains(k)) << k;
  EXPECT_EQ(first.json["user_id"], ann.id);
  EXPECT_TRUE(first.json["last_seen_at"].is_null());

  body["agent_version"] = "0.4.21";
  Reply again = Call("POST", "/devices", ann.access, body);
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(again.json["id"], first.json["id"]);
  EXPECT_EQ(again.json["agent_version"], "0.4.21");

  // Another user may have a computer with the same engine ID; it is a record of its own.
  TestUser bob = SignUp("bob@example.org");
  Reply bobs = Call("POST", "/devices", bob.access, body);
  EXPECT_EQ(bobs.status, 201);
  EXPECT_NE(bobs.json["id"], first.json["id"]);

  Reply list = Call("GET", "/devices", ann.access);
  ASSERT_EQ(list.status, 200);
  ASSERT_EQ(list.json["devices"].size(), 1u);
  EXPECT_EQ(list.json["devices"][0]["agent_version"], "0.4.21");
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
  EXPECT_EQ(Call("GET", "/devices", ann.access).json["devices"], Json::array());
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
  EXPECT_EQ(poll(bob, "STUDIO").status, 404);

  Reply first = poll(ann, "STUDIO");
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.json["commands"], (Json{"upgrade", "upgrade"}));
  EXPECT_EQ(poll(ann, "STUDIO").json["commands"], Json::array());
  EXPECT_EQ(poll(ann, "LAPTOP").json["commands"], Json{"rescan"});

  EXPECT_EQ(Call("GET", "/devices/commands", ann.access).status, 400);
}

INSTANTIATE_TEST_SUITE_P(Stores, DevicesTest, BothStores(), StoreName);

}  // namespace
}  // namespace tavrin::server
