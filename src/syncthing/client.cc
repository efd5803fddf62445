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

Status DecodeFolder(const Json& v, FolderConfig& f) {
  if (Status s = RequireObject(v, "STFolder"); !s.ok() || v.is_null()) return s;
  for (Status s : {Read(v, "id", f.id), Read(v, "label", f.label), Read(v, "path", f.path), Read(v, "type", f.type),
                   ReadList(v, "devices", f.devices, DecodeFolderDevice), Read(v, "paused", f.paused)}) {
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
  if (e.type == "RemoteChangeDetected") {
    RemoteChange change;
    if (auto it = v.find("data"); it != v.end()) {
      if (Status s = DecodeRemoteChange(*it, change); !s.ok()) return s;
    }
    e.remote_change = std::move(change);
  }
  return base::Ok();
}

Status DecodeVersion(const Json& v, FileVersion& out) {
  if (Status s = RequireObject(v, "FileVersion"); !s.ok() || v.is_null()) return s;
  for (Status s :
       {Read(v, "versionTime", out.version_time), Read(v, "modTime", out.mod_time), Read(v, "size", out.size)}) {
    if (!s.ok()) return s;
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

// A folder as the agent adds it: no devices (the engine adds itself), not paused.
base::OrderedJson NewFolderJson(const std::string& id, const std::string& label, const std::string& path,
                                const std::string& type = kSendReceive) {
  base::OrderedJson f = base::OrderedJson::object();
  f["id"] = id;
  f["label"] = label;
  f["path"] = path;
  f["type"] = type;
  f["devices"] = nullptr;
  f["paused"] = false;
  // A change reaches the other computers a second after it is saved instead of the engine's ten.
  f["fsWatcherDelayS"] = 1;
  return f;
}

}  // namespace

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
                      const std::string& body) const {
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
                         const std::string& path, const std::string& type) {
  base::MutexLock lock(mu_);
  auto cfg = GetConfig(ctx);
  if (!cfg.ok()) return cfg.error();
  if (FindFolder(*cfg, folder_id) != nullptr) return base::Ok();
  std::string body = base::EncodeJSON(NewFolderJson(folder_id, label, path, type));
  if (Status s = DoJson(ctx, "POST", "/rest/config/folders", body); !s.ok()) {
    return base::Wrapf(s.error(), "add folder {}", folder_id);
  }
  TLOG("[syncthing] created folder {} at {}", base::Quote(label), path);
  return base::Ok();
}

Status Client::AddFolderWithDevices(const base::Context& ctx, const std::string& folder_id, const std::string& label,
                                    const std::string& path, const std::vector<std::string>& device_ids,
                                    const std::string& type) {
  if (Status s = AddFolder(ctx, folder_id, label, path, type); !s.ok()) return s;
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

base::Result<std::map<std::string, std::vector<FileVersion>>> Client::FolderVersions(
    const base::Context& ctx, const std::string& folder_id) const {
  std::string body;
  if (Status s = Get(ctx, "/rest/folder/versions?folder=" + Query(folder_id), &body); !s.ok()) return s.error();
  auto doc = ParseBody(body);
  if (!doc.ok()) return doc.error();
  std::map<std::string, std::vector<FileVersion>> out;
  if (Status s = RequireObject(*doc, "versions"); !s.ok()) return s.error();
  if (doc->is_null()) return out;
  for (const auto& [file, list] : doc->items()) {
    std::vector<FileVersion> versions;
    if (list.is_null()) continue;
    if (!list.is_array()) return TypeError(list, "versions", "array");
    for (const auto& item : list) {
      FileVersion v;
      if (Status s = DecodeVersion(item, v); !s.ok()) return s.error();
      versions.push_back(std::move(v));
    }
    out[file] = std::move(versions);
  }
  return out;
}

Status Client::RestoreVersions(const base::Context& ctx, const std::string& folder_id,
                               const std::map<std::string, std::string>& versions) const {
  std::string path = "/rest/folder/versions?folder=" + Query(folder_id);
  std::string url = base_ + path;
  base::HttpRequest req{
      "POST", url, {{"X-API-Key", api_key_}, {"Content-Type", "application/json"}}, base::EncodeJSON(Json(versions))};
  auto res = http_->Do(ctx, req);
  if (!res.ok()) return base::Wrapf(res.error(), "syncthing POST {}", path);
  if (res->status >= 300) {
    return Error(fmt::format("syncthing POST {}: status {}", path, res->status), base::ErrorKind::kHttpStatus,
                 res->status);
  }
  // The engine answers 200 with the paths it could not restore and why.
  auto doc = ParseBody(res->body);
  if (!doc.ok()) return doc.error();
  if (!doc->is_object() || doc->empty()) return base::Ok();
  std::vector<std::string> failed;
  for (const auto& [file, why] : doc->items()) {
    failed.push_back(fmt::format("{}: {}", base::Quote(file), why.is_string() ? why.get<std::string>() : why.dump()));
  }
  return base::Errorf("restore in {}: {}", folder_id, fmt::join(failed, "; "));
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

Status Client::Scan(const base::Context& ctx, const std::string& folder_id, const std::string& sub) const {
  return DoJson(ctx, "POST", "/rest/db/scan?folder=" + Query(folder_id) + "&sub=" + Query(sub), "");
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
