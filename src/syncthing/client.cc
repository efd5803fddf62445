// The engine's REST calls: IDs escaped as one path segment, the engine's JSON read strictly by
// type, adding operations that change nothing already there, redirects refused.
#include "syncthing/client.h"

#include <algorithm>
#include <type_traits>

#include <fmt/ranges.h>

#include <boost/url/encode.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/rfc/pchars.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

#include "base/http_client.h"
#include "base/json.h"
#include "base/random.h"
#include "base/strings.h"
#include "logging/log.h"

namespace tavrin::syncthing {
namespace {

using base::Error;
using base::Json;
using base::Status;

constexpr std::chrono::milliseconds kFolderSettle{500};
constexpr std::chrono::milliseconds kRestoreMargin{50};

// IDs come from the account server: escape them so that no "/", "?", "#", "%" or dot segment in
// one can reach another endpoint. Dots are escaped too, since an ID of "." or ".." would otherwise
// be folded away as a dot segment before the request leaves.
std::string PathSegment(const std::string& id) {
  static constexpr auto kSegmentChars = boost::urls::pchars - ".";
  return boost::urls::encode(id, kSegmentChars);
}

std::string FolderPath(const std::string& folder_id) { return "/rest/config/folders/" + PathSegment(folder_id); }

std::string DevicePath(const std::string& device_id) { return "/rest/config/devices/" + PathSegment(device_id); }

std::string Query(const std::string& value) { return boost::urls::encode(value, boost::urls::unreserved_chars); }

std::string CompletionPath(const std::string& folder_id) { return "/rest/db/completion?folder=" + Query(folder_id); }

std::string_view ShortId(std::string_view id) { return base::Prefix(id, 7); }

const char* TypeName(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::string:
      return "string";
    case Json::value_t::array:
      return "array";
    case Json::value_t::object:
      return "object";
    default:
      return "number";
  }
}

Error TypeError(const Json& v, std::string_view where, std::string_view want) {
  return base::Errorf("json: cannot unmarshal {} into {} of type {}", TypeName(v), where, want);
}

// Decoding follows the engine's own JSON rules: unknown keys are skipped, an absent or null member
// keeps its zero value, and a member of the wrong type is an error.
template <typename T>
Status Read(const Json& obj, const char* key, T& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return base::Ok();
  if constexpr (std::is_same_v<T, std::string>) {
    if (!it->is_string()) return TypeError(*it, key, "string");
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!it->is_boolean()) return TypeError(*it, key, "bool");
  } else {
    static_assert(std::is_same_v<T, int64_t>);
    if (!it->is_number_integer()) return TypeError(*it, key, "int64");
  }
  out = it->get<T>();
  return base::Ok();
}

template <typename T, typename Decode>
Status ReadList(const Json& obj, const char* key, std::vector<T>& out, Decode decode) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return base::Ok();
  if (!it->is_array()) return TypeError(*it, key, "array");
  out.clear();
  for (const auto& item : *it) {
    T value{};
    if (Status s = decode(item, value); !s.ok()) return s;
    out.push_back(std::move(value));
  }
  return base::Ok();
}

Status RequireObject(const Json& v, std::string_view what) {
  if (v.is_object() || v.is_null()) return base::Ok();
  return TypeError(v, what, "object");
}

Status DecodeFolderDevice(const Json& v, FolderDevice& d) {
  if (Status s = RequireObject(v, "FolderDevice"); !s.ok() || v.is_null()) return s;
  return Read(v, "deviceID", d.device_id);
}

Status DecodeDevice(const Json& v, DeviceConfig& d) {
  if (Status s = RequireObject(v, "STDevice"); !s.ok() || v.is_null()) return s;
  for (Status s : {Read(v, "deviceID", d.device_id), Read(v, "name", d.name),
                   ReadList(v, "addresses", d.addresses,
                            [](const Json&a, std::string&out) -> Status {
                              if (a.is_null()) return base::Ok();
                              if (!a.is_string()) return TypeError(a, "addresses", "string");
                              out = a.get<std::string>();
                              return base::Ok();
                            }),
                   Read(v, "autoAcceptFolders", d.auto_accept_folders)}) {
    if (!s.ok()) return s;
  }
  return base::Ok();
}

Status DecodeVersioning(const Json& v, FolderConfig& f) {
  auto it = v.find("versioning");
  if (it == v.end() || it->is_null()) return base::Ok();
  if (Status s = RequireObject(*it, "VersioningConfiguration"); !s.ok()) return s;
  if (Status s = Read(*it, "type", f.versioning_type); !s.ok()) return s;
  auto params = it->find("params");
  if (params == it->end() || params->is_null()) return base::Ok();
  if (Status s = RequireObject(*params, "params"); !s.ok()) return s;
  return Read(*params, "maxAge", f.versioning_max_age);
}

Status DecodeFolder(const Json& v, FolderConfig& f) {
  if (Status s = RequireObject(v, "STFolder"); !s.ok() || v.is_null()) return s;
  for (Status s :
       {Read(v, "id", f.id), Read(v, "label", f.label), Read(v, "path", f.path), Read(v, "type", f.type),
        ReadList(v, "devices", f.devices, DecodeFolderDevice), Read(v, "paused", f.paused), DecodeVersioning(v, f)}) {
    if (!s.ok()) return s;
  }
  if (auto it = v.find("versioning"); it != v.end() && !it->is_null()) {
    if (Status s = RequireObject(*it, "VersioningConfiguration"); !s.ok()) return s;
    return Read(*it, "type", f.versioning_type);
  }
  return base::Ok();
}

Status DecodeRemoteChange(const Json& v, RemoteChange& c) {
  if (Status s = RequireObject(v, "RemoteChangeDetected"); !s.ok() || v.is_null()) return s;
  for (Status s : {Read(v, "folder", c.folder), Read(v, "path", c.path), Read(v, "action", c.action),
                   Read(v, "type", c.type), Read(v, "modifiedBy", c.modified_by)}) {
    if (!s.ok()) return s;
  }
  return base::Ok();
}

Status DecodeEvent(const Json& v, Event& e) {
  if (Status s = RequireObject(v, "Event"); !s.ok() || v.is_null()) return s;
  for (Status s : {Read(v, "id", e.id), Read(v, "type", e.type), Read(v, "time", e.time)}) {
    if (!s.ok()) return s;
  }
  auto data = v.find("data");
  if (e.type == "RemoteChangeDetected") {
    RemoteChange change;
    if (data != v.end()) {
      if (Status s = DecodeRemoteChange(*data, change); !s.ok()) return s;
    }
    e.remote_change = std::move(change);
  } else if (data != v.end() && data->is_object()) {
    // LocalIndexUpdated names its files in "filenames", ItemFinished its one in "item"; read
    // leniently, for the other kinds have neither.
    (void)Read(*data, "folder", e.folder);
    (void)Read(*data, "action", e.action);
    if (std::string item; Read(*data, "item", item).ok() && !item.empty()) e.paths.push_back(item);
    if (auto names = data->find("filenames"); names != data->end() && names->is_array()) {
      for (const auto& n : *names) {
        if (n.is_string()) e.paths.push_back(n.get<std::string>());
      }
    }
  }
  return base::Ok();
}

base::Result<Json> ParseBody(const std::string& body) {
  auto parsed = base::ParseJSON(body);
  if (!parsed.ok()) return parsed.error();
  return std::move(*parsed);
}

base::Result<Config> DecodeConfig(const std::string& body) {
  auto doc = ParseBody(body);
  if (!doc.ok()) return doc.error();
  Config cfg;
  if (Status s = RequireObject(*doc, "STConfig"); !s.ok()) return s.error();
  if (doc->is_null()) return cfg;
  if (Status s = ReadList(*doc, "devices", cfg.devices, DecodeDevice); !s.ok()) return s.error();
  if (Status s = ReadList(*doc, "folders", cfg.folders, DecodeFolder); !s.ok()) return s.error();
  return cfg;
}

const FolderConfig* FindFolder(const Config& cfg, const std::string& id) {
  for (const auto& f : cfg.folders) {
    if (f.id == id) return &f;
  }
  return nullptr;
}

// The engine's versioning object. Its own defaults for the rest: versions in the folder's .stversions,
// cleaned hourly.
base::OrderedJson VersioningJson(int keep_days) {
  base::OrderedJson v = base::OrderedJson::object();
  if (keep_days <= 0) {
    v["type"] = "";
    v["params"] = base::OrderedJson::object();
  } else {
    v["type"] = kStaggered;
    base::OrderedJson params = base::OrderedJson::object();
    params["maxAge"] = std::to_string(static_cast<int64_t>(keep_days) * 86400);
    params["cleanInterval"] = "3600";
    v["params"] = std::move(params);
  }
  v["cleanupIntervalS"] = 3600;
  v["fsPath"] = "";
  v["fsType"] = "basic";
  return v;
}

// A folder as the agent adds it: no devices (the engine adds itself), not paused.
base::OrderedJson NewFolderJson(const std::string& id, const std::string& label, const std::string& path,
                                const std::string& type = kSendReceive, int keep_days = kDefaultKeepDays) {
  base::OrderedJson f = base::OrderedJson::object();
  f["id"] = id;
  f["label"] = label;
  f["path"] = path;
  f["type"] = type;
  f["devices"] = nullptr;
  f["paused"] = false;
  // A change reaches the other computers a second after it is saved instead of the engine's ten.
  f["fsWatcherDelayS"] = 1;
  f["versioning"] = VersioningJson(keep_days);
  return f;
}

}  // namespace

int KeepDays(const FolderConfig& folder) {
  if (folder.versioning_type.empty()) return 0;
  int64_t seconds = 0;
  const std::string& age = folder.versioning_max_age;
  if (age.empty() || age.size() > 12 || age.find_first_not_of("0123456789") != std::string::npos) return -1;
  seconds = std::stoll(age);
  if (seconds <= 0) return -1;
  return static_cast<int>((seconds + 86399) / 86400);
}

Client::Client(std::string base, std::string api_key, base::Duration timeout)
    : base_(std::move(base)),
      api_key_(std::move(api_key)),
      // The engine is on loopback: no proxy. It never redirects an API call, so a redirect is
      // not followed but reported: following one could replay a write on another endpoint.
      http_(std::make_unique<base::HttpClient>(base::HttpClient::Options{
          .timeout = timeout, .proxy_from_environment = false, .follow_redirects = false, .user_agent = {}})),
      forward_http_(std::make_unique<base::HttpClient>([] {
        base::HttpClient::Options o;
        o.proxy_from_environment = false;
        return o;
      }())) {}

Client::~Client() = default;

std::string Client::BaseURLForPort(int port) { return fmt::format("http://127.0.0.1:{}", port); }

Status Client::Forward(const base::Context& ctx, const ForwardRequest& req, const ForwardHeadSink& on_head,
                       const ForwardBodySink& on_body) const {
  base::HttpRequest out;
  out.method = req.method;
  out.url = base_ + req.target;
  out.body = req.body;
  out.headers.Add("X-API-Key", api_key_);
  if (req.content_type) out.headers.Add("Content-Type", *req.content_type);
  auto head = [&](const base::HttpResponse& h) { return on_head(ForwardHead{h.status, h.Header("Content-Type")}); };
  auto resp = forward_http_->Do(ctx, out, on_body, head);
  if (!resp.ok()) return resp.error();
  return base::Ok();
}

Status Client::Get(const base::Context& ctx, const std::string& path, std::string* body) const {
  std::string url = base_ + path;
  if (auto parsed = boost::urls::parse_absolute_uri(url); !parsed) {
    return Error(fmt::format("parse {}: {}", base::Quote(url), parsed.error().message()));
  }
  base::HttpRequest req{"GET", url, {{"X-API-Key", api_key_}}, {}};
  auto res = http_->Do(ctx, req);
  if (!res.ok()) return base::Wrapf(res.error(), "syncthing GET {}", path);
  if (res->status >= 300) {
    return Error(fmt::format("syncthing GET {}: status {}", path, res->status), base::ErrorKind::kHttpStatus,
                 res->status);
  }
  if (body != nullptr) *body = std::move(res->body);
  return base::Ok();
}

Status Client::DoJson(const base::Context& ctx, const std::string& method, const std::string& path,
                      const std::string& body, std::string* answer) const {
  std::string url = base_ + path;
  if (auto parsed = boost::urls::parse_absolute_uri(url); !parsed) {
    return Error(fmt::format("parse {}: {}", base::Quote(url), parsed.error().message()));
  }
  base::HttpRequest req{method, url, {{"X-API-Key", api_key_}, {"Content-Type", "application/json"}}, body};
  auto res = http_->Do(ctx, req);
  if (!res.ok()) return base::Wrapf(res.error(), "syncthing {} {}", method, path);
  if (res->status >= 300) {
    return Error(fmt::format("syncthing {} {}: status {}", method, path, res->status), base::ErrorKind::kHttpStatus,
                 res->status);
  }
  if (answer != nullptr) *answer = std::move(res->body);
  return base::Ok();
}

Status Client::DeletePath(const base::Context& ctx, const std::string& path) const {
  std::string url = base_ + path;
  if (auto parsed = boost::urls::parse_absolute_uri(url); !parsed) {
    return Error(fmt::format("parse {}: {}", base::Quote(url), parsed.error().message()));
  }
  base::HttpRequest req{"DELETE", url, {{"X-API-Key", api_key_}}, {}};
  auto res = http_->Do(ctx, req);
  if (!res.ok()) return base::Wrapf(res.error(), "syncthing DELETE {}", path);
  if (res->status >= 300) {
    return Error(fmt::format("syncthing DELETE {}: status {}", path, res->status), base::ErrorKind::kHttpStatus,
                 res->status);
  }
  return base::Ok();
}

base::Result<std::string> Client::DeviceID(const base::Context& ctx) const {
  std::string body;
  if (Status s = Get(ctx, "/rest/system/status", &body); !s.ok()) return s.error();
  auto doc = ParseBody(body);
  if (!doc.ok()) return doc.error();
  SystemStatus status;
  if (Status s = RequireObject(*doc, "SystemStatus"); !s.ok()) return s.error();
  if (doc->is_object()) {
    if (Status s = Read(*doc, "myID", status.my_id); !s.ok()) return s.error();
  }
  if (status.my_id.empty()) return Error("empty device ID from syncthing");
  return status.my_id;
}

base::Result<Config> Client::GetConfig(const base::Context& ctx) const {
  std::string body;
  if (Status s = Get(ctx, "/rest/config", &body); !s.ok()) return s.error();
  return DecodeConfig(body);
}

Status Client::EnsureSharedFolder(const base::Context& ctx, const std::string& path) {
  base::MutexLock lock(mu_);
  auto cfg = GetConfig(ctx);
  if (!cfg.ok()) return cfg.error();
  if (FindFolder(*cfg, kSharedFolderID) != nullptr) return base::Ok();
  std::string body = base::EncodeJSON(NewFolderJson(kSharedFolderID, kSharedFolderLabel, path));
  if (Status s = DoJson(ctx, "POST", "/rest/config/folders", body); !s.ok()) {
    return base::Wrapf(s.error(), "create shared folder");
  }
  TLOG("[syncthing] created shared folder at {}", path);
  return base::Ok();
}

Status Client::AddDevice(const base::Context& ctx, const std::string& device_id, const std::string& name) {
  base::MutexLock lock(mu_);
  auto cfg = GetConfig(ctx);
  if (!cfg.ok()) return cfg.error();
  for (const auto& d : cfg->devices) {
    if (d.device_id == device_id) return base::Ok();
  }
  base::OrderedJson dev = base::OrderedJson::object();
  dev["deviceID"] = device_id;
  dev["name"] = name;
  dev["addresses"] = base::OrderedJson::array({"dynamic"});
  dev["autoAcceptFolders"] = false;
  if (Status s = DoJson(ctx, "POST", "/rest/config/devices", base::EncodeJSON(dev)); !s.ok()) {
    return base::Wrapf(s.error(), "add device {}", device_id);
  }
  TLOG("[syncthing] added device {} ({})", name, ShortId(device_id));
  return base::Ok();
}

Status Client::AddDeviceToFolder(const base::Context& ctx, const std::string& folder_id, const std::string& device_id) {
  base::MutexLock lock(mu_);
  auto cfg = GetConfig(ctx);
  if (!cfg.ok()) return cfg.error();
  const FolderConfig* folder = FindFolder(*cfg, folder_id);
  if (folder == nullptr) return base::Errorf("folder {} not found in syncthing config", base::Quote(folder_id));
  std::vector<std::string> devices;
  for (const auto& d : folder->devices) {
    if (d.device_id == device_id) return base::Ok();
    devices.push_back(d.device_id);
  }
  devices.push_back(device_id);
  if (Status s = SetFolderDevices(ctx, folder_id, devices); !s.ok()) {
    return base::Wrapf(s.error(), "share folder {} with {}", folder_id, device_id);
  }
  TLOG("[syncthing] folder {} shared with {}", folder_id, ShortId(device_id));
  return base::Ok();
}

Status Client::SetFolderDevices(const base::Context& ctx, const std::string& folder_id,
                                const std::vector<std::string>& device_ids) const {
  base::OrderedJson devices = base::OrderedJson::array();
  for (const auto& id : device_ids) devices.push_back(base::OrderedJson{{"deviceID", id}});
  base::OrderedJson patch = base::OrderedJson::object();
  patch["devices"] = std::move(devices);
  return DoJson(ctx, "PATCH", FolderPath(folder_id), base::EncodeJSON(patch));
}

Status Client::AddFolder(const base::Context& ctx, const std::string& folder_id, const std::string& label,
                         const std::string& path, const std::string& type, int keep_days) {
  base::MutexLock lock(mu_);
  auto cfg = GetConfig(ctx);
  if (!cfg.ok()) return cfg.error();
  if (FindFolder(*cfg, folder_id) != nullptr) return base::Ok();
  std::string body = base::EncodeJSON(NewFolderJson(folder_id, label, path, type, keep_days));
  if (Status s = DoJson(ctx, "POST", "/rest/config/folders", body); !s.ok()) {
    return base::Wrapf(s.error(), "add folder {}", folder_id);
  }
  TLOG("[syncthing] created folder {} at {}", base::Quote(label), path);
  return base::Ok();
}

Status Client::AddFolderWithDevices(const base::Context& ctx, const std::string& folder_id, const std::string& label,
                                    const std::string& path, const std::vector<std::string>& device_ids,
                                    const std::string& type, int keep_days) {
  if (Status s = AddFolder(ctx, folder_id, label, path, type, keep_days); !s.ok()) return s;
  // Give the engine a moment to set the new folder up before it is shared.
  if (!ctx.Sleep(kFolderSettle)) return *ctx.Err();
  for (const auto& id : device_ids) {
    if (id.empty()) continue;
    std::string short_name(ShortId(id));
    if (Status s = AddDevice(ctx, id, short_name); !s.ok()) {
      TLOG("[syncthing] AddFolderWithDevices: add device {}: {}", short_name, s.error().message());
    }
    if (Status s = AddDeviceToFolder(ctx, folder_id, id); !s.ok()) {
      TLOG("[syncthing] AddFolderWithDevices: share folder with {}: {}", short_name, s.error().message());
    }
  }
  return base::Ok();
}

Status Client::RemoveDeviceFromFolder(const base::Context& ctx, const std::string& folder_id,
                                      const std::string& device_id) {
  base::MutexLock lock(mu_);
  auto cfg = GetConfig(ctx);
  if (!cfg.ok()) return cfg.error();
  const FolderConfig* folder = FindFolder(*cfg, folder_id);
  if (folder == nullptr) return base::Ok();
  std::vector<std::string> devices;
  for (const auto& d : folder->devices) {
    if (d.device_id != device_id) devices.push_back(d.device_id);
  }
  if (devices.size() == folder->devices.size()) return base::Ok();
  if (Status s = SetFolderDevices(ctx, folder_id, devices); !s.ok()) {
    return base::Wrapf(s.error(), "unshare folder {} with {}", folder_id, device_id);
  }
  TLOG("[syncthing] folder {} no longer shared with {}", folder_id, ShortId(device_id));
  return base::Ok();
}

Status Client::RemoveDevice(const base::Context& ctx, const std::string& device_id) const {
  if (Status s = DeletePath(ctx, DevicePath(device_id)); !s.ok())
    return base::Wrapf(s.error(), "remove device {}", device_id);
  TLOG("[syncthing] removed device {}", ShortId(device_id));
  return base::Ok();
}

Status Client::SetFolderType(const base::Context& ctx, const std::string& folder_id, const std::string& type) const {
  base::OrderedJson patch = base::OrderedJson::object();
  patch["type"] = type;
  return DoJson(ctx, "PATCH", FolderPath(folder_id), base::EncodeJSON(patch));
}

Status Client::SetFolderVersioning(const base::Context& ctx, const std::string& folder_id, int keep_days) const {
  base::OrderedJson patch = base::OrderedJson::object();
  patch["versioning"] = VersioningJson(keep_days);
  return DoJson(ctx, "PATCH", FolderPath(folder_id), base::EncodeJSON(patch));
}

Status Client::SetFolderPath(const base::Context& ctx, const std::string& folder_id, const std::string& path) const {
  base::OrderedJson patch = base::OrderedJson::object();
  patch["path"] = path;
  return DoJson(ctx, "PATCH", FolderPath(folder_id), base::EncodeJSON(patch));
}

Status Client::DeleteFolder(const base::Context& ctx, const std::string& folder_id) const {
  return DeletePath(ctx, FolderPath(folder_id));
}

Status Client::SetAllFoldersPaused(const base::Context& ctx, bool paused) const {
  auto cfg = GetConfig(ctx);
  if (!cfg.ok()) return cfg.error();
  base::OrderedJson patch = base::OrderedJson::object();
  patch["paused"] = paused;
  for (const FolderConfig& f : cfg->folders) {
    if (f.paused == paused) continue;
    if (Status st = DoJson(ctx, "PATCH", FolderPath(f.id), base::EncodeJSON(patch)); !st.ok()) return st;
  }
  return base::Ok();
}

base::Result<std::vector<VersionedFile>> Client::FolderVersions(const base::Context& ctx,
                                                                const std::string& folder_id) const {
  std::string body;
  if (Status s = Get(ctx, "/rest/folder/versions?folder=" + Query(folder_id), &body); !s.ok()) return s.error();
  auto doc = ParseBody(body);
  if (!doc.ok()) return doc.error();
  if (Status s = RequireObject(*doc, "versions"); !s.ok()) return s.error();
  std::vector<VersionedFile> out;
  if (doc->is_null()) return out;
  for (const auto& [path, list] : doc->items()) {
    VersionedFile file{path, {}};
    Status s = ReadList(*doc, path.c_str(), file.versions, [](const Json& v, FileVersion& fv) -> Status {
      if (Status st = RequireObject(v, "FileVersion"); !st.ok() || v.is_null()) return st;
      for (Status st :
           {Read(v, "versionTime", fv.version_time), Read(v, "modTime", fv.mod_time), Read(v, "size", fv.size)}) {
        if (!st.ok()) return st;
      }
      return base::Ok();
    });
    if (!s.ok()) return s.error();
    // RFC 3339 times of one engine share its zone, so the text orders them; the parse of each is
    // left to the page.
    std::sort(file.versions.begin(), file.versions.end(),
              [](const FileVersion& a, const FileVersion& b) { return a.version_time > b.version_time; });
    out.push_back(std::move(file));
  }
  return out;
}

Status Client::RestoreVersion(const base::Context& ctx, const std::string& folder_id, const std::string& path,
                              const std::string& version_time) const {
  // The engine names versions by the second. A restore keeps the file it replaces as a version
  // named by the current second, so one made within the second the restored version was kept in
  // overwrites that version with the current file and then puts the current file back: both
  // engines of 1.19 lose the version that way. Waiting for the next second is all it takes.
  if (auto kept = base::ParseRFC3339(version_time); kept.ok()) {
    auto clear = std::chrono::time_point_cast<std::chrono::seconds>(*kept) + std::chrono::seconds(1);
    auto now = std::chrono::system_clock::now();
    if (now < clear && clear - now <= std::chrono::seconds(1) &&
        !ctx.Sleep(std::chrono::duration_cast<base::Duration>(clear - now) + kRestoreMargin)) {
      return *ctx.Err();
    }
  }
  Json req = Json::object();
  req[path] = version_time;
  std::string answer;
  if (Status s =
          DoJson(ctx, "POST", "/rest/folder/versions?folder=" + Query(folder_id), base::EncodeJSON(req), &answer);
      !s.ok()) {
    return s;
  }
  // The engine answers 200 with the files it could not restore and why.
  auto doc = ParseBody(answer);
  if (!doc.ok()) return doc.error();
  if (doc->is_object()) {
    if (auto it = doc->find(path); it != doc->end() && it->is_string() && !it->get<std::string>().empty()) {
      return Error(it->get<std::string>());
    }
  }
  return base::Ok();
}

Status Client::ScanPath(const base::Context& ctx, const std::string& folder_id, const std::string& path) const {
  return DoJson(ctx, "POST", "/rest/db/scan?folder=" + Query(folder_id) + "&sub=" + Query(path), "");
}

base::Result<std::string> Client::FolderError(const base::Context& ctx, const std::string& folder_id) const {
  std::string body;
  if (Status s =
          Get(ctx, "/rest/db/status?folder=" + boost::urls::encode(folder_id, boost::urls::unreserved_chars), &body);
      !s.ok()) {
    return s.error();
  }
  auto doc = ParseBody(body);
  if (!doc.ok()) return doc.error();
  if (!doc->is_object() || doc->value("state", Json()) != "error") return std::string();
  auto err = doc->find("error");
  std::string text = err != doc->end() && err->is_string() ? err->get<std::string>() : std::string();
  return text.empty() ? std::string("error") : text;
}

FolderCompletion Client::FolderStatus(const base::Context& ctx, const std::string& folder_id) const {
  std::string body;
  if (Status s = Get(ctx, CompletionPath(folder_id), &body); !s.ok()) return {100, s};
  auto doc = ParseBody(body);
  if (!doc.ok()) return {100, doc.error()};
  if (!doc->is_object()) {
    if (doc->is_null()) return {0, base::Ok()};
    return {100, TypeError(*doc, "completion object", "object")};
  }
  auto it = doc->find("completion");
  if (it == doc->end() || it->is_null()) return {0, base::Ok()};
  if (!it->is_number()) return {100, TypeError(*it, "completion", "float64")};
  return {it->get<double>(), base::Ok()};
}

base::Result<FolderState> Client::GetFolderState(const base::Context& ctx, const std::string& folder_id) const {
  std::string body;
  if (Status s = Get(ctx, "/rest/db/status?folder=" + Query(folder_id), &body); !s.ok()) return s.error();
  auto doc = ParseBody(body);
  if (!doc.ok()) return doc.error();
  FolderState out;
  if (Status s = RequireObject(*doc, "FolderState"); !s.ok()) return s.error();
  if (doc->is_null()) return out;
  for (const Status& s :
       {Read(*doc, "state", out.state), Read(*doc, "error", out.error), Read(*doc, "stateChanged", out.changed),
        Read(*doc, "localFiles", out.local_files), Read(*doc, "needTotalItems", out.need_items),
        Read(*doc, "globalBytes", out.global_bytes), Read(*doc, "needBytes", out.need_bytes)}) {
    if (!s.ok()) return s.error();
  }
  return out;
}

FolderCompletion Client::DeviceCompletion(const base::Context& ctx, const std::string& folder_id,
                                          const std::string& device_id) const {
  std::string body;
  if (Status s = Get(ctx, CompletionPath(folder_id) + "&device=" + Query(device_id), &body); !s.ok()) return {100, s};
  auto doc = ParseBody(body);
  if (!doc.ok()) return {100, doc.error()};
  double percent = 100;
  if (doc->is_object()) {
    if (auto it = doc->find("completion"); it != doc->end() && it->is_number()) percent = it->get<double>();
  }
  return {percent, base::Ok()};
}

base::Result<std::set<std::string>> Client::ConnectedDevices(const base::Context& ctx) const {
  std::string body;
  if (Status s = Get(ctx, "/rest/system/connections", &body); !s.ok()) return s.error();
  auto doc = ParseBody(body);
  if (!doc.ok()) return doc.error();
  std::set<std::string> out;
  if (!doc->is_object()) return out;
  auto conns = doc->find("connections");
  if (conns == doc->end() || !conns->is_object()) return out;
  for (const auto& [id, c] : conns->items()) {
    if (!c.is_object()) continue;
    if (auto it = c.find("connected"); it != c.end() && it->is_boolean() && it->get<bool>()) out.insert(id);
  }
  return out;
}

base::Result<std::map<std::string, double>> Client::AllFolderStatuses(const base::Context& ctx) const {
  auto cfg = GetConfig(ctx);
  if (!cfg.ok()) return cfg.error();
  std::map<std::string, double> out;
  for (const auto& f : cfg->folders) out[f.id] = FolderStatus(ctx, f.id).percent;
  return out;
}

base::Result<std::vector<Event>> Client::Events(const base::ContextPtr& ctx, int64_t since,
                                                const std::vector<std::string>& types, base::Duration timeout,
                                                int limit) const {
  auto seconds = std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::seconds>(timeout).count());
  std::string path = fmt::format("/rest/events?since={}&timeout={}", since, seconds);
  if (!types.empty()) path += "&events=" + Query(fmt::format("{}", fmt::join(types, ",")));
  if (limit > 0) path += fmt::format("&limit={}", limit);
  // The engine holds the answer for the whole wait: the request's own limit starts after it.
  auto bounded = base::WithTimeout(ctx, std::chrono::seconds(seconds) + kRequestTimeout);
  base::HttpRequest req{"GET", base_ + path, {{"X-API-Key", api_key_}}, {}};
  auto res = forward_http_->Do(*bounded, req);
  if (!res.ok()) return base::Wrapf(res.error(), "syncthing GET {}", path);
  if (res->status >= 300) {
    return Error(fmt::format("syncthing GET {}: status {}", path, res->status), base::ErrorKind::kHttpStatus,
                 res->status);
  }
  auto doc = ParseBody(res->body);
  if (!doc.ok()) return doc.error();
  std::vector<Event> out;
  if (doc->is_null()) return out;
  if (!doc->is_array()) return TypeError(*doc, "events", "array");
  for (const auto& item : *doc) {
    Event e;
    if (Status s = DecodeEvent(item, e); !s.ok()) return s.error();
    out.push_back(std::move(e));
  }
  return out;
}

base::Result<LocalFile> Client::GetLocalFile(const base::Context& ctx, const std::string& folder_id,
                                             const std::string& path) const {
  std::string body;
  if (Status s = Get(ctx, "/rest/db/file?folder=" + Query(folder_id) + "&file=" + Query(path), &body); !s.ok()) {
    return s.error();
  }
  auto doc = ParseBody(body);
  if (!doc.ok()) return doc.error();
  if (Status s = RequireObject(*doc, "file"); !s.ok()) return s.error();
  LocalFile out;
  if (doc->is_null()) return out;
  auto local = doc->find("local");
  if (local == doc->end() || local->is_null()) return out;
  if (Status s = RequireObject(*local, "local"); !s.ok()) return s.error();
  for (Status s : {Read(*local, "modifiedBy", out.modified_by), Read(*local, "deleted", out.deleted)}) {
    if (!s.ok()) return s.error();
  }
  return out;
}

Status Client::ApplyDefaultOptions(const base::Context& ctx) const {
  std::string body;
  if (Status s = Get(ctx, "/rest/config/options", &body); !s.ok()) return s;
  auto opts = ParseBody(body);
  if (!opts.ok()) return opts.error();
  if (Status s = RequireObject(*opts, "options"); !s.ok()) return s;
  auto is_true = [&](const char* key) {
    if (!opts->is_object()) return false;
    auto it = opts->find(key);
    return it != opts->end() && it->is_boolean() && it->get<bool>();
  };

  Json patch = Json::object();
  if (is_true("relaysEnabled")) {
    patch["relaysEnabled"] = false;
    TLOG("[syncthing] disabled relay connections for direct-only mode");
  }
  for (const char* key : {"natEnabled", "localAnnounceEnabled", "globalAnnounceEnabled"}) {
    if (!is_true(key)) patch[key] = true;
  }
  if (patch.empty()) return base::Ok();
  return DoJson(ctx, "PATCH", "/rest/config/options", base::EncodeJSON(patch));
}

Status Client::FixListenAddresses(const base::Context& ctx) const {
  std::string body;
  if (Status s = Get(ctx, "/rest/config/options", &body); !s.ok()) return s;
  auto opts = ParseBody(body);
  if (!opts.ok()) return opts.error();
  if (Status s = RequireObject(*opts, "options"); !s.ok()) return s;
  std::vector<std::string> addresses;
  if (opts->is_object()) {
    Status s = ReadList(*opts, "listenAddresses", addresses, [](const Json& a, std::string& out) -> Status {
      if (a.is_null()) return base::Ok();
      if (!a.is_string()) return TypeError(a, "listenAddresses", "string");
      out = a.get<std::string>();
      return base::Ok();
    });
    if (!s.ok()) return s;
  }
  bool legacy = false;
  for (const auto& a : addresses) {
    legacy = legacy || a == "default" || a == "tcp://default:22000" || a == "tcp://default";
  }
  if (!legacy) return base::Ok();
  TLOG("[syncthing] fixing legacy 'default' listen address → explicit tcp/quic");
  base::OrderedJson patch = base::OrderedJson::object();
  patch["listenAddresses"] = base::OrderedJson::array({"tcp://0.0.0.0:22000", "quic://0.0.0.0:22000"});
  return DoJson(ctx, "PATCH", "/rest/config/options", base::EncodeJSON(patch));
}

base::Result<bool> Client::LockGUI(const base::Context& ctx) const {
  std::string body;
  if (Status s = Get(ctx, "/rest/config/gui", &body); !s.ok()) return s.error();
  auto gui = ParseBody(body);
  if (!gui.ok()) return gui.error();
  if (Status s = RequireObject(*gui, "gui"); !s.ok()) return s.error();
  std::string user, password;
  if (gui->is_object()) {
    if (Status s = Read(*gui, "user", user); !s.ok()) return s.error();
    if (Status s = Read(*gui, "password", password); !s.ok()) return s.error();
  }
  // The engine asks for credentials only when both are set.
  if (!user.empty() && !password.empty()) return false;
  auto user_bytes = base::RandomBytes(8);
  if (!user_bytes.ok()) return base::Wrapf(user_bytes.error(), "GUI user");
  auto password_bytes = base::RandomBytes(24);
  if (!password_bytes.ok()) return base::Wrapf(password_bytes.error(), "GUI password");
  base::OrderedJson patch = base::OrderedJson::object();
  patch["user"] = "tavrin-" + base::HexEncode(*user_bytes);
  patch["password"] = base::HexEncode(*password_bytes);
  // The error text names only the method and the path, never the body.
  if (Status s = DoJson(ctx, "PATCH", "/rest/config/gui", base::EncodeJSON(patch)); !s.ok()) return s.error();
  return true;
}

}  // namespace tavrin::syncthing
