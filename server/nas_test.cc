// Network shares: the password only in the single-share answer, the name defaulting to the host,
// bad input, and each user's shares their own.
#include "server/nas.h"

#include <string>
#include <vector>

#include "server/server_fixture.h"

namespace tavrin::server {
namespace {

using base::Json;

class NasTest : public ServerTest {};

// The list must not carry a password under any key, at any depth.
bool MentionsPassword(const Json& j) {
  if (j.is_object()) {
    for (auto it = j.begin(); it != j.end(); ++it) {
      if (it.key().find("password") != std::string::npos || MentionsPassword(it.value())) return true;
    }
  }
  if (j.is_array()) {
    for (const auto& v : j) {
      if (MentionsPassword(v)) return true;
    }
  }
  return false;
}

TEST_P(NasTest, PasswordOnlyInTheSingleShareAnswer) {
  TestUser ann = SignUp("ann@example.org");
  Reply created = Call("POST", "/nas", ann.access,
                       Json{{"name", "Office: 2/3"},
                            {"host", "192.168.1.20"},
                            {"share", "Team Docs"},
                            {"smb_username", "ann"},
                            {"smb_password", "s3cret pass"}});
  ASSERT_EQ(created.status, 201) << created.body;
  EXPECT_FALSE(MentionsPassword(created.json));
  std::string id = created.json["id"];
  EXPECT_EQ(created.json["mount_point"], "~/Tavrin/NAS/Office__2_3");

  Reply list = Call("GET", "/nas", ann.access);
  ASSERT_EQ(list.status, 200);
  ASSERT_EQ(list.json["nas"].size(), 1u);
  Json entry = list.json["nas"][0];
  for (const char* key : {"id", "name", "host", "share", "mount_point", "smb_username"}) {
    EXPECT_TRUE(entry.contains(key)) << key;
  }
  EXPECT_EQ(entry["share"], "Team Docs");
  EXPECT_FALSE(MentionsPassword(list.json));

  Reply one = Call("GET", "/nas/" + id, ann.access);
  ASSERT_EQ(one.status, 200);
  EXPECT_EQ(one.json["smb_password"], "s3cret pass");
  EXPECT_EQ(one.json["smb_username"], "ann");

  // A change that leaves the password out keeps it; one that names it replaces it.
  Reply renamed = Call("PATCH", "/nas/" + id, ann.access, Json{{"name", "Office"}});
  ASSERT_EQ(renamed.status, 200) << renamed.body;
  EXPECT_EQ(renamed.json["name"], "Office");
  EXPECT_FALSE(MentionsPassword(renamed.json));
  EXPECT_EQ(Call("GET", "/nas/" + id, ann.access).json["smb_password"], "s3cret pass");
  ASSERT_EQ(Call("PATCH", "/nas/" + id, ann.access, Json{{"smb_password", ""}}).status, 200);
  EXPECT_EQ(Call("GET", "/nas/" + id, ann.access).json["smb_password"], "");

  EXPECT_EQ(Call("DELETE", "/nas/" + id, ann.access).status, 204);
  EXPECT_EQ(Call("GET", "/nas/" + id, ann.access).status, 404);
  EXPECT_EQ(Call("GET", "/nas", ann.access).json["nas"], Json::array());
}

TEST_P(NasTest, NameDefaultsToHost) {
  TestUser ann = SignUp("ann@example.org");
  Reply r = Call("POST", "/nas", ann.access, Json{{"host", "nas.local"}, {"share", "media"}});
  ASSERT_EQ(r.status, 201) << r.body;
  EXPECT_EQ(r.json["name"], "nas.local");
  EXPECT_EQ(r.json["smb_username"], "");
  EXPECT_EQ(r.json["mount_point"], "~/Tavrin/NAS/nas.local");
}

TEST_P(NasTest, BadInput) {
  TestUser ann = SignUp("ann@example.org");
  Reply ok = Call("POST", "/nas", ann.access, Json{{"host", "nas.local"}, {"share", "media"}});
  std::string id = ok.json["id"];
  struct Case {
    std::string method, path, body;
  };
  const std::vector<Case> cases = {
      {"POST", "/nas", R"({"share":"media"})"},
      {"POST", "/nas", R"({"host":"","share":"media"})"},
      {"POST", "/nas", R"({"host":"nas.local"})"},
      {"POST", "/nas", R"({"host":"nas.local/x","share":"media"})"},
      {"POST", "/nas", R"({"host":"user@nas.local","share":"media"})"},
      {"POST", "/nas", R"({"host":"nas.local","share":"a/b"})"},
      {"POST", "/nas", R"({"host":"nas.local","share":"media","smb_password":123})"},
      {"POST", "/nas", R"({"host":"nas.local","share":"media","mount_point":"relative/dir"})"},
      {"POST", "/nas", "not json"},
      {"PATCH", "/nas/" + id, R"({"host":""})"},
      {"PATCH", "/nas/" + id, R"({"share":true})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.body);
    Reply r = CallRaw(c.method, c.path, ann.access, c.body);
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_FALSE(r.Error().empty());
  }
  Json list = Call("GET", "/nas", ann.access).json["nas"];
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["host"], "nas.local");
  EXPECT_EQ(list[0]["share"], "media");
}

TEST_P(NasTest, SharesBelongToTheirUser) {
  TestUser ann = SignUp("ann@example.org");
  TestUser bob = SignUp("bob@example.org");
  Reply r = Call("POST", "/nas", ann.access, Json{{"host", "nas.local"}, {"share", "media"}, {"smb_password", "pw"}});
  std::string id = r.json["id"];
  EXPECT_EQ(Call("GET", "/nas", bob.access).json["nas"], Json::array());
  EXPECT_EQ(Call("GET", "/nas/" + id, bob.access).status, 404);
  EXPECT_EQ(Call("PATCH", "/nas/" + id, bob.access, Json{{"name", "mine"}}).status, 404);
  EXPECT_EQ(Call("DELETE", "/nas/" + id, bob.access).status, 404);
  Reply still = Call("GET", "/nas/" + id, ann.access);
  EXPECT_EQ(still.json["name"], "nas.local");
  EXPECT_EQ(still.json["smb_password"], "pw");
}

INSTANTIATE_TEST_SUITE_P(Stores, NasTest, BothStores(), StoreName);

}  // namespace
}  // namespace tavrin::server
