#pragma once

// A stand-in for the sync engine's REST API, for the tests of what the agent asks of the engine.

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/mutex.h"
#include "testing/fake_http_server.h"

namespace tavrin::testing {

struct FakeEngineDevice {
  std::string id;
  std::string name;
  std::vector<std::string> addresses;
};

struct FakeEngineFolder {
  std::string id;
  std::string label;
  std::string path;
  std::string type = "sendreceive";
  std::vector<std::string> devices{};  // device IDs, the engine's own included
  bool paused = false;
  // The engine's versioning object; by default what the agent gives the folders it adds.
  nlohmann::json versioning = {{"type", "staggered"}, {"params", {{"maxAge", "2592000"}, {"cleanInterval", "3600"}}}};
};

// An in-process stand-in for the sync engine's REST API, on 127.0.0.1 with an ephemeral port. It
// keeps a small configuration (devices, folders, options, completion per folder, its own device
// ID) and answers the calls the agent makes the way the real engine does:
//   GET /rest/system/status, GET /rest/config, GET and PATCH /rest/config/options,
//   POST /rest/config/devices, DELETE /rest/config/devices/{id}, POST /rest/config/folders, PATCH and DELETE
//   /rest/config/folders/{id}, GET /rest/db/completion?folder={id}, GET and PATCH /rest/config/gui,
//   GET /rest/events (since, events, limit, timeout: a long poll over the events the test pushes),
//   GET and POST /rest/folder/versions?folder={id} (a restore takes the version out of the list; one
//   within the second the version was set aside fails, since the engine's would undo nothing),
//   GET /rest/db/file?folder={id}&file={path} (the last pushed change of the file is its local record),
//   POST /rest/db/scan.
// Like the engine it lists itself among the devices and adds itself to every folder it is given,
// decodes percent-escaped folder IDs, answers 403 to a wrong X-API-Key, 404 to a PATCH of a missing
// folder or a completion request for one, and 200 to a DELETE of a missing folder.
// Every request is recorded. Tests may script other answers through server().
class FakeEngine {
 public:
  static constexpr char kDefaultMyID[] = "MFZWI3D-BONSGYC-YLTMRWG-C43ENR5-QXGZDMM-FZWI3DP-BONSGYY-LTMRWAD";

  explicit FakeEngine(std::string api_key = "fake-engine-key", std::string my_id = kDefaultMyID);
  ~FakeEngine();
  FakeEngine(const FakeEngine&) = delete;
  FakeEngine& operator=(const FakeEngine&) = delete;

  int port() const { return server_.port(); }
  std::string base_url() const { return server_.base_url(); }
  const std::string& api_key() const { return api_key_; }

  // The device ID the status call reports; empty makes the engine look not ready yet.
  void SetMyID(const std::string& id);
  std::string MyID() const;

  void AddDevice(const FakeEngineDevice& device);
  void AddFolder(const FakeEngineFolder& folder);  // the engine's own device is added to it
  std::vector<FakeEngineDevice> Devices() const;
  std::vector<FakeEngineFolder> Folders() const;
  std::optional<FakeEngineFolder> Folder(const std::string& id) const;

  // The options object, as GET /rest/config/options answers it. A fresh engine's by default.
  nlohmann::json Options() const;
  void SetOptions(nlohmann::json options);

  // The GUI section, as GET /rest/config/gui answers it: no user and no password at first. A PATCH
  // stores the password as sent (the engine would store its hash).
  nlohmann::json GUI() const;
  void SetGUI(nlohmann::json gui);

  // The completion percentage of a folder; 100 unless set.
  void SetCompletion(const std::string& folder_id, double percent);

  // Adds an event with the next ID and the time now; data is its "data" member. Returns the ID.
  int64_t PushEvent(const std::string& type, nlohmann::json data);
  // A RemoteChangeDetected event: modified_by is the short device ID, as the engine gives it.
  int64_t PushRemoteChange(const std::string& folder, const std::string& path, const std::string& action,
                           const std::string& modified_by, const std::string& type = "file");
  // The engine's record of this computer's copy of the file: who changed it last.
  void SetLocalFile(const std::string& folder, const std::string& path, const std::string& modified_by);
  // Forgets every event and counts from one again, as a restarted engine does; a long poll in
  // progress fails (503), as the engine's dropped connection would.
  void RestartEvents();

  // The old versions of the folder's files, as GET /rest/folder/versions answers them.
  void SetVersions(const std::string& folder_id, nlohmann::json versions);
  // The {"path": "version time"} objects restores were asked with, by folder, in order.
  std::vector<std::pair<std::string, nlohmann::json>> Restores() const;

  // Every answer waits this long first, to widen race windows and stand for a loaded engine.
  void SetLatency(std::chrono::milliseconds latency);

  // Without the event polls (GET /rest/events), which the agent makes on its own all along.
  std::vector<RecordedRequest> Requests() const;
  // The requests other than GET: what changed the engine.
  std::vector<RecordedRequest> Writes() const;
  void ClearRequests() { server_.ClearRequests(); }
  int ConnectionCount() const { return server_.ConnectionCount(); }

  // For scripting an answer of its own to a route: a later Handle replaces the engine's handler.
  FakeHttpServer& server() { return server_; }

 private:
  FakeResponse Serve(const RecordedRequest& req, FakeResponse (FakeEngine::*handler)(const RecordedRequest&));
  FakeResponse Status(const RecordedRequest& req) REQUIRES(mu_);
  FakeResponse GetConfig(const RecordedRequest& req) REQUIRES(mu_);
  FakeResponse GetOptions(const RecordedRequest& req) REQUIRES(mu_);
  FakeResponse PatchOptions(const RecordedRequest& req) REQUIRES(mu_);
  FakeResponse GetGUI(const RecordedRequest& req) REQUIRES(mu_);
  FakeResponse PatchGUI(const RecordedRequest& req) REQUIRES(mu_);
  FakeResponse PostDevice(const RecordedRequest& req) REQUIRES(mu_);
  FakeResponse DeleteDevice(const RecordedRequest& req) REQUIRES(mu_);
  FakeResponse PostFolder(const RecordedRequest& req) REQUIRES(mu_);
  FakeResponse PatchFolder(const RecordedRequest& req) REQUIRES(mu_);
  FakeResponse DeleteFolder(const RecordedRequest& req) REQUIRES(mu_);
  FakeResponse Completion(const RecordedRequest& req) REQUIRES(mu_);

  FakeResponse Events(const RecordedRequest& req) EXCLUDES(events_mu_);
  FakeResponse GetVersions(const RecordedRequest& req) REQUIRES(mu_);
  FakeResponse GetFile(const RecordedRequest& req) REQUIRES(mu_);
  FakeResponse RestoreVersions(const RecordedRequest& req) REQUIRES(mu_);

  nlohmann::json FolderJSONLocked(const FakeEngineFolder& f) const REQUIRES(mu_);
  void AddFolderLocked(FakeEngineFolder folder) REQUIRES(mu_);

  const std::string api_key_;
  mutable base::Mutex mu_;
  std::string my_id_ GUARDED_BY(mu_);
  std::vector<FakeEngineDevice> devices_ GUARDED_BY(mu_);
  std::vector<FakeEngineFolder> folders_ GUARDED_BY(mu_);
  nlohmann::json options_ GUARDED_BY(mu_);
  nlohmann::json gui_ GUARDED_BY(mu_);
  std::map<std::string, double> completion_ GUARDED_BY(mu_);
  std::chrono::milliseconds latency_ GUARDED_BY(mu_){0};
  std::map<std::string, nlohmann::json> versions_ GUARDED_BY(mu_);
  std::map<std::pair<std::string, std::string>, nlohmann::json> files_ GUARDED_BY(mu_);  // by folder and path
  std::vector<std::pair<std::string, nlohmann::json>> restores_ GUARDED_BY(mu_);
  // The events, apart from the configuration so that a long poll holds up no other call.
  mutable base::Mutex events_mu_;
  base::CondVar events_cv_;
  std::vector<nlohmann::json> events_ GUARDED_BY(events_mu_);
  int64_t last_event_ GUARDED_BY(events_mu_) = 0;
  bool closing_ GUARDED_BY(events_mu_) = false;
  int restarts_ GUARDED_BY(events_mu_) = 0;
  FakeHttpServer server_;  // last: its threads stop before the state above goes
};

}  // namespace tavrin::testing
