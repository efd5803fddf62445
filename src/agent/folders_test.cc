// The account's folder list applied to the engine.
#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent/agent_fixture.h"
#include "base/strings.h"
#include "syncthing/client.h"

namespace tavrin::agent {
namespace {

TEST_F(ReconcileTest, SignedOutOrUnregisteredPassSendsNothing) {
  MakeAgent();
  ASSERT_TRUE(Steps().OnSyncthingReady(ctx_).ok());
  account_.ClearRequests();
  engine_->ClearRequests();
  Steps().SyncFolders(ctx_);
  Steps().SyncDevicesToSyncthing(ctx_);
  EXPECT_TRUE(account_.Requests().empty());
  EXPECT_TRUE(engine_->Requests().empty());
}

TEST_F(ReconcileTest, FolderPass) {
  SetDevices(Json::array({
      {{"id", "srv-1"}, {"syncthing_device_id", kMyID}},
      {{"id", "srv-2"}, {"syncthing_device_id", kPeerA}},
      {{"id", "srv-3"}, {"syncthing_device_id", ""}},
      {{"id", "srv-4"}, {"syncthing_device_id", kPeerB}},
  }));
  Registered();
  // Let the device loop's first pass (started by the ready handling) finish: it talks to the engine too.
  ASSERT_TRUE(Eventually([&] { return engine_->Devices().size() == 3; }));
  // And the folder pass the registration wakes, which ends at the server's 404 for the folder list:
  // running beside the pass below, it could add "New" first.
  ASSERT_TRUE(
      Eventually([&] { return log_.Contains("[agent] sync-folders: fetch failed: GET /folders: status 404"); }));
  engine_->AddFolder(FakeEngineFolder{"stale", "stale", data_.Join("stale"), "sendreceive", {}});
  engine_->AddFolder(FakeEngineFolder{"kept", "kept", data_.Join("engine-path"), "sendreceive", {kPeerA}});
  // A file where a directory should go: the folder is skipped.
  testing::WriteFile(data_.Join("blocker"), "x");
  std::string new_path = data_.Join("new/deep");
  SetFolders(Json::array({
      Folder(
          "new", "New",
          {{{"device_id", "srv-2"}, {"local_path", "/elsewhere"}}, {{"device_id", "srv-1"}, {"local_path", new_path}}}),
      Folder("kept", "Kept", {{{"device_id", "srv-1"}, {"local_path", data_.Join("server-path")}}}),
      Folder("nopath", "NoPath", {{{"device_id", "srv-1"}, {"local_path", ""}}}),
      Folder("blocked", "Blocked", {{{"device_id", "srv-1"}, {"local_path", data_.Join("blocker/sub")}}}),
      Folder("", "NoID", {{{"device_id", "srv-1"}, {"local_path", data_.Join("noid")}}}),
      Folder("other", "Other", {{{"device_id", "srv-2"}, {"local_path", data_.Join("other")}}}),
  }));
  engine_->AddFolder(FakeEngineFolder{"nopath", "nopath", data_.Join("np"), "sendreceive", {}});

  Steps().SyncFolders(ctx_);

  EXPECT_FALSE(engine_->Folder("stale").has_value());
  EXPECT_TRUE(log_.Contains("[agent] sync-folders: removing \"stale\" from Syncthing (no longer in server list)"));
  EXPECT_TRUE(engine_->Folder(syncthing::kSharedFolderID).has_value());
  EXPECT_TRUE(engine_->Folder("nopath").has_value());  // wanted, though never added
  EXPECT_FALSE(engine_->Folder("other").has_value());
  EXPECT_FALSE(engine_->Folder("blocked").has_value());
  EXPECT_TRUE(log_.Contains("[agent] sync-folders: mkdir " + data_.Join("blocker/sub") + ": "));

  auto added = engine_->Folder("new");
  ASSERT_TRUE(added.has_value());
  EXPECT_EQ(added->path, new_path);
  EXPECT_EQ(added->label, "New");
  EXPECT_THAT(added->devices, ::testing::UnorderedElementsAre(kMyID, kPeerA, kPeerB));
  EXPECT_EQ(testing::FileMode(new_path), 0750);
  EXPECT_TRUE(log_.Contains("[agent] sync-folders: adding \"New\" to Syncthing at " + new_path + " (peers: 2)"));
  EXPECT_TRUE(log_.Contains("[agent] sync-folders: \"New\" added to Syncthing with 2 peer(s)"));

  auto kept = engine_->Folder("kept");
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->path, data_.Join("engine-path"));
  EXPECT_THAT(kept->devices, ::testing::UnorderedElementsAre(kMyID, kPeerA, kPeerB));

  // Steady state: one configuration read, no writes.
  engine_->ClearRequests();
  Steps().SyncFolders(ctx_);
  EXPECT_TRUE(engine_->Writes().empty());
  EXPECT_EQ(engine_->Requests().size(), 1u);
}

// A folder keeping no versions gets the default at the pass; one the user turned off stays off, and
// the choice outlives the engine's configuration in the data directory.
TEST_F(ReconcileTest, FolderPassVersionsFoldersUnlessTurnedOff) {
  Registered();
  ASSERT_TRUE(
      Eventually([&] { return log_.Contains("[agent] sync-folders: fetch failed: GET /folders: status 404"); }));
  const nlohmann::json none = {{"type", ""}};
  engine_->AddFolder(FakeEngineFolder{"plain", "plain", data_.Join("plain"), "sendreceive", {}, false, none});
  engine_->AddFolder(FakeEngineFolder{"off", "off", data_.Join("off"), "sendreceive", {}, false, none});
  engine_->AddFolder(FakeEngineFolder{"week", "week", data_.Join("week"), "sendreceive", {}, false});
  SetFolders(Json::array({
      Folder("plain", "Plain", {{{"device_id", "srv-1"}, {"local_path", data_.Join("plain")}}}),
      Folder("off", "Off", {{{"device_id", "srv-1"}, {"local_path", data_.Join("off")}}}),
      Folder("week", "Week", {{{"device_id", "srv-1"}, {"local_path", data_.Join("week")}}}),
  }));
  ASSERT_TRUE(agent_->SetFolderKeepDays(ctx_, "off", 0).ok());
  ASSERT_TRUE(agent_->SetFolderKeepDays(ctx_, "week", 7).ok());

  Steps().SyncFolders(ctx_);
  EXPECT_EQ(engine_->Folder("plain")->versioning["type"], "staggered");
  EXPECT_EQ(engine_->Folder("plain")->versioning["params"]["maxAge"], "2592000");
  EXPECT_EQ(engine_->Folder("off")->versioning["type"], "");
  EXPECT_EQ(engine_->Folder("week")->versioning["params"]["maxAge"], "604800");
  EXPECT_EQ(engine_->Folder(syncthing::kSharedFolderID)->versioning["type"], "staggered");
  EXPECT_TRUE(log_.Contains("[agent] sync-folders: \"plain\" keeps deleted and replaced files for 30 days"));
  std::string record = cfg_.data_dir + "/folder_versioning.json";
  EXPECT_EQ(testing::ReadFile(record), R"({"off":0,"week":7})");
  EXPECT_EQ(testing::FileMode(record), 0600);

  // Turned off later: the next pass leaves it so, with no write at all.
  ASSERT_TRUE(agent_->SetFolderKeepDays(ctx_, "plain", 0).ok());
  engine_->ClearRequests();
  Steps().SyncFolders(ctx_);
  EXPECT_TRUE(engine_->Writes().empty());
  EXPECT_EQ(engine_->Folder("plain")->versioning["type"], "");

  // The page may name the folder by the account's ID; an unknown folder is not found.
  account_.Handle("GET", "/folders/acc-week", [](const RecordedRequest&) {
    return FakeResponse(200, R"({"id":"acc-week","label":"Week","syncthing_id":"week"})");
  });
  auto days = agent_->FolderKeepDays(ctx_, "acc-week");
  ASSERT_TRUE(days.ok()) << days.error().message();
  EXPECT_EQ(*days, 7);
  auto missing = agent_->SetFolderKeepDays(ctx_, "nowhere", 5);
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(base::Is(missing.error(), base::ErrorKind::kNotFound));
}

TEST_F(ReconcileTest, FolderPassFailuresEndPass) {
  Registered();
  engine_->AddFolder(FakeEngineFolder{"stale", "stale", data_.Join("stale"), "sendreceive", {}});
  account_.Handle("GET", "/folders", [](const RecordedRequest&) { return FakeResponse(500); });
  Steps().SyncFolders(ctx_);
  EXPECT_TRUE(log_.Contains("[agent] sync-folders: fetch failed: GET /folders: status 500"));
  SetFolders(Json::array());
  account_.Handle("GET", "/devices", [](const RecordedRequest&) { return FakeResponse(502); });
  Steps().SyncFolders(ctx_);
  EXPECT_TRUE(log_.Contains("[agent] sync-folders: list devices failed: "));
  EXPECT_TRUE(engine_->Folder("stale").has_value());

  // An empty list removes everything but the shared folder.
  SetDevices(Json::array());
  Steps().SyncFolders(ctx_);
  ASSERT_EQ(engine_->Folders().size(), 1u);
  EXPECT_EQ(engine_->Folders()[0].id, syncthing::kSharedFolderID);
}

TEST_F(ReconcileTest, RegistrationWakesFolderLoop) {
  // Signed in but the server refuses registration at first: the first pass finds no server ID.
  std::atomic<bool> up{false};
  account_.Handle("POST", "/devices", [&](const RecordedRequest&) {
    return up ? FakeResponse(201, R"({"id":"srv-1"})") : FakeResponse(503);
  });
  SetFolders(Json::array({Folder("f1", "F1", {{{"device_id", "srv-1"}, {"local_path", data_.Join("f1")}}})}));
  cfg_.auth_token = "tok";
  Options o = ShortOptions();
  o.registration_retry = 200ms;
  MakeAgent(o);  // folder loop period: an hour
  ASSERT_TRUE(Steps().OnSyncthingReady(ctx_).ok());
  up = true;
  ASSERT_TRUE(Eventually([&] { return engine_->Folder("f1").has_value(); }));
  EXPECT_EQ(Count("GET", "/folders"), 1);
}

TEST_F(ReconcileTest, ServerFolderPathsAreCheckedAndRefusalsLoggedOnce) {
  SetDevices(Json::array(
      {{{"id", "srv-1"}, {"syncthing_device_id", kMyID}}, {{"id", "srv-2"}, {"syncthing_device_id", kPeerA}}}));
  Registered();
  // Enough ".." to climb from <home>/Tavrin to "/", so the path lands on /etc wherever the test's home is.
  std::string to_etc = home_.Join("Tavrin");
  for (char ch : home_.path()) to_etc += ch == '/' ? "/.." : "";
  to_etc += "/../etc";
  // Named after this test's home, so that no earlier run's leftover in the working directory counts.
  std::string relative = "tavrin-relative-" + home_.path().substr(home_.path().rfind('/') + 1);
  const RefusedPath refused[] = {
      {"Root", "/", "the root directory"},
      {"Home", home_.path(), "the home directory itself"},
      {"Agents", home_.Join("Library/LaunchAgents"), "inside ~/Library"},
      {"Relative", relative, "not an absolute path"},
      {"Etc", to_etc, "inside the system directory /etc"},
  };
  Json folders = Json::array();
  for (const auto& r : refused) {
    folders.push_back(Folder("id-" + r.name, r.name, {{{"device_id", "srv-1"}, {"local_path", r.path}}}));
  }
  std::string photos = home_.Join("Tavrin/Photos");
  folders.push_back(Folder("photos", "Photos", {{{"device_id", "srv-1"}, {"local_path", photos}}}));
  SetFolders(folders);

  Steps().SyncFolders(ctx_);
  Steps().SyncFolders(ctx_);

  auto added = engine_->Folder("photos");
  ASSERT_TRUE(added.has_value());
  EXPECT_EQ(added->path, photos);
  EXPECT_TRUE(Exists(photos));
  EXPECT_EQ(engine_->Folders().size(), 2u);  // Photos and the shared folder
  for (const auto& w : engine_->Writes()) EXPECT_THAT(w.Path() + w.body, ::testing::Not(::testing::HasSubstr("id-")));
  EXPECT_FALSE(Exists(home_.Join("Library")));
  EXPECT_FALSE(Exists(relative));
  for (const auto& r : refused) {
    EXPECT_EQ(log_.Count("[agent] sync-folders: refusing path " + base::Quote(r.path) + " of " + base::Quote(r.name) +
                         " from the server: " + r.reason),
              1)
        << r.name;
  }
  EXPECT_EQ(log_.Count("refusing path"), 5);
}

std::vector<std::string> FolderDevices(const FakeEngine& engine, const std::string& id) {
  auto f = engine.Folder(id);
  return f ? f->devices : std::vector<std::string>{};
}

// Another person's computers reach this engine only for the folder they share, leave it when the
// share ends, and a server without member data changes nothing.
TEST_F(ReconcileTest, MembersGetTheirFolderOnly) {
  SetDevices(Json::array(
      {{{"id", "srv-1"}, {"syncthing_device_id", kMyID}}, {{"id", "srv-2"}, {"syncthing_device_id", kPeerA}}}));
  Registered();
  ASSERT_TRUE(Eventually([&] { return engine_->Devices().size() == 2; }));
  ASSERT_TRUE(
      Eventually([&] { return log_.Contains("[agent] sync-folders: fetch failed: GET /folders: status 404"); }));
  // Paired with Xav through the common folder; a read-only share that the dashboard added as send-receive.
  engine_->AddDevice({kIDXav, "xav", {"dynamic"}});
  engine_->AddFolder(
      {syncthing::kSharedFolderID, "syncthing", home_.Join("Tavrin/syncthing"), "sendreceive", {kIDXav}});
  engine_->AddFolder({"inbox", "Inbox", home_.Join("Tavrin/Inbox"), "sendreceive", {}});
  auto own = [&](const std::string& name) {
    return Json{{"device_id", "srv-1"}, {"local_path", home_.Join("Tavrin/" + name)}, {"syncthing_device_id", kMyID}};
  };
  auto member = [](const std::string& id, const std::string& name) {
    return Json{{"device_id", "m-" + name}, {"syncthing_device_id", id}, {"name", name}};
  };
  auto folder = [](const std::string& id, const std::string& permission, Json paths) {
    Json f = Folder(id, id, std::move(paths));
    f["permission"] = permission;
    return f;
  };
  SetFolders(Json::array({
      folder("photos", "owner",
             {own("photos"), member(kIDBea, "Bea (laptop)"), member(kMyID, "me"), member("NOT-AN-ID", "bad")}),
      folder("private", "owner", {own("private")}),
      folder("docs", "readonly", {own("docs"), member(kIDAnn, "Ann (studio)")}),
      folder("inbox", "readonly", {own("inbox"), member(kIDAnn, "Ann (studio)")}),
  }));

  Steps().SyncFolders(ctx_);
  EXPECT_EQ(EngineDeviceName(*engine_, kIDBea), "Bea (laptop)");
  EXPECT_EQ(EngineDeviceName(*engine_, kIDAnn), "Ann (studio)");
  EXPECT_EQ(EngineDeviceName(*engine_, "NOT-AN-ID"), "");
  EXPECT_THAT(FolderDevices(*engine_, "photos"), ::testing::UnorderedElementsAre(kMyID, kPeerA, kIDBea));
  EXPECT_THAT(FolderDevices(*engine_, "private"), ::testing::UnorderedElementsAre(kMyID, kPeerA));
  EXPECT_THAT(FolderDevices(*engine_, "docs"), ::testing::UnorderedElementsAre(kMyID, kPeerA, kIDAnn));
  EXPECT_THAT(FolderDevices(*engine_, syncthing::kSharedFolderID), ::testing::UnorderedElementsAre(kMyID, kIDXav));
  EXPECT_EQ(engine_->Folder("photos")->type, "sendreceive");
  EXPECT_EQ(engine_->Folder("docs")->type, "receiveonly");
  EXPECT_EQ(engine_->Folder("inbox")->type, "receiveonly");
  EXPECT_EQ(testing::FileMode(data_.Join("share_devices.json")), 0600);

  // Bea's share ends, and a device nobody listed sits on a shared folder: both are taken off; Bea's
  // computer, which this agent added, leaves the engine; Xav, paired, stays on the common folder.
  engine_->AddFolder({"private", "private", home_.Join("Tavrin/private"), "sendreceive", {kPeerA, kIDXav}});
  SetFolders(Json::array({
      folder("photos", "owner", {own("photos")}),
      folder("private", "owner", {own("private")}),
      folder("docs", "readonly", {own("docs"), member(kIDAnn, "Ann (studio)")}),
  }));
  Steps().SyncFolders(ctx_);
  EXPECT_THAT(FolderDevices(*engine_, "photos"), ::testing::UnorderedElementsAre(kMyID, kPeerA));
  EXPECT_THAT(FolderDevices(*engine_, "private"), ::testing::UnorderedElementsAre(kMyID, kPeerA));
  EXPECT_EQ(EngineDeviceName(*engine_, kIDBea), "");
  EXPECT_EQ(EngineDeviceName(*engine_, kIDXav), "xav");
  EXPECT_THAT(FolderDevices(*engine_, syncthing::kSharedFolderID), ::testing::UnorderedElementsAre(kMyID, kIDXav));
  EXPECT_TRUE(log_.Contains(std::string("[agent] sync-folders: \"photos\" is no longer shared with ") + kIDBea));
  EXPECT_TRUE(log_.Contains(std::string("[agent] sync-folders: removing device ") + kIDBea));
  EXPECT_EQ(Json::parse(testing::ReadFile(data_.Join("share_devices.json"))), Json::array({kIDAnn}));

  // A server that gives no member data: no folder loses a device, no device leaves the engine.
  engine_->AddFolder({"photos", "photos", home_.Join("Tavrin/photos"), "sendreceive", {kPeerA, kIDXav}});
  SetFolders(Json::array({
      Folder("photos", "photos", {{{"device_id", "srv-1"}, {"local_path", home_.Join("Tavrin/photos")}}}),
      Folder("private", "private", {{{"device_id", "srv-1"}, {"local_path", home_.Join("Tavrin/private")}}}),
      Folder("docs", "docs", {{{"device_id", "srv-1"}, {"local_path", home_.Join("Tavrin/docs")}}}),
  }));
  engine_->ClearRequests();
  Steps().SyncFolders(ctx_);
  EXPECT_THAT(FolderDevices(*engine_, "photos"), ::testing::UnorderedElementsAre(kMyID, kPeerA, kIDXav));
  EXPECT_THAT(FolderDevices(*engine_, "docs"), ::testing::UnorderedElementsAre(kMyID, kPeerA, kIDAnn));
  EXPECT_EQ(EngineDeviceName(*engine_, kIDAnn), "Ann (studio)");
  for (const auto& w : engine_->Writes()) ADD_FAILURE() << w.method << " " << w.Path() << " " << w.body;
}

}  // namespace
}  // namespace tavrin::agent
