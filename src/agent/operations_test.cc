// The agent's folder operations as the page drives them through the dashboard: this computer's
// engine and the account server, in the order that keeps a folder pass from undoing a change.
#include <sys/stat.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/agent_fixture.h"
#include "api/tokens.h"
#include "ui/test_util.h"

namespace tavrin::agent {
namespace {

using ui::testutil::Get;
using ui::testutil::RequestLines;
using ui::testutil::Response;
using ui::testutil::Running;
using ui::testutil::Send;

bool IsDir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The first request of that method and target the account server has received, once it has.
std::optional<RecordedRequest> WaitForRequest(const FakeHttpServer& s, const std::string& method,
                                              const std::string& target) {
  std::optional<RecordedRequest> found;
  Eventually([&] {
    for (const auto& r : s.Requests()) {
      if (r.method == method && r.target == target) found = r;
      if (found) return true;
    }
    return false;
  });
  return found;
}

// An agent signed in as "agent-token" behind a started dashboard; the account lists this computer
// as "dev-self", then "dev-other".
class FolderOps : public AgentTest {
 protected:
  void SetUp() override {
    AgentTest::SetUp();
    ASSERT_TRUE(api::SaveTokens(data_.path(), "agent-token", "refresh").ok());
    SetDevices(Json::array({{{"id", "dev-self"}}, {{"id", "dev-other"}}}));
    account_.Handle("PUT", "/folder-paths/*",
                    [](const RecordedRequest&) { return FakeResponse(200, "{\"ok\":true}"); });
    MakeAgent();
    run_ = std::make_unique<Running>(agent_.get());
    run_->Start();
  }
  void TearDown() override {
    run_.reset();
    AgentTest::TearDown();
  }
  std::string Tavrin(const std::string& name) { return home_.Join("Tavrin/" + name); }

  std::unique_ptr<Running> run_;
};

TEST_F(FolderOps, NewFolderIsCreatedHereAndItsPathRecorded) {
  account_.Handle("POST", "/folders", [](const RecordedRequest&) {
    return FakeResponse(201, "{\"id\":\"f1\",\"syncthing_id\":\"abcd-1234\",\"label\":\"Photos\"}");
  });
  Response r = Send(run_->port, "POST", "/ui/folders", "{\"label\":\"Photos\"}");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"id\":\"f1\",\"label\":\"Photos\",\"syncthing_id\":\"abcd-1234\"}\n");
  EXPECT_EQ(account_.Requests()[0].body, "{\"label\":\"Photos\"}");

  const std::string path = Tavrin("Photos");
  EXPECT_TRUE(IsDir(path));
  EXPECT_EQ(testing::FileMode(path), 0750);
  auto folder = engine_->Folder("abcd-1234");
  ASSERT_TRUE(folder.has_value());
  EXPECT_EQ(folder->path, path);
  EXPECT_EQ(folder->label, "Photos");
  EXPECT_EQ(folder->type, "sendreceive");

  auto put = WaitForRequest(account_, "PUT", "/folder-paths/f1/dev-self");
  ASSERT_TRUE(put.has_value());
  EXPECT_EQ(put->body, "{\"local_path\":\"" + path + "\"}");
  EXPECT_EQ(put->Header("Authorization"), "Bearer agent-token");
}

TEST_F(FolderOps, LabelsThatAreNotAPlainNameAreRefused) {
  account_.Handle("POST", "/folders", [](const RecordedRequest& r) {
    return FakeResponse(201, "{\"id\":\"f1\",\"syncthing_id\":\"bad-1\"}");
  });
  for (const char* body : {"{\"label\":\"..\"}", "{\"label\":\".\"}", "{\"label\":\"a/b\"}", "{\"label\":\"\"}",
                           "{\"label\":\"../../etc\"}"}) {
    Response r = Send(run_->port, "POST", "/ui/folders", body);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(r.body, "a folder name cannot be empty, \".\" or \"..\", or contain \"/\"\n") << body;
  }
  EXPECT_TRUE(account_.Requests().empty());
  // No label to judge: the server's refusal or answer is relayed, and nothing is made here.
  for (const char* body : {"{\"label\":5}", "[\"x\"]"}) {
    Response r = Send(run_->port, "POST", "/ui/folders", body);
    EXPECT_EQ(r.status, 200) << body;
  }
  EXPECT_FALSE(engine_->Folder("bad-1").has_value());
  EXPECT_FALSE(IsDir(home_.Join("Tavrin")));
  EXPECT_FALSE(IsDir(home_.Join("etc")));
  // A body that is not an object is relayed as null.
  EXPECT_EQ(account_.Requests().back().body, "null");
}

// A name already used here gets the next free one, and that path is the one the server records.
TEST_F(FolderOps, NewFoldersNeverOverlapAnother) {
  engine_->AddFolder({"old", "Photos", Tavrin("Photos")});
  account_.Handle("POST", "/folders", [](const RecordedRequest&) {
    return FakeResponse(201, "{\"id\":\"f1\",\"syncthing_id\":\"new-1\",\"label\":\"Photos\"}");
  });
  ASSERT_EQ(Send(run_->port, "POST", "/ui/folders", "{\"label\":\"Photos\"}").status, 200);
  EXPECT_EQ(engine_->Folder("new-1")->path, Tavrin("Photos (2)"));
  auto put = WaitForRequest(account_, "PUT", "/folder-paths/f1/dev-self");
  ASSERT_TRUE(put.has_value());
  EXPECT_EQ(put->body, "{\"local_path\":\"" + Tavrin("Photos (2)") + "\"}");

  // Another person's read-only folder named like the common folder.
  account_.Handle("POST", "/folder-invites/s1/accept",
                  [](const RecordedRequest&) { return FakeResponse(200, "{\"folder_id\":\"f9\"}"); });
  account_.Handle("GET", "/folders/f9", [](const RecordedRequest&) {
    return FakeResponse(200, "{\"syncthing_id\":\"shared-9\",\"label\":\"syncthing\",\"permission\":\"readonly\"}");
  });
  ASSERT_EQ(Send(run_->port, "POST", "/ui/folder-invites/s1/accept", "").status, 204);
  ASSERT_TRUE(Eventually([&] { return engine_->Folder("shared-9").has_value(); }, 60s));
  EXPECT_EQ(engine_->Folder("shared-9")->path, Tavrin("syncthing (2)"));
  EXPECT_EQ(engine_->Folder("shared-9")->type, "receiveonly");
  EXPECT_EQ(engine_->Folder("new-1")->type, "sendreceive");
}

TEST_F(FolderOps, EngineFailureIsLoggedAndTheAnswerStands) {
  account_.Handle("POST", "/folders", [](const RecordedRequest&) {
    return FakeResponse(201, "{\"id\":\"f1\",\"syncthing_id\":\"abcd\"}");
  });
  engine_->server().Handle("POST", "/rest/config/folders",
                           [](const RecordedRequest&) { return FakeResponse(500, "no"); });
  testing::LogCapture log;
  Response r = Send(run_->port, "POST", "/ui/folders", "{\"label\":\"Docs\"}");
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(log.Contains("[folders] syncthing AddFolder: add folder abcd: "));
  // The path is recorded before the engine is asked, so the next folder pass adds the folder the
  // engine refused here.
  EXPECT_THAT(RequestLines(account_),
              ::testing::ElementsAre("POST /folders", "GET /devices", "PUT /folder-paths/f1/dev-self"));
}

TEST_F(FolderOps, RefusedCreationDoesNothingHere) {
  account_.Handle("POST", "/folders",
                  [](const RecordedRequest&) { return FakeResponse(409, "{\"error\":\"exists\"}"); });
  Response r = Send(run_->port, "POST", "/ui/folders", "{\"label\":\"Photos\"}");
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.body, "exists\n");
  EXPECT_FALSE(IsDir(Tavrin("Photos")));
  EXPECT_EQ(Send(run_->port, "PUT", "/ui/folders", "{}").status, 405);
}

TEST_F(FolderOps, DeleteRemovesTheEngineFolderEvenWhenTheServerRefuses) {
  engine_->AddFolder({"abcd", "Photos", "/somewhere"});
  account_.Handle("GET", "/folders/f1",
                  [](const RecordedRequest&) { return FakeResponse(200, "{\"syncthing_id\":\"abcd\"}"); });
  account_.Handle("DELETE", "/folders/f1", [](const RecordedRequest&) {
    return FakeResponse(403, "{\"error\":\"only the owner may delete\"}");
  });
  Response r = Send(run_->port, "DELETE", "/ui/folders/f1", "");
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.body, "only the owner may delete\n");
  EXPECT_FALSE(engine_->Folder("abcd").has_value());
  EXPECT_THAT(RequestLines(account_), ::testing::ElementsAre("GET /folders/f1", "DELETE /folders/f1"));
}

TEST_F(FolderOps, PathChangeMovesTheEngineFolderOnlyForThisComputer) {
  engine_->AddFolder({"abcd", "Photos", "/old"});
  account_.Handle("GET", "/folders/f1",
                  [](const RecordedRequest&) { return FakeResponse(200, "{\"syncthing_id\":\"abcd\"}"); });
  const std::string other = home_.Join("elsewhere/Photos");
  const std::string mine = home_.Join("mine/Photos");

  // Another computer's path: relayed, nothing changes here.
  Response r1 = Send(run_->port, "PUT", "/ui/folders/f1/paths/dev-other", "{\"local_path\":\"" + other + "\"}");
  EXPECT_EQ(r1.status, 200);
  EXPECT_EQ(engine_->Folder("abcd")->path, "/old");
  EXPECT_FALSE(IsDir(other));

  // This computer's: the directory is made and the engine points at it.
  Response r2 = Send(run_->port, "PUT", "/ui/folders/f1/paths/dev-self", "{\"local_path\":\"" + mine + "\"}");
  EXPECT_EQ(r2.status, 200);
  EXPECT_TRUE(IsDir(mine));
  EXPECT_EQ(testing::FileMode(mine), 0750);
  EXPECT_EQ(engine_->Folder("abcd")->path, mine);
  auto put = WaitForRequest(account_, "PUT", "/folder-paths/f1/dev-self");
  ASSERT_TRUE(put.has_value());
  EXPECT_EQ(put->body, "{\"local_path\":\"" + mine + "\"}");

  // An empty path changes nothing locally and is still relayed.
  account_.ClearRequests();
  Response r3 = Send(run_->port, "PUT", "/ui/folders/f1/paths/dev-self", "{\"local_path\":\"\"}");
  EXPECT_EQ(r3.status, 200);
  EXPECT_EQ(engine_->Folder("abcd")->path, mine);
  EXPECT_THAT(RequestLines(account_), ::testing::ElementsAre("PUT /folder-paths/f1/dev-self"));
}

// A path from the page meets the rules a path from the server does: refused before anything is
// made, recorded or moved, and kept as checked.
TEST_F(FolderOps, PagePathsAreCheckedLikeTheServers) {
  engine_->AddFolder({"abcd", "Photos", "/old"});
  account_.Handle("GET", "/folders/f1",
                  [](const RecordedRequest&) { return FakeResponse(200, "{\"syncthing_id\":\"abcd\"}"); });
  struct Case {
    const char* name;
    const char* device;
    std::string path;
    const char* error;  // start of it; nullptr: accepted
  };
  const Case cases[] = {
      {"the home itself", "dev-self", home_.path(), "not a place for a synced folder: "},
      {"relative", "dev-self", "Photos", "not a place for a synced folder: "},
      {"the root", "dev-self", "/", "not a place for a synced folder: "},
      {"a system directory", "dev-self", "/etc/photos", "not a place for a synced folder: "},
      {"climbing out", "dev-self", home_.Join("Tavrin/../../../etc/photos"), "not a place for a synced folder: "},
      {"relative, another computer", "dev-other", "Photos", "a folder's path must be absolute"},
      {"drive-relative, another computer", "dev-other", "D:Photos", "a folder's path must be absolute"},
      {"rooted on no drive, another computer", "dev-other", "\\Photos", "a folder's path must be absolute"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    account_.ClearRequests();
    Response r =
        Send(run_->port, "PUT", std::string("/ui/folders/f1/paths/") + c.device, Json{{"local_path", c.path}}.dump());
    EXPECT_EQ(r.status, 400);
    EXPECT_THAT(r.body, ::testing::StartsWith(c.error));
    EXPECT_EQ(engine_->Folder("abcd")->path, "/old");
    for (const auto& line : RequestLines(account_)) EXPECT_THAT(line, ::testing::Not(::testing::StartsWith("PUT")));
  }
  EXPECT_FALSE(IsDir("Photos"));

  // Another computer's whole paths in the forms the page takes, Windows ones too: relayed as sent.
  for (const std::string path : {"/srv/Photos", "~/Photos", "D:\\Shared\\Photos", "d:/Photos", "\\\\nas\\Photos"}) {
    account_.ClearRequests();
    Response r = Send(run_->port, "PUT", "/ui/folders/f1/paths/dev-other", Json{{"local_path", path}}.dump());
    EXPECT_EQ(r.status, 200) << path << ": " << r.body;
    auto put = WaitForRequest(account_, "PUT", "/folder-paths/f1/dev-other");
    ASSERT_TRUE(put.has_value()) << path;
    EXPECT_EQ(Json::parse(put->body), Json({{"local_path", path}}));
  }
  EXPECT_EQ(engine_->Folder("abcd")->path, "/old");

  // Accepted, as the cleaned path.
  Response ok = Send(run_->port, "PUT", "/ui/folders/f1/paths/dev-self",
                     Json{{"local_path", home_.Join("mine") + "/./Photos/"}}.dump());
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(engine_->Folder("abcd")->path, home_.Join("mine/Photos"));
  auto put = WaitForRequest(account_, "PUT", "/folder-paths/f1/dev-self");
  ASSERT_TRUE(put.has_value());
  EXPECT_EQ(Json::parse(put->body), Json({{"local_path", home_.Join("mine/Photos")}}));
}

TEST_F(FolderOps, AcceptedInvitationAddsTheFolderHere) {
  account_.Handle("POST", "/folder-invites/s1/accept",
                  [](const RecordedRequest&) { return FakeResponse(200, "{\"folder_id\":\"f9\"}"); });
  account_.Handle("GET", "/folders/f9", [](const RecordedRequest&) {
    return FakeResponse(200, "{\"syncthing_id\":\"shared-9\",\"label\":\"Team\"}");
  });
  Response r = Send(run_->port, "POST", "/ui/folder-invites/s1/accept", "");
  EXPECT_EQ(r.status, 204);
  auto put = WaitForRequest(account_, "PUT", "/folder-paths/f9/dev-self");
  ASSERT_TRUE(put.has_value());
  const std::string path = Tavrin("Team");
  EXPECT_EQ(put->body, "{\"local_path\":\"" + path + "\"}");
  EXPECT_TRUE(IsDir(path));
  // The engine is asked after the path is recorded.
  ASSERT_TRUE(Eventually([&] { return engine_->Folder("shared-9").has_value(); }, 60s));
  EXPECT_EQ(engine_->Folder("shared-9")->path, path);
}

TEST_F(FolderOps, AcceptedInvitationWithAnUnsafeLabelAddsNothing) {
  account_.Handle("POST", "/folder-invites/s1/accept",
                  [](const RecordedRequest&) { return FakeResponse(200, "{\"folder_id\":\"f9\"}"); });
  account_.Handle("GET", "/folders/f9", [](const RecordedRequest&) {
    return FakeResponse(200, "{\"syncthing_id\":\"shared-9\",\"label\":\"../evil\"}");
  });
  Response r = Send(run_->port, "POST", "/ui/folder-invites/s1/accept", "");
  EXPECT_EQ(r.status, 204);
  ASSERT_TRUE(WaitForRequest(account_, "GET", "/folders/f9").has_value());
  // The task stops at the label; the agent then ends and joins it before we look.
  run_->ctx->Cancel();
  run_->server->Wait();
  agent_.reset();
  EXPECT_FALSE(engine_->Folder("shared-9").has_value());
  EXPECT_FALSE(IsDir(home_.Join("evil")));
  EXPECT_FALSE(IsDir(home_.Join("Tavrin")));
}

// The address saved in Settings is where the agent's account calls go from then on.
TEST_F(FolderOps, SettingsAddressReachesTheAgent) {
  FakeHttpServer other;
  other.Handle("GET", "/folders", [](const RecordedRequest&) { return FakeResponse(200, "{\"from\":\"other\"}"); });
  ASSERT_EQ(Send(run_->port, "POST", "/ui/settings", "{\"server_url\":\"" + other.base_url() + "\"}").status, 204);
  EXPECT_EQ(Get(run_->port, "/ui/folders").body, "{\"from\":\"other\"}\n");
  EXPECT_EQ(other.Requests().back().Header("Authorization"), "Bearer agent-token");
  EXPECT_EQ(agent_->ServerURL(), other.base_url());
  EXPECT_TRUE(account_.Requests().empty());
}

// The page's network shares, with an account that lists what it was given, and a mount program
// that records where it mounted.
class NasOps : public FolderOps {
 protected:
  void SetUp() override {
    cfg_.auth_token = "agent-token";  // the mount pass runs only when signed in
    FolderOps::SetUp();
    testing::WriteFile(programs_.Join("mount_smbfs"), "#!/bin/sh\necho \"$2\" >> \"$0.calls\"\n", 0755);
    account_.Handle("POST", "/nas", [this](const RecordedRequest& r) {
      Json share = Json::parse(r.body);
      std::lock_guard<std::mutex> lock(mu_);
      share["id"] = "n" + std::to_string(list_.size());
      list_.push_back(share);
      return FakeResponse(201, share.dump());
    });
    account_.Handle("PATCH", "/nas/*", [](const RecordedRequest& r) { return FakeResponse(200, r.body); });
    account_.Handle("GET", "/nas", [this](const RecordedRequest&) {
      std::lock_guard<std::mutex> lock(mu_);
      return FakeResponse(200, Json{{"nas", list_}}.dump());
    });
    account_.Handle("GET", "/nas/*", [](const RecordedRequest&) { return FakeResponse(200, "{}"); });
  }
  std::string Mounted() const { return ::tavrin::testing::ReadFile(programs_.Join("mount_smbfs.calls")); }

  testing::TempDir programs_;
  testing::ScopedEnv path_{"PATH", programs_.path()};
  std::mutex mu_;
  Json list_ = Json::array();  // the account's shares; guarded by mu_
};

// A mount point from the page meets the rule every mount point meets, before the account hears of
// it: hidden folders of the home, the home itself and system places are refused, with the reason.
TEST_F(NasOps, PageMountPointsMeetTheMountRules) {
  testing::WriteFile(home_.Join("Documents/letter.txt"), "x");
  const std::pair<std::string, std::string> refused[] = {
      {"~/.ssh", "inside the hidden folder ~/.ssh"},
      {"~/.config/autostart", "inside the hidden folder ~/.config"},
      {home_.Join(".local/share/../bin"), "inside the hidden folder ~/.local"},
      {"~", "the home directory itself"},
      {"/etc/x", "outside the home directory"},
      {home_.Join("Documents"), "the folder is not empty: the share would hide what it holds"},
  };
  for (const auto& [mount_point, reason] : refused) {
    SCOPED_TRACE(mount_point);
    Json body = {{"name", "Box"}, {"host", "h"}, {"share", "s"}, {"mount_point", mount_point}};
    for (const auto& [method, target] : {std::pair{"POST", "/ui/nas"}, std::pair{"PATCH", "/ui/nas/n0"}}) {
      Response r = Send(run_->port, method, target, body.dump());
      EXPECT_EQ(r.status, 400) << method;
      EXPECT_EQ(r.body, "not a place to mount a share: " + reason + "\n") << method;
    }
  }
  EXPECT_EQ(Count("POST", "/nas"), 0);
  EXPECT_EQ(Count("PATCH", "/nas"), 0);

  // Accepted: a folder in the network drives' folder, made when missing, and an empty one picked.
  ASSERT_TRUE(base::MkdirAll(home_.Join("Shares/Office"), 0750).ok());
  // Each addition starts a mount pass over the whole list, which would have mounted a refused share
  // had the account kept it.
  std::string mounted;
  for (const std::string& mount_point : {std::string("~/Tavrin/NAS/Box"), home_.Join("Shares/Office")}) {
    Json body = {{"name", "Box"}, {"host", "h"}, {"share", "s"}, {"mount_point", mount_point}};
    EXPECT_EQ(Send(run_->port, "POST", "/ui/nas", body.dump()).status, 200) << mount_point;
    std::string path = base::CleanPath(mount_point[0] == '~' ? home_.path() + mount_point.substr(1) : mount_point);
    mounted += path + "\n";
    // Recorded once the pass has let the share settle: only then does another pass leave it alone.
    EXPECT_TRUE(Eventually([&] { return log_.Contains("[nas] mounted \"Box\" at " + path); }));
    EXPECT_EQ(Mounted(), mounted);
  }
  EXPECT_EQ(Send(run_->port, "PATCH", "/ui/nas/n0", Json{{"mount_point", "~/Tavrin/NAS/Box2"}}.dump()).status, 200);
  for (const char* made : {".ssh", ".config", ".local", "bin"}) EXPECT_FALSE(IsDir(home_.Join(made))) << made;
  EXPECT_FALSE(IsDir("/etc/x"));
}

}  // namespace
}  // namespace tavrin::agent
