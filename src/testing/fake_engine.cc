// The fake engine's configuration and the REST routes that read and change it.
#include "testing/fake_engine.h"
#include "base/json.h"

#include <algorithm>
#include <string_view>
#include <thread>

#include <boost/url/parse.hpp>
#include <boost/url/pct_string_view.hpp>
#include <boost/url/url_view.hpp>

namespace tavrin::testing {
namespace {

using nlohmann::json;

constexpr char kFoldersPrefix[] = "/rest/config/folders/";

FakeResponse JSONAnswer(const json& body) { return FakeResponse(200, body.dump(2) + "\n"); }

FakeResponse TextAnswer(int status, std::string text) {
  return FakeResponse(status, std::move(text), "text/plain; charset=utf-8");
}

std::optional<json> ParseObject(const std::string& body) {
  json doc = json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  return doc;
}

// The device IDs of a "devices" list of {"deviceID": ...} objects; null is an empty list.
std::vector<std::string> DeviceIDs(const json& list) {
  std::vector<std::string> ids;
  if (!list.is_array()) return ids;
  for (const auto& d : list) {
    if (d.is_object()) ids.push_back(base::StringOr(d, "deviceID"));
  }
  return ids;
}

// The ID of /rest/config/folders/{id} or /rest/config/devices/{id}: exactly one percent-decoded
// path segment, as the engine's router takes it. Empty when the path holds more than one segment there.
std::optional<std::string> IDFromPath(const std::string& path, std::string_view prefix = kFoldersPrefix) {
  std::string raw = path.substr(prefix.size());
  if (raw.empty() || raw.find('/') != std::string::npos) return std::nullopt;
  auto pct = boost::urls::make_pct_string_view(raw);
  if (!pct) return std::nullopt;
  return pct->decode();
}

json FreshOptions() {
  return json{{"listenAddresses", {"default"}},
              {"globalAnnounceServers", {"default"}},
              {"globalAnnounceEnabled", true},
              {"localAnnounceEnabled", true},
              {"localAnnouncePort", 21027},
              {"relaysEnabled", true},
              {"natEnabled", true},
              {"urAccepted", 0},
              {"startBrowser", true}};
}

}  // namespace

FakeEngine::FakeEngine(std::string api_key, std::string my_id)
    : api_key_(std::move(api_key)),
      my_id_(std::move(my_id)),
      options_(FreshOptions()),
      gui_(json{
          {"enabled", true}, {"address", "127.0.0.1:8384"}, {"user", ""}, {"password", ""}, {"theme", "default"}}) {
  devices_.push_back({my_id_, "fake-engine", {"dynamic"}});
  struct Route {
    const char* method;
    const char* path;
    FakeResponse (FakeEngine::*handler)(const RecordedRequest&);
  };
  const Route routes[] = {
      {"GET", "/rest/system/status", &FakeEngine::Status},
      {"GET", "/rest/config", &FakeEngine::GetConfig},
      {"GET", "/rest/config/options", &FakeEngine::GetOptions},
      {"PATCH", "/rest/config/options", &FakeEngine::PatchOptions},
      {"GET", "/rest/config/gui", &FakeEngine::GetGUI},
      {"PATCH", "/rest/config/gui", &FakeEngine::PatchGUI},
      {"POST", "/rest/config/devices", &FakeEngine::PostDevice},
      {"DELETE", "/rest/config/devices/*", &FakeEngine::DeleteDevice},
      {"POST", "/rest/config/folders", &FakeEngine::PostFolder},
      {"PATCH", "/rest/config/folders/*", &FakeEngine::PatchFolder},
      {"DELETE", "/rest/config/folders/*", &FakeEngine::DeleteFolder},
      {"GET", "/rest/db/completion", &FakeEngine::Completion},
      {"GET", "/rest/folder/versions", &FakeEngine::GetVersions},
      {"GET", "/rest/db/file", &FakeEngine::GetFile},
      {"POST", "/rest/folder/versions", &FakeEngine::RestoreVersions},
  };
  for (const auto& r : routes) {
    server_.Handle(r.method, r.path, [this, h = r.handler](const RecordedRequest& req) { return Serve(req, h); });
  }

  server_.Handle("GET", "/rest/events", [this](const RecordedRequest& req) {
    if (req.Header("X-API-Key") != api_key_) return TextAnswer(403, "Forbidden\n");
    return Events(req);
  });
  server_.Handle("POST", "/rest/db/scan", [this](const RecordedRequest& req) {
    return req.Header("X-API-Key") != api_key_ ? TextAnswer(403, "Forbidden\n") : FakeResponse(200, "");
  });
}

FakeEngine::~FakeEngine() {
  // A long poll in progress ends now, so that the server's threads can be joined.
  base::MutexLock lock(events_mu_);
  closing_ = true;
  events_cv_.NotifyAll();
}

FakeResponse FakeEngine::Serve(const RecordedRequest& req,
                               FakeResponse (FakeEngine::*handler)(const RecordedRequest&)) {
  std::chrono::milliseconds latency;
  {
    base::MutexLock lock(mu_);
    latency = latency_;
  }
  if (latency.count() > 0) std::this_thread::sleep_for(latency);
  if (req.Header("X-API-Key") != api_key_) return TextAnswer(403, "Forbidden\n");
  base::MutexLock lock(mu_);
  return (this->*handler)(req);
}

void FakeEngine::SetMyID(const std::string& id) {
  base::MutexLock lock(mu_);
  my_id_ = id;
}

std::string FakeEngine::MyID() const {
  base::MutexLock lock(mu_);
  return my_id_;
}

void FakeEngine::AddDevice(const FakeEngineDevice& device) {
  base::MutexLock lock(mu_);
  for (auto& d : devices_) {
    if (d.id == device.id) {
      d = device;
      return;
    }
  }
  devices_.push_back(device);
}

void FakeEngine::AddFolderLocked(FakeEngineFolder folder) {
  if (!my_id_.empty() && std::find(folder.devices.begin(), folder.devices.end(), my_id_) == folder.devices.end()) {
    folder.devices.insert(folder.devices.begin(), my_id_);
  }
  for (auto& f : folders_) {
    if (f.id == folder.id) {
      f = std::move(folder);
      return;
    }
  }
  folders_.push_back(std::move(folder));
}

void FakeEngine::AddFolder(const FakeEngineFolder& folder) {
  base::MutexLock lock(mu_);
  AddFolderLocked(folder);
}

std::vector<FakeEngineDevice> FakeEngine::Devices() const {
  base::MutexLock lock(mu_);
  return devices_;
}

std::vector<FakeEngineFolder> FakeEngine::Folders() const {
  base::MutexLock lock(mu_);
  return folders_;
}

std::optional<FakeEngineFolder> FakeEngine::Folder(const std::string& id) const {
  base::MutexLock lock(mu_);
  for (const auto& f : folders_) {
    if (f.id == id) return f;
  }
  return std::nullopt;
}

nlohmann::json FakeEngine::Options() const {
  base::MutexLock lock(mu_);
  return options_;
}

void FakeEngine::SetOptions(nlohmann::json options) {
  base::MutexLock lock(mu_);
  options_ = std::move(options);
}

nlohmann::json FakeEngine::GUI() const {
  base::MutexLock lock(mu_);
  return gui_;
}

void FakeEngine::SetGUI(nlohmann::json gui) {
  base::MutexLock lock(mu_);
  gui_ = std::move(gui);
}

void FakeEngine::SetCompletion(const std::string& folder_id, double percent) {
  base::MutexLock lock(mu_);
  completion_[folder_id] = percent;
}

void FakeEngine::SetLatency(std::chrono::milliseconds latency) {
  base::MutexLock lock(mu_);
  latency_ = latency;
}

int64_t FakeEngine::PushEvent(const std::string& type, nlohmann::json data) {
  base::MutexLock lock(events_mu_);
  int64_t id = ++last_event_;
  events_.push_back(json{{"id", id},
                         {"globalID", id},
                         {"type", type},
                         {"time", base::FormatRFC3339(std::chrono::system_clock::now())},
                         {"data", std::move(data)}});
  events_cv_.NotifyAll();
  return id;
}

int64_t FakeEngine::PushRemoteChange(const std::string& folder, const std::string& path, const std::string& action,
                                     const std::string& modified_by, const std::string& type) {
  {
    base::MutexLock lock(mu_);
    files_[{folder, path}] = json{{"name", path}, {"modifiedBy", modified_by}, {"deleted", action == "deleted"}};
  }
  return PushEvent("RemoteChangeDetected", json{{"type", type},
                                                {"action", action},
                                                {"folder", folder},
                                                {"folderID", folder},
                                                {"path", path},
                                                {"label", folder},
                                                {"modifiedBy", modified_by}});
}

void FakeEngine::SetLocalFile(const std::string& folder, const std::string& path, const std::string& modified_by) {
  base::MutexLock lock(mu_);
  files_[{folder, path}] = json{{"name", path}, {"modifiedBy", modified_by}, {"deleted", false}};
}

void FakeEngine::RestartEvents() {
  base::MutexLock lock(events_mu_);
  events_.clear();
  last_event_ = 0;
  restarts_++;
  events_cv_.NotifyAll();
}

void FakeEngine::SetVersions(const std::string& folder_id, nlohmann::json versions) {
  base::MutexLock lock(mu_);
  versions_[folder_id] = std::move(versions);
}

std::vector<std::pair<std::string, nlohmann::json>> FakeEngine::Restores() const {
  base::MutexLock lock(mu_);
  return restores_;
}

std::vector<RecordedRequest> FakeEngine::Requests() const {
  std::vector<RecordedRequest> out;
  for (auto& r : server_.Requests()) {
    if (r.target.rfind("/rest/events", 0) != 0) out.push_back(std::move(r));
  }
  return out;
}

std::vector<RecordedRequest> FakeEngine::Writes() const {
  std::vector<RecordedRequest> writes;
  for (auto& r : server_.Requests()) {
    if (r.method != "GET") writes.push_back(std::move(r));
  }
  return writes;
}

FakeResponse FakeEngine::Events(const RecordedRequest& req) {
  auto ref = boost::urls::parse_origin_form(req.target);
  if (!ref) return TextAnswer(400, "bad request\n");
  auto param = [&](const char* key) {
    auto it = ref->params().find(key);
    return it != ref->params().end() ? std::string((*it).value) : std::string();
  };
  auto number = [&](const char* key, int64_t fallback) {
    std::string v = param(key);
    return v.empty() ? fallback : std::stoll(v);
  };
  int64_t since = number("since", 0);
  int64_t limit = number("limit", 0);
  auto timeout = std::chrono::seconds(number("timeout", 60));
  std::vector<std::string> types;
  for (std::string list = param("events"); !list.empty();) {
    size_t comma = list.find(',');
    types.push_back(list.substr(0, comma));
    list = comma == std::string::npos ? "" : list.substr(comma + 1);
  }
  auto wanted = [&](const json& e) {
    return e["id"].get<int64_t>() > since &&
           (types.empty() || std::find(types.begin(), types.end(), e["type"].get<std::string>()) != types.end());
  };
  auto until = std::chrono::steady_clock::now() + timeout;
  base::MutexLock lock(events_mu_);
  const int restarts = restarts_;
  for (;;) {
    if (restarts != restarts_) return TextAnswer(503, "restarting\n");
    json out = json::array();
    for (const auto& e : events_) {
      if (wanted(e)) out.push_back(e);
    }
    if (!out.empty() || closing_ || std::chrono::steady_clock::now() >= until) {
      if (limit > 0 && static_cast<int64_t>(out.size()) > limit) out.erase(out.begin(), out.end() - limit);
      return JSONAnswer(out);
    }
    (void)events_cv_.WaitUntil(events_mu_, until);
  }
}

FakeResponse FakeEngine::GetVersions(const RecordedRequest& req) {
  auto ref = boost::urls::parse_origin_form(req.target);
  if (!ref) return TextAnswer(400, "bad request\n");
  auto param = ref->params().find("folder");
  std::string id = param != ref->params().end() ? std::string((*param).value) : std::string();
  if (std::none_of(folders_.begin(), folders_.end(), [&](const auto& f) { return f.id == id; })) {
    return TextAnswer(404, "no such folder\n");
  }
  auto it = versions_.find(id);
  return JSONAnswer(it != versions_.end() ? it->second : json::object());
}

FakeResponse FakeEngine::GetFile(const RecordedRequest& req) {
  auto ref = boost::urls::parse_origin_form(req.target);
  if (!ref) return TextAnswer(400, "bad request\n");
  auto param = [&](const char* key) {
    auto it = ref->params().find(key);
    return it != ref->params().end() ? std::string((*it).value) : std::string();
  };
  auto it = files_.find({param("folder"), param("file")});
  if (it == files_.end()) return TextAnswer(404, "no such object in the index\n");
  return JSONAnswer(json{{"global", it->second}, {"local", it->second}});
}

FakeResponse FakeEngine::RestoreVersions(const RecordedRequest& req) {
  auto ref = boost::urls::parse_origin_form(req.target);
  if (!ref) return TextAnswer(400, "bad request\n");
  auto param = ref->params().find("folder");
  std::string id = param != ref->params().end() ? std::string((*param).value) : std::string();
  auto doc = ParseObject(req.body);
  if (!doc) return TextAnswer(400, "invalid JSON\n");
  restores_.emplace_back(id, *doc);
  json failed = json::object();
  json& kept = versions_[id];
  for (const auto& [file, when] : doc->items()) {
    auto list = kept.find(file);
    bool found = false;
    // The engine sets the current file aside under the restore's second: in the version's own
    // second that takes the version's name, and the restore puts back the current file.
    auto set_aside = when.is_string() ? base::ParseRFC3339(when.get<std::string>())
                                      : base::Result<std::chrono::system_clock::time_point>(base::Error("no time"));
    if (set_aside.ok() && std::chrono::system_clock::now() < *set_aside + std::chrono::seconds(1)) {
      failed[file] = "restored the current file over itself";
      continue;
    }
    if (list != kept.end() && list->is_array()) {
      for (auto v = list->begin(); v != list->end(); ++v) {
        if ((*v)["versionTime"] == when) {
          list->erase(v);
          found = true;
          break;
        }
      }
    }
    if (!found) failed[file] = "version not found";
  }
  return JSONAnswer(failed);
}

json FakeEngine::FolderJSONLocked(const FakeEngineFolder& f) const {
  json devices = json::array();
  for (const auto& id : f.devices)
    devices.push_back({{"deviceID", id}, {"introducedBy", ""}, {"encryptionPassword", ""}});
  return json{{"id", f.id},
              {"label", f.label},
              {"filesystemType", "basic"},
              {"path", f.path},
              {"type", f.type},
              {"devices", devices},
              {"paused", f.paused},
              {"rescanIntervalS", 3600},
              {"fsWatcherEnabled", true},
              {"fsWatcherDelayS", 10},
              {"versioning", f.versioning}};
}

FakeResponse FakeEngine::Status(const RecordedRequest&) {
  return JSONAnswer(json{{"myID", my_id_}, {"uptime", 1}, {"pathSeparator", "/"}});
}

FakeResponse FakeEngine::GetConfig(const RecordedRequest&) {
  json devices = json::array();
  for (const auto& d : devices_) {
    devices.push_back({{"deviceID", d.id},
                       {"name", d.name},
                       {"addresses", d.addresses},
                       {"compression", "metadata"},
                       {"introducer", false},
                       {"paused", false},
                       {"autoAcceptFolders", false}});
  }
  json folders = json::array();
  for (const auto& f : folders_) folders.push_back(FolderJSONLocked(f));
  return JSONAnswer(json{{"version", 35}, {"folders", folders}, {"devices", devices}, {"options", options_}});
}

FakeResponse FakeEngine::GetOptions(const RecordedRequest&) { return JSONAnswer(options_); }

FakeResponse FakeEngine::PatchOptions(const RecordedRequest& req) {
  auto patch = ParseObject(req.body);
  if (!patch) return TextAnswer(400, "invalid JSON\n");
  for (const auto& [key, value] : patch->items()) options_[key] = value;
  return FakeResponse(200, "");
}

FakeResponse FakeEngine::GetGUI(const RecordedRequest&) { return JSONAnswer(gui_); }

FakeResponse FakeEngine::PatchGUI(const RecordedRequest& req) {
  auto patch = ParseObject(req.body);
  if (!patch) return TextAnswer(400, "invalid JSON\n");
  for (const auto& [key, value] : patch->items()) gui_[key] = value;
  return FakeResponse(200, "");
}

FakeResponse FakeEngine::PostDevice(const RecordedRequest& req) {
  auto doc = ParseObject(req.body);
  if (!doc) return TextAnswer(400, "invalid JSON\n");
  FakeEngineDevice device{base::StringOr(*doc, "deviceID"), base::StringOr(*doc, "name"), {}};
  if (auto it = doc->find("addresses"); it != doc->end() && it->is_array()) {
    for (const auto& a : *it) {
      if (a.is_string()) device.addresses.push_back(a.get<std::string>());
    }
  }
  auto existing = std::find_if(devices_.begin(), devices_.end(), [&](const auto& d) { return d.id == device.id; });
  if (existing != devices_.end()) {
    *existing = std::move(device);
  } else {
    devices_.push_back(std::move(device));
  }
  return FakeResponse(200, "");
}

FakeResponse FakeEngine::DeleteDevice(const RecordedRequest& req) {
  auto id = IDFromPath(req.Path(), "/rest/config/devices/");
  if (!id) return TextAnswer(404, "404 page not found\n");
  std::erase_if(devices_, [&](const auto& d) { return d.id == *id; });
  return FakeResponse(200, "");
}

FakeResponse FakeEngine::PostFolder(const RecordedRequest& req) {
  auto doc = ParseObject(req.body);
  if (!doc) return TextAnswer(400, "invalid JSON\n");
  FakeEngineFolder folder;
  folder.id = base::StringOr(*doc, "id");
  if (folder.id.empty()) return TextAnswer(400, "folder has empty ID\n");
  folder.label = base::StringOr(*doc, "label");
  folder.path = base::StringOr(*doc, "path");
  if (std::string type = base::StringOr(*doc, "type"); !type.empty()) folder.type = type;
  if (auto it = doc->find("devices"); it != doc->end()) folder.devices = DeviceIDs(*it);
  if (auto it = doc->find("paused"); it != doc->end() && it->is_boolean()) folder.paused = it->get<bool>();
  // As the engine: a folder given no versioning keeps none.
  auto versioning = doc->find("versioning");
  folder.versioning = versioning != doc->end() && versioning->is_object() ? *versioning : json{{"type", ""}};
  AddFolderLocked(std::move(folder));
  return FakeResponse(200, "");
}

FakeResponse FakeEngine::PatchFolder(const RecordedRequest& req) {
  auto id = IDFromPath(req.Path());
  if (!id) return TextAnswer(404, "404 page not found\n");
  auto folder = std::find_if(folders_.begin(), folders_.end(), [&](const auto& f) { return f.id == *id; });
  if (folder == folders_.end()) return TextAnswer(404, "No folder with given ID\n");
  auto patch = ParseObject(req.body);
  if (!patch) return TextAnswer(400, "invalid JSON\n");
  FakeEngineFolder updated = *folder;
  if (patch->contains("label")) updated.label = base::StringOr(*patch, "label");
  if (patch->contains("path")) updated.path = base::StringOr(*patch, "path");
  if (patch->contains("type")) updated.type = base::StringOr(*patch, "type");
  if (auto it = patch->find("paused"); it != patch->end() && it->is_boolean()) updated.paused = it->get<bool>();
  if (auto it = patch->find("devices"); it != patch->end()) updated.devices = DeviceIDs(*it);
  if (auto it = patch->find("versioning"); it != patch->end() && it->is_object()) updated.versioning = *it;
  AddFolderLocked(std::move(updated));
  return FakeResponse(200, "");
}

FakeResponse FakeEngine::DeleteFolder(const RecordedRequest& req) {
  auto id = IDFromPath(req.Path());
  if (!id) return TextAnswer(404, "404 page not found\n");
  std::erase_if(folders_, [&](const auto& f) { return f.id == *id; });
  return FakeResponse(200, "");
}

FakeResponse FakeEngine::Completion(const RecordedRequest& req) {
  auto ref = boost::urls::parse_origin_form(req.target);
  if (!ref) return TextAnswer(400, "bad request\n");
  auto param = ref->params().find("folder");
  std::string id = param != ref->params().end() ? std::string((*param).value) : std::string();
  bool known = std::any_of(folders_.begin(), folders_.end(), [&](const auto& f) { return f.id == id; });
  if (!known) return TextAnswer(404, "no such folder\n");
  auto it = completion_.find(id);
  double percent = it != completion_.end() ? it->second : 100.0;
  return JSONAnswer(json{{"completion", percent}, {"globalBytes", 0}, {"needBytes", 0}, {"needItems", 0}});
}

}  // namespace tavrin::testing
