// Adding contacts by e-mail, mutual contacts, refusals, and who shows as online.
#include "server/contacts.h"

#include <string>
#include <vector>

#include "server/server_fixture.h"

namespace tavrin::server {
namespace {

using base::Json;

class ContactsTest : public ServerTest {};

TEST_P(ContactsTest, AddByEmailAndMutual) {
  TestUser ann = SignUp("ann@example.org", "Ann");
  TestUser bob = SignUp("bob@example.org", "Bob");

  Reply added = Call("POST", "/contacts", ann.access, Json{{"email", " Bob@Example.org"}});
  ASSERT_EQ(added.status, 201) << added.body;
  Reply again = Call("POST", "/contacts", ann.access, Json{{"email", "bob@example.org"}});
  EXPECT_EQ(again.status, 200);

  Json list = Call("GET", "/contacts", ann.access).json["contacts"];
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["id"], bob.id);
  EXPECT_EQ(list[0]["email"], "bob@example.org");
  EXPECT_EQ(list[0]["display_name"], "Bob");
  EXPECT_TRUE(base::ParseRFC3339(list[0]["added_at"].get<std::string>()).ok());
  EXPECT_EQ(list[0]["mutual"], false);
  EXPECT_EQ(Call("GET", "/contacts", bob.access).json["contacts"], Json::array());

  ASSERT_EQ(Call("POST", "/contacts", bob.access, Json{{"email", ann.email}}).status, 201);
  EXPECT_EQ(Call("GET", "/contacts", ann.access).json["contacts"][0]["mutual"], true);
  EXPECT_EQ(Call("GET", "/contacts", bob.access).json["contacts"][0]["mutual"], true);
}

TEST_P(ContactsTest, Refusals) {
  TestUser ann = SignUp("ann@example.org");
  struct Case {
    std::string body;
    int status;
  };
  const std::vector<Case> cases = {
      {R"({"email":"ann@example.org"})", 400},     // oneself
      {R"({"email":"nobody@example.org"})", 404},  // no such account
      {R"({"email":"not an address"})", 400},
      {R"({"email":["bob@example.org"]})", 400},
      {R"({})", 400},
      {"bob@example.org", 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    Reply r = CallRaw("POST", "/contacts", ann.access, c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_FALSE(r.Error().empty());
  }
  EXPECT_EQ(Call("GET", "/contacts", ann.access).json["contacts"], Json::array());
}

TEST_P(ContactsTest, OnlineMeansARecentHeartbeatAmongMutualContacts) {
  TestUser ann = SignUp("ann@example.org");
  TestUser bob = SignUp("bob@example.org");
  TestUser carol = SignUp("carol@example.org");
  Befriend(ann, bob);
  // Carol is only on Ann's list: her presence is not Ann's to see.
  ASSERT_EQ(Call("POST", "/contacts", ann.access, Json{{"email", carol.email}}).status, 201);
  std::string bob_dev = AddDevice(bob, "BOB");
  std::string carol_dev = AddDevice(carol, "CAROL");

  EXPECT_EQ(Call("GET", "/contacts/online", ann.access).json["online"], Json::array());
  ASSERT_LT(Call("PUT", "/heartbeat/" + bob_dev, bob.access).status, 300);
  ASSERT_LT(Call("PUT", "/heartbeat/" + carol_dev, carol.access).status, 300);
  EXPECT_EQ(Call("GET", "/contacts/online", ann.access).json["online"], Json{bob.id});

  Advance(std::chrono::minutes(9));
  Login(ann);  // the earlier token has expired by now
  EXPECT_EQ(Call("GET", "/contacts/online", ann.access).json["online"], Json{bob.id});
  Advance(std::chrono::minutes(2));
  EXPECT_EQ(Call("GET", "/contacts/online", ann.access).json["online"], Json::array());
}

INSTANTIATE_TEST_SUITE_P(Stores, ContactsTest, BothStores(), StoreName);

}  // namespace
}  // namespace tavrin::server
