// The engine client against a scripted engine API: reads and their errors, adding operations that
// leave existing items alone and run one at a time, escaped IDs, redirects, time limits.
#include "syncthing/client.h"

#include <condition_variable>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/eventually.h"
#include "testing/fake_engine.h"
#include "testing/gate.h"
#include "testing/log_capture.h"

namespace tavrin::syncthing {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using testing::FakeEngine;
using testing::FakeResponse;
using testing::LogCapture;
using testing::RecordedRequest;
using ::testing::StartsWith;

constexpr char kPeer[] = "PEERAAA-BBBBBBB-CCCCCCC-DDDDDDD-EEEEEEE-FFFFFFF-GGGGGGG-HHHHHHH";
constexpr char kPeer2[] = "SECONDD-BBBBBBB-CCCCCCC-DDDDDDD-EEEEEEE-FFFFFFF-GGGGGGG-HHHHHHH";

std::string Line(const RecordedRequest& r) { return r.method + " " + r.target; }

// The PATCH body that sets a folder's devices.
std::string DevicesBody(std::initializer_list<std::string> ids) {
  std::string out = R"({"devices":[)";
  for (const auto& id : ids) out += (out.back() == '[' ? "" : ",") + std::string(R"({"deviceID":")") + id + "\"}";
  return out + "]}";
}

std::vector<std::string> Lines(const std::vector<RecordedRequest>& requests) {
  std::vector<std::string> out;
  for (const auto& r : requests) out.push_back(Line(r));
  return out;
}

// A port nothing listens on: bound, read back and released.
int ClosedPort() {
  testing::FakeHttpServer server;
  return server.port();
}

class EngineClientTest : public ::testing::Test {
 protected:
  // Makes the engine answer the route with a failing status.
  void Fail(const std::string& method, const std::string& path, int status = 500) {
    engine_.server().Handle(method, path, [status](const RecordedRequest&) { return FakeResponse(status, "boom\n"); });
  }

  base::ContextPtr ctx_ = base::Context::Background();
  FakeEngine engine_;
  Client client_{engine_.base_url(), engine_.api_key()};
  LogCapture log_;
};

TEST_F(EngineClientTest, ReadsDeviceIDAndConfigWithTheKey) {
  engine_.AddFolder({"photos", "Photos", "/home/u/Photos", "sendreceive", {kPeer}, false});

  auto id = client_.DeviceID(*ctx_);
  ASSERT_TRUE(id.ok()) << id.error().message();
  EXPECT_EQ(*id, FakeEngine::kDefaultMyID);

  auto cfg = client_.GetConfig(*ctx_);
  ASSERT_TRUE(cfg.ok()) << cfg.error().message();
  ASSERT_EQ(cfg->devices.size(), 1u);
  EXPECT_EQ(cfg->devices[0].device_id, FakeEngine::kDefaultMyID);
  ASSERT_EQ(cfg->folders.size(), 1u);
  const FolderConfig& f = cfg->folders[0];
  EXPECT_EQ(f.id, "photos");
  EXPECT_EQ(f.label, "Photos");
  EXPECT_EQ(f.path, "/home/u/Photos");
  ASSERT_EQ(f.devices.size(), 2u);
  EXPECT_EQ(f.devices[0].device_id, FakeEngine::kDefaultMyID);
  EXPECT_EQ(f.devices[1].device_id, kPeer);

  for (const auto& r : engine_.Requests()) EXPECT_EQ(r.Header("X-API-Key"), engine_.api_key()) << Line(r);
  EXPECT_THAT(Lines(engine_.Requests()), ElementsAre("GET /rest/system/status", "GET /rest/config"));
  EXPECT_EQ(Client::BaseURLForPort(8384), "http://127.0.0.1:8384");
}

// The page's request goes on with the key and its body's type only; the answer comes back as it
// streams, and a client that goes away ends the transfer.
TEST_F(EngineClientTest, ForwardAddsTheKeyAndStreamsTheAnswer) {
  engine_.server().Handle("POST", "/rest/db/scan",
                          [](const RecordedRequest&) { return FakeResponse(202, "{\"queued\":true}"); });
  ForwardHead head;
  std::string body;
  base::Status st = client_.Forward(
      *ctx_, {"POST", "/rest/db/scan?folder=a%2Fb", "text/plain", "x=1"},
      [&](const ForwardHead& h) {
        head = h;
        return base::Ok();
      },
      [&](std::string_view chunk) {
        body += chunk;
        return base::Ok();
      });
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_EQ(head.status, 202);
  EXPECT_EQ(head.content_type, "application/json");
  EXPECT_EQ(body, "{\"queued\":true}");
  const RecordedRequest sent = engine_.Requests().back();
  EXPECT_EQ(sent.target, "/rest/db/scan?folder=a%2Fb");
  EXPECT_EQ(sent.Header("X-API-Key"), engine_.api_key());
  EXPECT_EQ(sent.Header("Content-Type"), "text/plain");
  EXPECT_EQ(sent.body, "x=1");

  base::Status refused = client_.Forward(
      *ctx_, {"GET", "/rest/config", std::nullopt, ""}, [](const ForwardHead&) { return base::Error("gone"); },
      [](std::string_view) { return base::Ok(); });
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "gone");
  EXPECT_EQ(engine_.Requests().back().Header("Content-Type"), "");

  Client down(Client::BaseURLForPort(ClosedPort()), "k");
  bool answered = false;
  base::Status unreachable = down.Forward(
      *ctx_, {"GET", "/rest/config", std::nullopt, ""},
      [&](const ForwardHead&) {
        answered = true;
        return base::Ok();
      },
      [](std::string_view) { return base::Ok(); });
  EXPECT_FALSE(unreachable.ok());
  EXPECT_FALSE(answered);
}

TEST_F(EngineClientTest, ReadErrors) {
  Client wrong_key(engine_.base_url(), "wrong");
  auto forbidden = wrong_key.DeviceID(*ctx_);
  ASSERT_FALSE(forbidden.ok());
  EXPECT_EQ(forbidden.error().message(), "syncthing GET /rest/system/status: status 403");
  EXPECT_EQ(base::HttpStatusOf(forbidden.error()), 403);

  engine_.SetMyID("");
  auto empty = client_.DeviceID(*ctx_);
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().message(), "empty device ID from syncthing");

  // Decoding errors come back as they are, without the request in front.
  engine_.server().Handle("GET", "/rest/system/status",
                          [](const RecordedRequest&) { return FakeResponse(200, R"({"myID": 7})"); });
  auto bad_type = client_.DeviceID(*ctx_);
  ASSERT_FALSE(bad_type.ok());
  EXPECT_THAT(bad_type.error().message(), StartsWith("json: cannot unmarshal number into myID"));
  engine_.server().Handle("GET", "/rest/config", [](const RecordedRequest&) { return FakeResponse(200, "{not json"); });
  auto bad_json = client_.GetConfig(*ctx_);
  ASSERT_FALSE(bad_json.ok());
  EXPECT_THAT(bad_json.error().message(), ::testing::Not(StartsWith("syncthing")));

  Client down(Client::BaseURLForPort(ClosedPort()), "k");
  auto unreachable = down.DeviceID(*ctx_);
  ASSERT_FALSE(unreachable.ok());
  EXPECT_THAT(unreachable.error().message(), StartsWith("syncthing GET /rest/system/status: Get \"http://127.0.0.1:"));
  EXPECT_TRUE(base::Is(unreachable.error(), base::ErrorKind::kTransport));

  Client malformed("http://[::1", "k");
  auto unbuilt = malformed.DeviceID(*ctx_);
  ASSERT_FALSE(unbuilt.ok());
  EXPECT_THAT(unbuilt.error().message(), StartsWith("parse \"http://[::1/rest/system/status\""));
}

TEST_F(EngineClientTest, EnsureSharedFolder) {
  ASSERT_TRUE(client_.EnsureSharedFolder(*ctx_, "/home/u/Tavrin/syncthing").ok());
  auto writes = engine_.Writes();
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(Line(writes[0]), "POST /rest/config/folders");
  EXPECT_EQ(writes[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(
      writes[0].body,
      R"({"id":"wendrake-shared","label":"syncthing","path":"/home/u/Tavrin/syncthing","type":"sendreceive",)"
      R"("devices":null,"paused":false,"fsWatcherDelayS":1,)"
      R"("versioning":{"type":"staggered","params":{"maxAge":"2592000","cleanInterval":"3600"},"cleanupIntervalS":3600,)"
      R"("fsPath":"","fsType":"basic"}})");
  EXPECT_TRUE(log_.Contains("[syncthing] created shared folder at /home/u/Tavrin/syncthing"));

  // Present already, elsewhere: left as it is.
  engine_.ClearRequests();
  ASSERT_TRUE(client_.EnsureSharedFolder(*ctx_, "/somewhere/else").ok());
  EXPECT_TRUE(engine_.Writes().empty());
  EXPECT_EQ(engine_.Folder("wendrake-shared")->path, "/home/u/Tavrin/syncthing");

  FakeEngine fresh(engine_.api_key());
  Client fresh_client(fresh.base_url(), fresh.api_key());
  fresh.server().Handle("POST", "/rest/config/folders",
                        [](const RecordedRequest&) { return FakeResponse(500, "no\n"); });
  auto failed = fresh_client.EnsureSharedFolder(*ctx_, "/p");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "create shared folder: syncthing POST /rest/config/folders: status 500");
}

TEST_F(EngineClientTest, AddDevice) {
  ASSERT_TRUE(client_.AddDevice(*ctx_, kPeer, "laptop").ok());
  auto writes = engine_.Writes();
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(Line(writes[0]), "POST /rest/config/devices");
  EXPECT_EQ(writes[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(writes[0].body, std::string(R"({"deviceID":")") + kPeer +
                                R"(","name":"laptop","addresses":["dynamic"],"autoAcceptFolders":false})");
  EXPECT_TRUE(log_.Contains("[syncthing] added device laptop (PEERAAA)"));

  // Known device, new name: nothing is written and the name stays.
  engine_.ClearRequests();
  ASSERT_TRUE(client_.AddDevice(*ctx_, kPeer, "renamed").ok());
  EXPECT_THAT(Lines(engine_.Requests()), ElementsAre("GET /rest/config"));
  EXPECT_EQ(engine_.Devices().back().name, "laptop");

  Fail("POST", "/rest/config/devices");
  auto failed = client_.AddDevice(*ctx_, kPeer2, "phone");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(),
            std::string("add device ") + kPeer2 + ": syncthing POST /rest/config/devices: status 500");

  // A failed configuration read is returned as it is.
  Fail("GET", "/rest/config", 403);
  auto unread = client_.AddDevice(*ctx_, kPeer2, "phone");
  ASSERT_FALSE(unread.ok());
  EXPECT_EQ(unread.error().message(), "syncthing GET /rest/config: status 403");

  // A short ID is shown whole.
  Client other(engine_.base_url(), engine_.api_key());
  engine_.server().Handle("GET", "/rest/config", [](const RecordedRequest&) { return FakeResponse(200, "{}"); });
  engine_.server().Handle("POST", "/rest/config/devices", [](const RecordedRequest&) { return FakeResponse(200); });
  ASSERT_TRUE(other.AddDevice(*ctx_, "ABC", "tiny").ok());
  EXPECT_TRUE(log_.Contains("[syncthing] added device tiny (ABC)"));
}

TEST_F(EngineClientTest, AddDeviceToFolder) {
  engine_.AddFolder({"photos", "Photos", "/p", "sendreceive", {}, false});

  auto missing = client_.AddDeviceToFolder(*ctx_, "nope", kPeer);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "folder \"nope\" not found in syncthing config");
  EXPECT_TRUE(engine_.Writes().empty());

  ASSERT_TRUE(client_.AddDeviceToFolder(*ctx_, "photos", kPeer).ok());
  auto writes = engine_.Writes();
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(Line(writes[0]), "PATCH /rest/config/folders/photos");
  EXPECT_EQ(writes[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(writes[0].body, DevicesBody({FakeEngine::kDefaultMyID, kPeer}));
  EXPECT_THAT(engine_.Folder("photos")->devices, ElementsAre(FakeEngine::kDefaultMyID, kPeer));
  EXPECT_TRUE(log_.Contains("[syncthing] folder photos shared with PEERAAA"));

  engine_.ClearRequests();
  ASSERT_TRUE(client_.AddDeviceToFolder(*ctx_, "photos", kPeer).ok());
  EXPECT_TRUE(engine_.Writes().empty());

  Fail("PATCH", "/rest/config/folders/*");
  auto failed = client_.AddDeviceToFolder(*ctx_, "photos", kPeer2);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), std::string("share folder photos with ") + kPeer2 +
                                          ": syncthing PATCH /rest/config/folders/photos: status 500");
}

TEST_F(EngineClientTest, AddFolder) {
  ASSERT_TRUE(client_.AddFolder(*ctx_, "f1", "My \"Docs\"", "/home/u/Tavrin/Docs").ok());
  auto writes = engine_.Writes();
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(Line(writes[0]), "POST /rest/config/folders");
  EXPECT_EQ(writes[0].body,
            R"({"id":"f1","label":"My \"Docs\"","path":"/home/u/Tavrin/Docs","type":"sendreceive","devices":null,)"
            R"("paused":false,"fsWatcherDelayS":1,"versioning":{"type":"staggered","params":{"maxAge":"2592000",)"
            R"("cleanInterval":"3600"},"cleanupIntervalS":3600,"fsPath":"","fsType":"basic"}})");
  EXPECT_TRUE(log_.Contains(R"([syncthing] created folder "My \"Docs\"" at /home/u/Tavrin/Docs)"));

  engine_.ClearRequests();
  ASSERT_TRUE(client_.AddFolder(*ctx_, "f1", "Other", "/other").ok());
  EXPECT_TRUE(engine_.Writes().empty());
  EXPECT_EQ(engine_.Folder("f1")->label, "My \"Docs\"");

  Fail("POST", "/rest/config/folders");
  auto failed = client_.AddFolder(*ctx_, "f2", "L", "/p");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "add folder f2: syncthing POST /rest/config/folders: status 500");
}

TEST_F(EngineClientTest, AddFolderWithDevicesAddsSharesAndSkipsEmptyIDs) {
  ASSERT_TRUE(client_.AddFolderWithDevices(*ctx_, "f1", "Docs", "/d", {kPeer, "", kPeer2}).ok());
  EXPECT_THAT(Lines(engine_.Writes()),
              ElementsAre("POST /rest/config/folders", "POST /rest/config/devices", "PATCH /rest/config/folders/f1",
                          "POST /rest/config/devices", "PATCH /rest/config/folders/f1"));
  auto devices = engine_.Devices();
  ASSERT_EQ(devices.size(), 3u);
  EXPECT_EQ(devices[1].name, "PEERAAA");
  EXPECT_EQ(devices[2].name, "SECONDD");
  EXPECT_THAT(engine_.Folder("f1")->devices, ElementsAre(FakeEngine::kDefaultMyID, kPeer, kPeer2));
}

TEST_F(EngineClientTest, AddFolderWithDevicesLogsDeviceFailuresAndStillShares) {
  Fail("POST", "/rest/config/devices");
  ASSERT_TRUE(client_.AddFolderWithDevices(*ctx_, "f1", "Docs", "/d", {kPeer}).ok());
  EXPECT_THAT(Lines(engine_.Writes()),
              ElementsAre("POST /rest/config/folders", "POST /rest/config/devices", "PATCH /rest/config/folders/f1"));
  EXPECT_TRUE(log_.Contains(std::string("[syncthing] AddFolderWithDevices: add device PEERAAA: add device ") + kPeer +
                            ": syncthing POST /rest/config/devices: status 500"));

  Fail("PATCH", "/rest/config/folders/*");
  ASSERT_TRUE(client_.AddFolderWithDevices(*ctx_, "f1", "Docs", "/d", {kPeer2}).ok());
  EXPECT_TRUE(
      log_.Contains(std::string("[syncthing] AddFolderWithDevices: share folder with SECONDD: share folder f1 with ") +
                    kPeer2 + ": syncthing PATCH /rest/config/folders/f1: status 500"));

  // The folder itself failing ends it.
  engine_.ClearRequests();
  Fail("POST", "/rest/config/folders");
  auto failed = client_.AddFolderWithDevices(*ctx_, "f2", "X", "/x", {kPeer});
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "add folder f2: syncthing POST /rest/config/folders: status 500");
  EXPECT_THAT(Lines(engine_.Writes()), ElementsAre("POST /rest/config/folders"));
}

TEST_F(EngineClientTest, VersioningIsSetReadAndTurnedOff) {
  engine_.AddFolder({"photos", "Photos", "/p", "sendreceive", {}, false, {{"type", ""}}});
  ASSERT_TRUE(client_.SetFolderVersioning(*ctx_, "photos", 7).ok());
  ASSERT_TRUE(client_.AddFolder(*ctx_, "off", "Off", "/off", kSendReceive, 0).ok());
  auto cfg = client_.GetConfig(*ctx_);
  ASSERT_TRUE(cfg.ok()) << cfg.error().message();
  ASSERT_EQ(cfg->folders.size(), 2u);
  EXPECT_EQ(cfg->folders[0].versioning_type, kStaggered);
  EXPECT_EQ(cfg->folders[0].versioning_max_age, "604800");
  EXPECT_EQ(KeepDays(cfg->folders[0]), 7);
  EXPECT_EQ(cfg->folders[1].versioning_type, "");
  EXPECT_EQ(KeepDays(cfg->folders[1]), 0);

  ASSERT_TRUE(client_.SetFolderVersioning(*ctx_, "photos", 0).ok());
  EXPECT_EQ(engine_.Writes().back().body,
            R"({"versioning":{"type":"","params":{},"cleanupIntervalS":3600,"fsPath":"","fsType":"basic"}})");

  struct Row {
    std::string type, max_age;
    int days;
  };
  for (const Row& r :
       {Row{"", "2592000", 0}, Row{"staggered", "86400", 1}, Row{"staggered", "90000", 2}, Row{"staggered", "0", -1},
        Row{"staggered", "", -1}, Row{"staggered", "1e9", -1}, Row{"simple", "", -1}}) {
    FolderConfig f;
    f.versioning_type = r.type;
    f.versioning_max_age = r.max_age;
    EXPECT_EQ(KeepDays(f), r.days) << r.type << " " << r.max_age;
  }
}

TEST_F(EngineClientTest, VersionsNewestFirstAndRestore) {
  engine_.server().Handle("GET", "/rest/folder/versions", [](const RecordedRequest&) {
    return FakeResponse(200, R"({"b/old.txt":[{"versionTime":"2027-01-01T10:00:00Z","modTime":"2026-12-31T09:00:00Z",)"
                             R"("size":4},{"versionTime":"2027-01-02T10:00:00Z","modTime":"2027-01-01T09:00:00Z",)"
                             R"("size":12}],"a.txt":[{"versionTime":"2027-01-03T08:00:00Z","modTime":"",)"
                             R"("size":0}]})");
  });
  auto files = client_.FolderVersions(*ctx_, "my folder");
  ASSERT_TRUE(files.ok()) << files.error().message();
  EXPECT_EQ(Line(engine_.Requests().back()), "GET /rest/folder/versions?folder=my%20folder");
  ASSERT_EQ(files->size(), 2u);
  EXPECT_EQ((*files)[0].path, "a.txt");
  EXPECT_EQ((*files)[1].path, "b/old.txt");
  ASSERT_EQ((*files)[1].versions.size(), 2u);
  EXPECT_EQ((*files)[1].versions[0].version_time, "2027-01-02T10:00:00Z");
  EXPECT_EQ((*files)[1].versions[0].size, 12);
  EXPECT_EQ((*files)[1].versions[1].mod_time, "2026-12-31T09:00:00Z");

  engine_.server().Handle("GET", "/rest/folder/versions",
                          [](const RecordedRequest&) { return FakeResponse(200, R"({"a":[{"size":"big"}]})"); });
  EXPECT_FALSE(client_.FolderVersions(*ctx_, "f").ok());

  // The engine answers 200 either way, naming the files it could not restore.
  std::string refused;
  engine_.server().Handle("POST", "/rest/folder/versions", [&](const RecordedRequest& req) {
    return FakeResponse(200, refused.empty() ? "{}" : refused);
  });
  ASSERT_TRUE(client_.RestoreVersion(*ctx_, "f", "b/old.txt", "2027-01-01T10:00:00Z").ok());
  EXPECT_EQ(Line(engine_.Requests().back()), "POST /rest/folder/versions?folder=f");
  EXPECT_EQ(engine_.Requests().back().body, R"({"b/old.txt":"2027-01-01T10:00:00Z"})");
  refused = R"({"b/old.txt":"version not found"})";
  auto st = client_.RestoreVersion(*ctx_, "f", "b/old.txt", "2027-01-05T10:00:00Z");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "version not found");
}

TEST_F(EngineClientTest, SetFolderPathAndDeleteFolder) {
  engine_.AddFolder({"f1", "Docs", "/old", "sendreceive", {}, false});
  engine_.AddFolder({"f2", "Keep", "/keep", "sendreceive", {}, false});

  ASSERT_TRUE(client_.SetFolderPath(*ctx_, "f1", "/new").ok());
  auto writes = engine_.Writes();
  ASSERT_EQ(writes.size(), 1u);  // no configuration read first
  EXPECT_EQ(Line(writes[0]), "PATCH /rest/config/folders/f1");
  EXPECT_EQ(writes[0].body, R"({"path":"/new"})");
  EXPECT_EQ(engine_.Folder("f1")->path, "/new");
  EXPECT_EQ(engine_.Requests().size(), 1u);

  auto missing = client_.SetFolderPath(*ctx_, "nope", "/x");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "syncthing PATCH /rest/config/folders/nope: status 404");

  ASSERT_TRUE(client_.DeleteFolder(*ctx_, "f1").ok());
  EXPECT_EQ(Line(engine_.Requests().back()), "DELETE /rest/config/folders/f1");
  EXPECT_FALSE(engine_.Folder("f1"));
  EXPECT_TRUE(engine_.Folder("f2"));

  Fail("DELETE", "/rest/config/folders/*");
  auto failed = client_.DeleteFolder(*ctx_, "f2");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "syncthing DELETE /rest/config/folders/f2: status 500");
}

// What a share that ends or is read-only does to the engine.
TEST_F(EngineClientTest, UnshareRemoveDeviceAndReceiveOnly) {
  engine_.AddDevice({kPeer, "peer", {"dynamic"}});
  engine_.AddFolder({"f1", "Docs", "/d", "sendreceive", {kPeer, kPeer2}, false});
  engine_.AddFolder({"f2", "Keep", "/k", "sendreceive", {kPeer}, false});

  ASSERT_TRUE(client_.RemoveDeviceFromFolder(*ctx_, "f1", kPeer).ok());
  auto writes = engine_.Writes();
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(Line(writes[0]), "PATCH /rest/config/folders/f1");
  EXPECT_EQ(writes[0].body, DevicesBody({FakeEngine::kDefaultMyID, kPeer2}));
  EXPECT_THAT(engine_.Folder("f2")->devices, ElementsAre(FakeEngine::kDefaultMyID, kPeer));
  EXPECT_TRUE(log_.Contains("[syncthing] folder f1 no longer shared with PEERAAA"));
  // Already off, or no such folder: nothing is written.
  engine_.ClearRequests();
  ASSERT_TRUE(client_.RemoveDeviceFromFolder(*ctx_, "f1", kPeer).ok());
  ASSERT_TRUE(client_.RemoveDeviceFromFolder(*ctx_, "nope", kPeer).ok());
  EXPECT_TRUE(engine_.Writes().empty());

  ASSERT_TRUE(client_.RemoveDevice(*ctx_, kPeer).ok());
  EXPECT_EQ(Line(engine_.Writes().back()), std::string("DELETE /rest/config/devices/") + kPeer);
  EXPECT_EQ(engine_.Devices().size(), 1u);
  Fail("DELETE", "/rest/config/devices/*");
  auto failed = client_.RemoveDevice(*ctx_, kPeer2);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), std::string("remove device ") + kPeer2 +
                                          ": syncthing DELETE /rest/config/devices/" + kPeer2 + ": status 500");

  ASSERT_TRUE(client_.AddFolder(*ctx_, "ro", "Shared", "/s", kReceiveOnly).ok());
  EXPECT_EQ(engine_.Folder("ro")->type, "receiveonly");
  ASSERT_TRUE(client_.SetFolderType(*ctx_, "f2", kReceiveOnly).ok());
  EXPECT_EQ(engine_.Writes().back().body, R"({"type":"receiveonly"})");
  EXPECT_EQ(engine_.Folder("f2")->type, "receiveonly");
}

TEST_F(EngineClientTest, CompletionFallsBackTo100) {
  engine_.AddFolder({"a", "A", "/a", "sendreceive", {}, false});
  engine_.AddFolder({"b", "B", "/b", "sendreceive", {}, false});
  engine_.SetCompletion("a", 42.5);

  auto a = client_.FolderStatus(*ctx_, "a");
  ASSERT_TRUE(a.err.ok()) << a.err.error().message();
  EXPECT_EQ(a.percent, 42.5);
  EXPECT_EQ(Line(engine_.Requests().back()), "GET /rest/db/completion?folder=a");

  auto missing = client_.FolderStatus(*ctx_, "nope");
  EXPECT_EQ(missing.percent, 100);
  ASSERT_FALSE(missing.err.ok());
  EXPECT_EQ(missing.err.error().message(), "syncthing GET /rest/db/completion?folder=nope: status 404");

  auto all = client_.AllFolderStatuses(*ctx_);
  ASSERT_TRUE(all.ok()) << all.error().message();
  EXPECT_EQ(*all, (std::map<std::string, double>{{"a", 42.5}, {"b", 100}}));

  engine_.server().Handle("GET", "/rest/db/completion", [](const RecordedRequest& r) {
    return r.target.ends_with("=a") ? FakeResponse(500, "") : FakeResponse(200, R"({"completion": 12})");
  });
  all = client_.AllFolderStatuses(*ctx_);
  ASSERT_TRUE(all.ok()) << all.error().message();
  EXPECT_EQ(*all, (std::map<std::string, double>{{"a", 100}, {"b", 12}}));

  Client down(Client::BaseURLForPort(ClosedPort()), "k");
  auto unreachable = down.FolderStatus(*ctx_, "a");
  EXPECT_EQ(unreachable.percent, 100);
  EXPECT_FALSE(unreachable.err.ok());
  auto none = down.AllFolderStatuses(*ctx_);
  ASSERT_FALSE(none.ok());
  EXPECT_THAT(none.error().message(), StartsWith("syncthing GET /rest/config: "));
}

TEST_F(EngineClientTest, ApplyDefaultOptions) {
  struct Case {
    const char* name;
    nlohmann::json options;
    std::optional<std::string> patch;  // none: nothing sent
    bool logs_relays;
  };
  const Case cases[] = {
      {"fresh engine",
       {{"relaysEnabled", true}, {"natEnabled", true}, {"localAnnounceEnabled", true}, {"globalAnnounceEnabled", true}},
       R"({"relaysEnabled":false})",
       true},
      {"already right",
       {{"relaysEnabled", false},
        {"natEnabled", true},
        {"localAnnounceEnabled", true},
        {"globalAnnounceEnabled", true}},
       std::nullopt,
       false},
      {"nat missing",
       {{"relaysEnabled", false}, {"localAnnounceEnabled", true}, {"globalAnnounceEnabled", true}},
       R"({"natEnabled":true})",
       false},
      {"wrong types and false",
       {{"relaysEnabled", "true"},
        {"natEnabled", "yes"},
        {"localAnnounceEnabled", false},
        {"globalAnnounceEnabled", 1}},
       R"({"globalAnnounceEnabled":true,"localAnnounceEnabled":true,"natEnabled":true})",
       false},
      {"empty", nlohmann::json::object(),
       R"({"globalAnnounceEnabled":true,"localAnnounceEnabled":true,"natEnabled":true})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    engine_.SetOptions(c.options);
    engine_.ClearRequests();
    LogCapture log;
    ASSERT_TRUE(client_.ApplyDefaultOptions(*ctx_).ok());
    auto writes = engine_.Writes();
    if (!c.patch) {
      EXPECT_TRUE(writes.empty());
    } else {
      ASSERT_EQ(writes.size(), 1u);
      EXPECT_EQ(Line(writes[0]), "PATCH /rest/config/options");
      EXPECT_EQ(writes[0].body, *c.patch);
    }
    EXPECT_EQ(log.Contains("[syncthing] disabled relay connections for direct-only mode"), c.logs_relays);
  }
  Fail("PATCH", "/rest/config/options");
  engine_.SetOptions(nlohmann::json::object());
  auto failed = client_.ApplyDefaultOptions(*ctx_);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "syncthing PATCH /rest/config/options: status 500");
}

TEST_F(EngineClientTest, FixListenAddresses) {
  constexpr char kExplicit[] = R"({"listenAddresses":["tcp://0.0.0.0:22000","quic://0.0.0.0:22000"]})";
  struct Case {
    nlohmann::json addresses;
    bool fixed;
  };
  const Case cases[] = {
      {{"default"}, true},
      {{"default", "tcp://192.168.1.2:22001"}, true},
      {{"quic://0.0.0.0:22000", "tcp://default:22000"}, true},
      {{"tcp://default"}, true},
      {{"tcp://0.0.0.0:22000", "quic://0.0.0.0:22000"}, false},
      {{"dynamic+https://relays.example/endpoint"}, false},
      {nlohmann::json::array(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addresses.dump());
    engine_.SetOptions({{"listenAddresses", c.addresses}, {"relaysEnabled", true}});
    engine_.ClearRequests();
    LogCapture log;
    ASSERT_TRUE(client_.FixListenAddresses(*ctx_).ok());
    auto writes = engine_.Writes();
    if (c.fixed) {
      ASSERT_EQ(writes.size(), 1u);
      EXPECT_EQ(Line(writes[0]), "PATCH /rest/config/options");
      EXPECT_EQ(writes[0].body, kExplicit);
      EXPECT_EQ(engine_.Options()["relaysEnabled"], true);  // nothing else touched
      EXPECT_TRUE(log.Contains("[syncthing] fixing legacy 'default' listen address → explicit tcp/quic"));
    } else {
      EXPECT_TRUE(writes.empty());
    }
  }
}

// A folder ID from outside must never reach another endpoint: each is escaped as one path segment
// and as one query value, and the engine finds the folder by the decoded ID.
TEST_F(EngineClientTest, FolderIDsAreEscaped) {
  struct Case {
    std::string id;
    std::string segment;
    std::string query;
  };
  const Case cases[] = {
      {"a/b", "a%2Fb", "a%2Fb"},
      {"q?r#s", "q%3Fr%23s", "q%3Fr%23s"},
      {"50%", "50%25", "50%25"},
      {"..", "%2E%2E", ".."},
      {".", "%2E", "."},
      {"../options", "%2E%2E%2Foptions", "..%2Foptions"},
      {"x y+z&w=v", "x%20y+z&w=v", "x%20y%2Bz%26w%3Dv"},
      {"földer", "f%C3%B6lder", "f%C3%B6lder"},
  };
  engine_.AddFolder({"bystander", "B", "/b", "sendreceive", {}, false});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    engine_.AddFolder({c.id, "L", "/before", "sendreceive", {}, false});
    engine_.SetCompletion(c.id, 33);
    engine_.ClearRequests();

    ASSERT_TRUE(client_.SetFolderPath(*ctx_, c.id, "/after").ok());
    EXPECT_EQ(engine_.Requests().back().target, "/rest/config/folders/" + c.segment);
    EXPECT_EQ(engine_.Folder(c.id)->path, "/after");

    ASSERT_TRUE(client_.AddDeviceToFolder(*ctx_, c.id, kPeer).ok());
    EXPECT_EQ(engine_.Requests().back().target, "/rest/config/folders/" + c.segment);
    EXPECT_THAT(engine_.Folder(c.id)->devices, ElementsAre(FakeEngine::kDefaultMyID, kPeer));

    auto completion = client_.FolderStatus(*ctx_, c.id);
    ASSERT_TRUE(completion.err.ok()) << completion.err.error().message();
    EXPECT_EQ(completion.percent, 33);
    EXPECT_EQ(engine_.Requests().back().target, "/rest/db/completion?folder=" + c.query);

    ASSERT_TRUE(client_.DeleteFolder(*ctx_, c.id).ok());
    EXPECT_EQ(engine_.Requests().back().target, "/rest/config/folders/" + c.segment);
    EXPECT_FALSE(engine_.Folder(c.id));
  }
  auto bystander = engine_.Folder("bystander");
  ASSERT_TRUE(bystander);
  EXPECT_EQ(bystander->path, "/b");
  EXPECT_EQ(engine_.Options()["listenAddresses"], nlohmann::json({"default"}));
}

TEST_F(EngineClientTest, RedirectIsAFailureAndNotFollowed) {
  engine_.server().Handle("PATCH", "/rest/config/folders/*", [](const RecordedRequest&) {
    return FakeResponse(301, "", "text/html", {{"Location", "/rest/config/options"}});
  });
  auto moved = client_.SetFolderPath(*ctx_, "f", "/x");
  ASSERT_FALSE(moved.ok());
  EXPECT_EQ(moved.error().message(), "syncthing PATCH /rest/config/folders/f: status 301");
  EXPECT_THAT(Lines(engine_.Requests()), ElementsAre("PATCH /rest/config/folders/f"));
}

// Concurrent adders never extend a list from the same read, so no device is lost.
TEST_F(EngineClientTest, AddingOperationsRunOneAtATime) {
  engine_.AddFolder({"f", "F", "/f", "sendreceive", {}, false});
  engine_.SetLatency(5ms);  // widens the gap between a read and its write
  std::vector<std::string> peers;
  for (int i = 0; i < 6; ++i) peers.push_back(fmt::format("PEER{:03}-AAAAAAA", i));
  std::vector<std::thread> threads;
  for (const auto& p : peers) {
    threads.emplace_back([&, p] {
      EXPECT_TRUE(client_.AddDeviceToFolder(*ctx_, "f", p).ok());
      EXPECT_TRUE(client_.AddDevice(*ctx_, kPeer, "same").ok());
    });
  }
  for (auto& t : threads) t.join();
  auto devices = engine_.Folder("f")->devices;
  EXPECT_EQ(devices.size(), peers.size() + 1);
  for (const auto& p : peers) EXPECT_NE(std::find(devices.begin(), devices.end(), p), devices.end()) << p;
  int posts = 0;
  for (const auto& w : engine_.Writes()) posts += w.Path() == "/rest/config/devices" ? 1 : 0;
  EXPECT_EQ(posts, 1);
}

TEST_F(EngineClientTest, ReusesOneConnection) {
  engine_.AddFolder({"f", "F", "/f", "sendreceive", {}, false});
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(client_.DeviceID(*ctx_).ok());
    ASSERT_TRUE(client_.AddDevice(*ctx_, kPeer, "p").ok());
    ASSERT_TRUE(client_.SetFolderPath(*ctx_, "f", "/f").ok());
    ASSERT_TRUE(client_.FolderStatus(*ctx_, "f").err.ok());
  }
  EXPECT_EQ(engine_.ConnectionCount(), 1);
}

TEST_F(EngineClientTest, RequestsEndAtTheTimeLimitAndOnCancel) {
  // Holds the engine's answers until released; shared, since the server's threads may still be in
  // the handler when this test's body has ended.
  auto gate = std::make_shared<testing::Gate>();
  engine_.server().Handle("GET", "/rest/system/status", [gate](const RecordedRequest&) {
    gate->Wait();
    return FakeResponse(200, R"({"myID":"X"})");
  });
  Client impatient(engine_.base_url(), engine_.api_key(), 200ms);
  auto started = std::chrono::steady_clock::now();
  auto timed_out = impatient.DeviceID(*ctx_);
  ASSERT_FALSE(timed_out.ok());
  EXPECT_THAT(timed_out.error().message(), StartsWith("syncthing GET /rest/system/status: "));
  EXPECT_TRUE(base::Is(timed_out.error(), base::ErrorKind::kDeadlineExceeded));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);

  auto ctx = base::WithCancel(ctx_);
  std::thread canceller([&] {
    // Cancels once the request is waiting on the engine.
    testing::Eventually([&] { return engine_.Requests().size() >= 2; }, 20s, 1ms);
    ctx->Cancel();
  });
  auto canceled = client_.DeviceID(*ctx);
  canceller.join();
  ASSERT_FALSE(canceled.ok());
  EXPECT_EQ(canceled.error().message(), "syncthing GET /rest/system/status: context canceled");
  gate->Open();
}

}  // namespace
}  // namespace tavrin::syncthing
