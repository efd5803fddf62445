// Folders and their paths, bad input, isolation between users, and sharing: invitations,
// acceptance, rejection, revocation, and members' computers following the shares.
#include "server/folders.h"

#include <regex>
#include <string>
#include <vector>

#include "server/server_fixture.h"

namespace tavrin::server {
namespace {

using base::Json;

class FoldersTest : public ServerTest {
 protected:
  std::string CreateFolder(const TestUser& u, const std::string& label) {
    Reply r = Call("POST", "/folders", u.access, Json{{"label", label}});
    EXPECT_EQ(r.status, 201) << r.body;
    return base::StringOr(r.json, "id");
  }
  Json Folders(const TestUser& u) {
    Reply r = Call("GET", "/folders", u.access);
    EXPECT_EQ(r.status, 200) << r.body;
    return r.json["folders"];
  }
  // Ann shares with Bob and Bob accepts; returns the share ID.
  std::string ShareAccepted(const TestUser& owner, const TestUser& to, const std::string& folder,
                            const std::string& permission = "readwrite") {
    Reply share =
        Call("POST", "/folder-shares/" + folder, owner.access, Json{{"email", to.email}, {"permission", permission}});
    EXPECT_EQ(share.status, 201) << share.body;
    std::string id = base::StringOr(share.json, "id");
    EXPECT_EQ(Call("POST", "/folder-invites/" + id + "/accept", to.access).status, 200);
    return id;
  }
};

TEST_P(FoldersTest, CreateListGetRenamePathsDelete) {
  TestUser ann = SignUp("ann@example.org", "Ann");
  std::string studio = AddDevice(ann, "STUDIO");

  Reply created = Call("POST", "/folders", ann.access, Json{{"label", "Photos"}});
  ASSERT_EQ(created.status, 201) << created.body;
  std::string id = created.json["id"];
  std::string engine_id = created.json["syncthing_id"];
  EXPECT_TRUE(std::regex_match(engine_id, std::regex("[a-z0-9]{5}-[a-z0-9]{5}"))) << engine_id;
  EXPECT_EQ(created.json["label"], "Photos");
  EXPECT_EQ(created.json["device_paths"], Json::array());
  EXPECT_EQ(created.json["shares"], Json::array());
  EXPECT_NE(Call("POST", "/folders", ann.access, Json{{"label", "Photos"}}).json["syncthing_id"], engine_id);

  Reply path =
      Call("PUT", "/folder-paths/" + id + "/" + studio, ann.access, Json{{"local_path", "/Users/ann/Tavrin/Photos"}});
  EXPECT_EQ(path.status, 200) << path.body;
  Reply got = Call("GET", "/folders/" + id, ann.access);
  ASSERT_EQ(got.status, 200);
  EXPECT_EQ(got.json["syncthing_id"], engine_id);
  ASSERT_EQ(got.json["device_paths"].size(), 1u);
  EXPECT_EQ(got.json["device_paths"][0]["device_id"], studio);
  EXPECT_EQ(got.json["device_paths"][0]["local_path"], "/Users/ann/Tavrin/Photos");

  // Setting it again replaces the path; an empty path is kept as given.
  EXPECT_EQ(Call("PUT", "/folder-paths/" + id + "/" + studio, ann.access, Json{{"local_path", ""}}).status, 200);
  EXPECT_EQ(Call("GET", "/folders/" + id, ann.access).json["device_paths"][0]["local_path"], "");

  Reply renamed = Call("PATCH", "/folders/" + id, ann.access, Json{{"label", "Pictures"}});
  EXPECT_EQ(renamed.status, 200);
  EXPECT_EQ(renamed.json["label"], "Pictures");
  EXPECT_EQ(renamed.json["syncthing_id"], engine_id);

  Json list = Folders(ann);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["id"], id);
  EXPECT_EQ(list[0]["label"], "Pictures");

  EXPECT_EQ(Call("DELETE", "/folder-paths/" + id + "/" + studio, ann.access).status, 204);
  EXPECT_EQ(Call("GET", "/folders/" + id, ann.access).json["device_paths"], Json::array());
  EXPECT_EQ(Call("DELETE", "/folder-paths/" + id + "/" + studio, ann.access).status, 404);

  EXPECT_EQ(Call("DELETE", "/folders/" + id, ann.access).status, 204);
  EXPECT_EQ(Call("GET", "/folders/" + id, ann.access).status, 404);
  EXPECT_EQ(Folders(ann).size(), 1u);
}

TEST_P(FoldersTest, BadInput) {
  TestUser ann = SignUp("ann@example.org");
  std::string dev = AddDevice(ann, "STUDIO");
  std::string id = CreateFolder(ann, "Docs");
  struct Case {
    std::string method, path, body;
  };
  const std::vector<Case> cases = {
      {"POST", "/folders", "{}"},
      {"POST", "/folders", R"({"label":""})"},
      {"POST", "/folders", R"({"label":3})"},
      {"POST", "/folders", "[\"Docs\"]"},
      {"POST", "/folders", "{label:Docs}"},
      {"PATCH", "/folders/" + id, R"({"label":null})"},
      {"PUT", "/folder-paths/" + id + "/" + dev, "{}"},
      {"PUT", "/folder-paths/" + id + "/" + dev, R"({"local_path":false})"},
      {"POST", "/folder-shares/" + id, R"({"email":"bob@example.org","permission":"admin"})"},
      {"POST", "/folder-shares/" + id, R"({"permission":"readonly"})"},
      {"POST", "/folder-shares/" + id, R"({"email":"ann@example.org"})"},  // with oneself
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + " " + c.body);
    Reply r = CallRaw(c.method, c.path, ann.access, c.body);
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_FALSE(r.Error().empty());
  }
  // Nothing changed.
  Json list = Folders(ann);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["label"], "Docs");
  EXPECT_EQ(list[0]["device_paths"], Json::array());
  EXPECT_EQ(list[0]["shares"], Json::array());
}

TEST_P(FoldersTest, NobodyReachesAnotherUsersFolders) {
  TestUser ann = SignUp("ann@example.org");
  TestUser bob = SignUp("bob@example.org");
  TestUser carol = SignUp("carol@example.org");
  std::string ann_dev = AddDevice(ann, "ANN");
  std::string bob_dev = AddDevice(bob, "BOB");
  std::string folder = CreateFolder(ann, "Private");
  // Pending, not accepted: Bob is invited but has no access yet.
  Reply share = Call("POST", "/folder-shares/" + folder, ann.access, Json{{"email", bob.email}});
  ASSERT_EQ(share.status, 201);
  std::string share_id = share.json["id"];
  Reply carol_share = Call("POST", "/folder-shares/" + folder, ann.access, Json{{"email", carol.email}});
  std::string carol_share_id = carol_share.json["id"];

  struct Case {
    std::string method, path;
    std::optional<Json> body;
  };
  const std::vector<Case> cases = {
      {"GET", "/folders/" + folder, std::nullopt},
      {"PATCH", "/folders/" + folder, Json{{"label", "Mine"}}},
      {"DELETE", "/folders/" + folder, std::nullopt},
      {"PUT", "/folder-paths/" + folder + "/" + bob_dev, Json{{"local_path", "/x"}}},
      {"PUT", "/folder-paths/" + folder + "/" + ann_dev, Json{{"local_path", "/x"}}},
      {"DELETE", "/folder-paths/" + folder + "/" + ann_dev, std::nullopt},
      {"GET", "/folder-shares/" + folder, std::nullopt},
      {"POST", "/folder-shares/" + folder, Json{{"email", "carol@example.org"}}},
      {"DELETE", "/folder-shares/" + folder + "/" + carol_share_id, std::nullopt},
      {"POST", "/folder-invites/" + carol_share_id + "/accept", std::nullopt},
      {"POST", "/folder-invites/" + carol_share_id + "/reject", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    Reply r = Call(c.method, c.path, bob.access, c.body);
    EXPECT_EQ(r.status, 404) << r.body;
    EXPECT_FALSE(r.Error().empty());
  }
  EXPECT_EQ(Folders(bob), Json::array());
  // Ann cannot put a path on Bob's computer either.
  EXPECT_EQ(Call("PUT", "/folder-paths/" + folder + "/" + bob_dev, ann.access, Json{{"local_path", "/x"}}).status, 404);

  Reply still = Call("GET", "/folders/" + folder, ann.access);
  EXPECT_EQ(still.json["label"], "Private");
  EXPECT_EQ(still.json["shares"].size(), 2u);
  EXPECT_EQ(still.json["shares"][1]["status"], "pending");
}

TEST_P(FoldersTest, AcceptedShareAppearsForTheInvitee) {
  TestUser ann = SignUp("ann@example.org", "Ann");
  TestUser bob = SignUp("bob@example.org", "Bob");
  std::string ann_dev = AddDevice(ann, "ANN");
  std::string bob_dev = AddDevice(bob, "BOB");
  std::string folder = CreateFolder(ann, "Holiday");
  Call("PUT", "/folder-paths/" + folder + "/" + ann_dev, ann.access, Json{{"local_path", "/Users/ann/Holiday"}});

  Reply share = Call("POST", "/folder-shares/" + folder, ann.access,
                     Json{{"email", "BOB@example.org"}, {"permission", "readonly"}});
  ASSERT_EQ(share.status, 201) << share.body;
  EXPECT_EQ(share.json["shared_with_name"], "Bob");
  EXPECT_EQ(share.json["shared_with_email"], "bob@example.org");
  EXPECT_EQ(share.json["status"], "pending");
  EXPECT_EQ(share.json["permission"], "readonly");
  std::string share_id = share.json["id"];
  EXPECT_EQ(Call("POST", "/folder-shares/" + folder, ann.access, Json{{"email", bob.email}}).status, 409);

  Reply invites = Call("GET", "/folder-invites", bob.access);
  ASSERT_EQ(invites.status, 200);
  ASSERT_EQ(invites.json["invites"].size(), 1u);
  Json invite = invites.json["invites"][0];
  EXPECT_EQ(invite["share_id"], share_id);
  EXPECT_EQ(invite["folder_label"], "Holiday");
  EXPECT_EQ(invite["owner_name"], "Ann");
  EXPECT_EQ(invite["permission"], "readonly");
  EXPECT_EQ(invite["status"], "pending");
  EXPECT_EQ(Call("GET", "/folder-invites", ann.access).json["invites"], Json::array());
  EXPECT_EQ(Folders(bob), Json::array());

  Reply accepted = Call("POST", "/folder-invites/" + share_id + "/accept", bob.access);
  ASSERT_EQ(accepted.status, 200) << accepted.body;
  EXPECT_EQ(accepted.json["folder_id"], folder);

  Json bobs = Folders(bob);
  ASSERT_EQ(bobs.size(), 1u);
  EXPECT_EQ(bobs[0]["id"], folder);
  EXPECT_EQ(bobs[0]["permission"], "readonly");
  EXPECT_FALSE(bobs[0].contains("shares"));  // only the owner sees who else has it
  // Ann's computer that holds the folder is listed for Bob's engine, without its path.
  EXPECT_EQ(bobs[0]["device_paths"], Json::array({{{"device_id", ann_dev},
                                                   {"syncthing_device_id", EngineId("ANN")},
                                                   {"name", "Ann (mac)"},
                                                   {"user_id", ann.id},
                                                   {"user_name", "Ann"},
                                                   {"permission", "owner"}}}));
  EXPECT_EQ(Call("GET", "/folders/" + folder, bob.access).json["syncthing_id"],
            Call("GET", "/folders/" + folder, ann.access).json["syncthing_id"]);

  // Bob keeps his own path; each side sees only its own devices.
  EXPECT_EQ(
      Call("PUT", "/folder-paths/" + folder + "/" + bob_dev, bob.access, Json{{"local_path", "/home/bob/H"}}).status,
      200);
  EXPECT_EQ(Call("GET", "/folders/" + folder, bob.access).json["device_paths"][0]["device_id"], bob_dev);
  Json anns = Call("GET", "/folders/" + folder, ann.access).json;
  ASSERT_EQ(anns["device_paths"].size(), 2u);
  EXPECT_EQ(anns["device_paths"][0]["device_id"], ann_dev);
  EXPECT_EQ(anns["device_paths"][0]["local_path"], "/Users/ann/Holiday");
  EXPECT_EQ(anns["device_paths"][1]["device_id"], bob_dev);
  EXPECT_FALSE(anns["device_paths"][1].contains("local_path"));
  // Each computer comes with what its user may do: Ann's agent undoes what Bob's computer changes.
  EXPECT_EQ(anns["device_paths"][0]["permission"], "owner");
  EXPECT_EQ(anns["device_paths"][1]["permission"], "readonly");
  EXPECT_EQ(anns["device_paths"][1]["user_name"], "Bob");
  EXPECT_EQ(anns["shares"][0]["status"], "accepted");

  // Only the owner renames or lists shares; the invitee deleting it means leaving it.
  EXPECT_EQ(Call("PATCH", "/folders/" + folder, bob.access, Json{{"label", "Mine"}}).status, 403);
  EXPECT_EQ(Call("GET", "/folder-shares/" + folder, bob.access).status, 403);
  EXPECT_EQ(Call("DELETE", "/folders/" + folder, bob.access).status, 204);
  EXPECT_EQ(Folders(bob), Json::array());
  EXPECT_EQ(Call("GET", "/folders/" + folder, ann.access).status, 200);
  EXPECT_EQ(Call("GET", "/folder-shares/" + folder, ann.access).json["shares"], Json::array());
}

TEST_P(FoldersTest, RejectRevokeAndInviteAgain) {
  TestUser ann = SignUp("ann@example.org");
  TestUser bob = SignUp("bob@example.org");
  std::string bob_dev = AddDevice(bob, "BOB");
  std::string folder = CreateFolder(ann, "Shared");

  Reply share = Call("POST", "/folder-shares/" + folder, ann.access, Json{{"email", bob.email}});
  std::string share_id = share.json["id"];
  Reply rejected = Call("POST", "/folder-invites/" + share_id + "/reject", bob.access);
  EXPECT_EQ(rejected.status, 200);
  EXPECT_EQ(Call("GET", "/folder-invites", bob.access).json["invites"][0]["status"], "rejected");
  EXPECT_EQ(Folders(bob), Json::array());

  // A refused invitation can be sent again; it is pending once more.
  Reply again =
      Call("POST", "/folder-shares/" + folder, ann.access, Json{{"email", bob.email}, {"permission", "readonly"}});
  EXPECT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(again.json["id"], share_id);
  EXPECT_EQ(again.json["status"], "pending");

  ASSERT_EQ(Call("POST", "/folder-invites/" + share_id + "/accept", bob.access).status, 200);
  Call("PUT", "/folder-paths/" + folder + "/" + bob_dev, bob.access, Json{{"local_path", "/b"}});
  ASSERT_EQ(Folders(bob).size(), 1u);

  // The owner revokes it: gone from Bob's list, with his path.
  EXPECT_EQ(Call("DELETE", "/folder-shares/" + folder + "/" + share_id, ann.access).status, 204);
  EXPECT_EQ(Folders(bob), Json::array());
  ShareAccepted(ann, bob, folder);
  EXPECT_EQ(Folders(bob)[0]["device_paths"], Json::array());

  // Deleting the folder removes every share of it.
  EXPECT_EQ(Call("DELETE", "/folders/" + folder, ann.access).status, 204);
  EXPECT_EQ(Folders(bob), Json::array());
  EXPECT_EQ(Call("GET", "/folder-invites", bob.access).json["invites"], Json::array());
}

// The computers of the folder's other members, as each viewer's agent sees them: only accepted
// members, only computers that hold the folder, and never a member's path.
TEST_P(FoldersTest, MembersComputersFollowTheShares) {
  TestUser ann = SignUp("ann@example.org", "Ann");
  TestUser bob = SignUp("bob@example.org", "Bob");
  TestUser cat = SignUp("cat@example.org", "Cat");
  std::string ann_dev = AddDevice(ann, "ANN", "studio");
  std::string bob_dev = AddDevice(bob, "BOB", "laptop");
  std::string bob_idle = AddDevice(bob, "BOB2", "desk");
  std::string cat_dev = AddDevice(cat, "CAT");
  std::string folder = CreateFolder(ann, "Photos");
  Call("PUT", "/folder-paths/" + folder + "/" + ann_dev, ann.access, Json{{"local_path", "/Users/ann/Photos"}});
  // The engine IDs of the other members' computers each viewer is given.
  auto others = [&](const TestUser& viewer) {
    std::vector<std::string> ids;
    Reply r = Call("GET", "/folders/" + folder, viewer.access);
    if (r.status != 200) return ids;
    for (const auto& p : r.json["device_paths"]) {
      EXPECT_EQ(p.contains("local_path"), !p.contains("name")) << p;
      if (p.contains("name")) ids.push_back(p["syncthing_device_id"]);
    }
    return ids;
  };
  using Ids = std::vector<std::string>;

  std::string to_bob = ShareAccepted(ann, bob, folder);
  Reply to_cat = Call("POST", "/folder-shares/" + folder, ann.access, Json{{"email", cat.email}});
  ASSERT_EQ(to_cat.status, 201);
  Call("PUT", "/folder-paths/" + folder + "/" + bob_dev, bob.access, Json{{"local_path", "/home/bob/Photos"}});
  // An empty path means the folder is not on that computer.
  Call("PUT", "/folder-paths/" + folder + "/" + bob_idle, bob.access, Json{{"local_path", ""}});
  EXPECT_EQ(others(ann), (Ids{EngineId("BOB")}));
  EXPECT_EQ(others(bob), (Ids{EngineId("ANN")}));
  EXPECT_EQ(Call("GET", "/folders/" + folder, bob.access).json["device_paths"][2]["name"], "Ann (studio)");

  // Cat's invitation is still pending: her computer is nobody's peer yet.
  ASSERT_EQ(Call("PUT", "/folder-paths/" + folder + "/" + cat_dev, cat.access, Json{{"local_path", "/c"}}).status, 404);
  ASSERT_EQ(Call("POST", "/folder-invites/" + std::string(to_cat.json["id"]) + "/accept", cat.access).status, 200);
  Call("PUT", "/folder-paths/" + folder + "/" + cat_dev, cat.access, Json{{"local_path", "/c"}});
  EXPECT_EQ(others(bob), (Ids{EngineId("ANN"), EngineId("CAT")}));

  // Revoked, left, rejected: the computer is no one's peer any more.
  EXPECT_EQ(Call("DELETE", "/folder-shares/" + folder + "/" + to_bob, ann.access).status, 204);
  EXPECT_EQ(others(ann), (Ids{EngineId("CAT")}));
  EXPECT_EQ(others(cat), (Ids{EngineId("ANN")}));
  EXPECT_EQ(Call("DELETE", "/folders/" + folder, cat.access).status, 204);
  EXPECT_EQ(others(ann), Ids{});
  Reply again = Call("POST", "/folder-shares/" + folder, ann.access, Json{{"email", bob.email}});
  ASSERT_EQ(again.status, 201);
  ASSERT_EQ(Call("POST", "/folder-invites/" + std::string(again.json["id"]) + "/accept", bob.access).status, 200);
  Call("PUT", "/folder-paths/" + folder + "/" + bob_dev, bob.access, Json{{"local_path", "/home/bob/Photos"}});
  EXPECT_EQ(others(ann), (Ids{EngineId("BOB")}));
  ASSERT_EQ(Call("POST", "/folder-invites/" + std::string(again.json["id"]) + "/reject", bob.access).status, 200);
  EXPECT_EQ(others(ann), Ids{});
}

TEST_P(FoldersTest, ShareWithUnknownAddress) {
  TestUser ann = SignUp("ann@example.org");
  std::string folder = CreateFolder(ann, "Shared");
  Reply r = Call("POST", "/folder-shares/" + folder, ann.access, Json{{"email", "nobody@example.org"}});
  EXPECT_EQ(r.status, 404);
  EXPECT_NE(r.Error().find("nobody@example.org"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Stores, FoldersTest, BothStores(), StoreName);

}  // namespace
}  // namespace tavrin::server
