#include "syncthing/client.h"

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

// A folder ID comes from the account server: escape it so that no "/", "?", "#", "%" or dot
// segment in it can reach another endpoint. Dots are escaped too, since an ID of "." or ".."
// would otherwise be folded away as a dot segment before the request leaves.
std::string folderPath(const std::string& folderID) {
  static constexpr auto kSegmentChars = boost::urls::pchars - ".";
  return "/rest/config/folders/" + boost::urls::encode(folderID, kSegmentChars);
}

std::string completionPath(const std::string& folderID) {
  return "/rest/db/completion?folder=" + boost::urls::encode(folderID, boost::urls::unreserved_chars);
}

std::string_view shortID(std::string_view id) { return base::Prefix(id, 7); }

const char* typeName(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::string: return "string";
    case Json::value_t::array: return "array";
    case Json::value_t::object: return "object";
    default: return "number";
  }
}

Error typeError(const Json& v, std::string_view where, std::string_view want) {
  return base::Errorf("json: cannot unmarshal {} into {} of type {}", typeName(v), where, want);
}

// Decoding follows the engine's own JSON rules: unknown keys are skipped, an absent or null member
// keeps its zero value, and a member of the wrong type is an error.
Status readString(const Json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return base::Ok();
  if (!it->is_string()) return typeError(*it, key, "string");
  out = it->get<std::string>();
  return base::Ok();
}

Status readBool(const Json& obj, const char* key, bool& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return base::Ok();
  if (!it->is_boolean()) return typeError(*it, key, "bool");
  out = it->get<bool>();
  return base::Ok();
}

template <typename T, typename Decode>
Status readList(const Json& obj, const char* key, std::vector<T>& out, Decode decode) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return base::Ok();
  if (!it->is_array()) return typeError(*it, key, "array");
  out.clear();
  for (const auto& item : *it) {
    T value{};
    if (Status s = decode(item, value); !s.ok()) return s;
    out.push_back(std::move(value));
  }
  return base::Ok();
}

Status requireObject(const Json& v, std::string_view what) {
  if (v.is_object() || v.is_null()) return base::Ok();
  return typeError(v, what, "object");
}

Status decodeFolderDevice(const Json& v, FolderDevice& d) {
  if (Status s = requireObject(v, "FolderDevice"); !s.ok() || v.is_null()) return s;
  return readString(v, "deviceID", d.DeviceID);
}

Status decodeDevice(const Json& v, STDevice& d) {
  if (Status s = requireObject(v, "STDevice"); !s.ok() || v.is_null()) return s;
  for (Status s : {readString(v, "deviceID", d.DeviceID), readString(v, "name", d.Name),
                   readList(v, "addresses", d.Addresses,
                            [](const Json& a, std::string& out) -> Status {
                              if (a.is_null()) return base::Ok();
                              if (!a.is_string()) return typeError(a, "addresses", "string");
                              out = a.get<std::string>();
                              return base::Ok();
                            }),
                   readBool(v, "autoAcceptFolders", d.AutoAcceptFolders)}) {
    if (!s.ok()) return s;
  }
  return base::Ok();
}

Status decodeFolder(const Json& v, STFolder& f) {
  if (Status s = requireObject(v, "STFolder"); !s.ok() || v.is_null()) return s;
  for (Status s : {readString(v, "id", f.ID), readString(v, "label", f.Label), readString(v, "path", f.Path),
                   readString(v, "type", f.Type), readList(v, "devices", f.Devices, decodeFolderDevice),
                   readBool(v, "paused", f.Paused)}) {
    if (!s.ok()) return s;
  }
  return base::Ok();
}

base::Result<Json> parseBody(const std::string& body) {
  auto parsed = base::ParseJSON(body);
  if (!parsed.ok()) return parsed.error();
  return std::move(*parsed);
}

base::Result<STConfig> decodeConfig(const std::string& body) {
  auto doc = parseBody(body);
  if (!doc.ok()) return doc.error();
  STConfig cfg;
  if (Status s = requireObject(*doc, "STConfig"); !s.ok()) return s.error();
  if (doc->is_null()) return cfg;
  if (Status s = readList(*doc, "devices", cfg.Devices, decodeDevice); !s.ok()) return s.error();
  if (Status s = readList(*doc, "folders", cfg.Folders, decodeFolder); !s.ok()) return s.error();
  return cfg;
}

const STFolder* findFolder(const STConfig& cfg, const std::string& id) {
  for (const auto& f : cfg.Folders) {
    if (f.ID == id) return &f;
  }
  return nullptr;
}

// A folder as the agent adds it: no devices (the engine adds itself), not paused.
base::OrderedJson newFolderJSON(const std::string& id, const std::string& label, const std::string& path) {
  base::OrderedJson f = base::OrderedJson::object();
  f["id"] = id;
  f["label"] = label;
  f["path"] = path;
  f["type"] = "sendreceive";
  f["devices"] = nullptr;
  f["paused"] = false;
  return f;
}

}  // namespace

Client::Client(std::string base, std::string apiKey, base::Duration timeout)
    : base_(std::move(base)),
      apiKey_(std::move(apiKey)),
      // The engine is on loopback: no proxy. It never redirects an API call, so a redirect is
      // not followed but reported: following one could replay a write on another endpoint.
      http_(std::make_unique<base::HttpClient>(base::HttpClient::Options{
          .timeout = timeout, .proxy_from_environment = false, .follow_redirects = false, .user_agent = {}})) {}

Client::~Client() = default;

std::string Client::BaseURLForPort(int port) { return fmt::format("http://127.0.0.1:{}", port); }

Status Client::get(const base::Context& ctx, const std::string& path, std::string* body) const {
  std::string url = base_ + path;
  if (auto parsed = boost::urls::parse_absolute_uri(url); !parsed) {
    return Error(fmt::format("parse {}: {}", base::Quote(url), parsed.error().message()));
  }
  base::HttpRequest req{"GET", url, {{"X-API-Key", apiKey_}}, {}};
  auto res = http_->Do(ctx, req);
  if (!res.ok()) return base::Wrapf(res.error(), "syncthing GET {}", path);
  if (res->status >= 300) {
    return Error(fmt::format("syncthing GET {}: status {}", path, res->status), base::ErrorKind::kHttpStatus,
                 res->status);
  }
  if (body != nullptr) *body = std::move(res->body);
  return base::Ok();
}

Status Client::doJSON(const base::Context& ctx, const std::string& method, const std::string& path,
                      const std::string& body) const {
  std::string url = base_ + path;
  if (auto parsed = boost::urls::parse_absolute_uri(url); !parsed) {
    return Error(fmt::format("parse {}: {}", base::Quote(url), parsed.error().message()));
  }
  base::HttpRequest req{method, url, {{"X-API-Key", apiKey_}, {"Content-Type", "application/json"}}, body};
  auto res = http_->Do(ctx, req);
  if (!res.ok()) return base::Wrapf(res.error(), "syncthing {} {}", method, path);
  if (res->status >= 300) {
    return Error(fmt::format("syncthing {} {}: status {}", method, path, res->status), base::ErrorKind::kHttpStatus,
                 res->status);
  }
  return base::Ok();
}

Status Client::del(const base::Context& ctx, const std::string& path) const {
  std::string url = base_ + path;
  if (auto parsed = boost::urls::parse_absolute_uri(url); !parsed) {
    return Error(fmt::format("parse {}: {}", base::Quote(url), parsed.error().message()));
  }
  base::HttpRequest req{"DELETE", url, {{"X-API-Key", apiKey_}}, {}};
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
  if (Status s = get(ctx, "/rest/system/status", &body); !s.ok()) return s.error();
  auto doc = parseBody(body);
  if (!doc.ok()) return doc.error();
  SystemStatus status;
  if (Status s = requireObject(*doc, "SystemStatus"); !s.ok()) return s.error();
  if (doc->is_object()) {
    if (Status s = readString(*doc, "myID", status.MyID); !s.ok()) return s.error();
  }
  if (status.MyID.empty()) return Error("empty device ID from syncthing");
  return status.MyID;
}

base::Result<STConfig> Client::GetConfig(const base::Context& ctx) const {
  std::string body;
  if (Status s = get(ctx, "/rest/config", &body); !s.ok()) return s.error();
  return decodeConfig(body);
}

Status Client::EnsureSharedFolder(const base::Context& ctx, const std::string& path) {
  std::lock_guard lock(mu_);
  auto cfg = GetConfig(ctx);
  if (!cfg.ok()) return cfg.error();
  if (findFolder(*cfg, kSharedFolderID) != nullptr) return base::Ok();
  std::string body = base::EncodeJSON(newFolderJSON(kSharedFolderID, kSharedFolderLabel, path));
  if (Status s = doJSON(ctx, "POST", "/rest/config/folders", body); !s.ok()) {
    return base::Wrapf(s.error(), "create shared folder");
  }
  TLOG("[syncthing] created shared folder at {}", path);
  return base::Ok();
}

Status Client::AddDevice(const base::Context& ctx, const std::string& deviceID, const std::string& name) {
  std::lock_guard lock(mu_);
  auto cfg = GetConfig(ctx);
  if (!cfg.ok()) return cfg.error();
  for (const auto& d : cfg->Devices) {
    if (d.DeviceID == deviceID) return base::Ok();
  }
  base::OrderedJson dev = base::OrderedJson::object();
  dev["deviceID"] = deviceID;
  dev["name"] = name;
  dev["addresses"] = base::OrderedJson::array({"dynamic"});
  dev["autoAcceptFolders"] = false;
  if (Status s = doJSON(ctx, "POST", "/rest/config/devices", base::EncodeJSON(dev)); !s.ok()) {
    return base::Wrapf(s.error(), "add device {}", deviceID);
  }
  TLOG("[syncthing] added device {} ({})", name, shortID(deviceID));
  return base::Ok();
}

Status Client::AddDeviceToFolder(const base::Context& ctx, const std::string& folderID,
                                 const std::string& deviceID) {
  std::lock_guard lock(mu_);
  auto cfg = GetConfig(ctx);
  if (!cfg.ok()) return cfg.error();
  const STFolder* folder = findFolder(*cfg, folderID);
  if (folder == nullptr) return base::Errorf("folder {} not found in syncthing config", base::Quote(folderID));
  base::OrderedJson devices = base::OrderedJson::array();
  for (const auto& d : folder->Devices) {
    if (d.DeviceID == deviceID) return base::Ok();
    devices.push_back(base::OrderedJson{{"deviceID", d.DeviceID}});
  }
  devices.push_back(base::OrderedJson{{"deviceID", deviceID}});
  base::OrderedJson patch = base::OrderedJson::object();
  patch["devices"] = std::move(devices);
  if (Status s = doJSON(ctx, "PATCH", folderPath(folderID), base::EncodeJSON(patch)); !s.ok()) {
    return base::Wrapf(s.error(), "share folder {} with {}", folderID, deviceID);
  }
  TLOG("[syncthing] folder {} shared with {}", folderID, shortID(deviceID));
  return base::Ok();
}

Status Client::AddFolder(const base::Context& ctx, const std::string& folderID, const std::string& label,
                         const std::string& path) {
  std::lock_guard lock(mu_);
  auto cfg = GetConfig(ctx);
  if (!cfg.ok()) return cfg.error();
  if (findFolder(*cfg, folderID) != nullptr) return base::Ok();
  std::string body = base::EncodeJSON(newFolderJSON(folderID, label, path));
  if (Status s = doJSON(ctx, "POST", "/rest/config/folders", body); !s.ok()) {
    return base::Wrapf(s.error(), "add folder {}", folderID);
  }
  TLOG("[syncthing] created folder {} at {}", base::Quote(label), path);
  return base::Ok();
}

Status Client::AddFolderWithDevices(const base::Context& ctx, const std::string& folderID,
                                    const std::string& label, const std::string& path,
                                    const std::vector<std::string>& deviceIDs) {
  if (Status s = AddFolder(ctx, folderID, label, path); !s.ok()) return s;
  // Give the engine a moment to set the new folder up before it is shared.
  if (!ctx.Sleep(kFolderSettle)) return *ctx.Err();
  for (const auto& id : deviceIDs) {
    if (id.empty()) continue;
    std::string shortName(shortID(id));
    if (Status s = AddDevice(ctx, id, shortName); !s.ok()) {
      TLOG("[syncthing] AddFolderWithDevices: add device {}: {}", shortName, s.error().message());
    }
    if (Status s = AddDeviceToFolder(ctx, folderID, id); !s.ok()) {
      TLOG("[syncthing] AddFolderWithDevices: share folder with {}: {}", shortName, s.error().message());
    }
  }
  return base::Ok();
}

Status Client::SetFolderPath(const base::Context& ctx, const std::string& folderID, const std::string& path) const {
  base::OrderedJson patch = base::OrderedJson::object();
  patch["path"] = path;
  return doJSON(ctx, "PATCH", folderPath(folderID), base::EncodeJSON(patch));
}

Status Client::DeleteFolder(const base::Context& ctx, const std::string& folderID) const {
  return del(ctx, folderPath(folderID));
}

FolderCompletion Client::FolderStatus(const base::Context& ctx, const std::string& folderID) const {
  std::string body;
  if (Status s = get(ctx, completionPath(folderID), &body); !s.ok()) return {100, s};
  auto doc = parseBody(body);
  if (!doc.ok()) return {100, doc.error()};
  if (!doc->is_object()) {
    if (doc->is_null()) return {0, base::Ok()};
    return {100, typeError(*doc, "completion object", "object")};
  }
  auto it = doc->find("completion");
  if (it == doc->end() || it->is_null()) return {0, base::Ok()};
  if (!it->is_number()) return {100, typeError(*it, "completion", "float64")};
  return {it->get<double>(), base::Ok()};
}

base::Result<std::map<std::string, double>> Client::AllFolderStatuses(const base::Context& ctx) const {
  auto cfg = GetConfig(ctx);
  if (!cfg.ok()) return cfg.error();
  std::map<std::string, double> out;
  for (const auto& f : cfg->Folders) out[f.ID] = FolderStatus(ctx, f.ID).percent;
  return out;
}

Status Client::ApplyDefaultOptions(const base::Context& ctx) const {
  std::string body;
  if (Status s = get(ctx, "/rest/config/options", &body); !s.ok()) return s;
  auto opts = parseBody(body);
  if (!opts.ok()) return opts.error();
  if (Status s = requireObject(*opts, "options"); !s.ok()) return s;
  auto isTrue = [&](const char* key) {
    if (!opts->is_object()) return false;
    auto it = opts->find(key);
    return it != opts->end() && it->is_boolean() && it->get<bool>();
  };

  Json patch = Json::object();
  if (isTrue("relaysEnabled")) {
    patch["relaysEnabled"] = false;
    TLOG("[syncthing] disabled relay connections for direct-only mode");
  }
  for (const char* key : {"natEnabled", "localAnnounceEnabled", "globalAnnounceEnabled"}) {
    if (!isTrue(key)) patch[key] = true;
  }
  if (patch.empty()) return base::Ok();
  return doJSON(ctx, "PATCH", "/rest/config/options", base::EncodeJSON(patch));
}

Status Client::FixListenAddresses(const base::Context& ctx) const {
  std::string body;
  if (Status s = get(ctx, "/rest/config/options", &body); !s.ok()) return s;
  auto opts = parseBody(body);
  if (!opts.ok()) return opts.error();
  if (Status s = requireObject(*opts, "options"); !s.ok()) return s;
  std::vector<std::string> addresses;
  if (opts->is_object()) {
    Status s = readList(*opts, "listenAddresses", addresses, [](const Json& a, std::string& out) -> Status {
      if (a.is_null()) return base::Ok();
      if (!a.is_string()) return typeError(a, "listenAddresses", "string");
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
  return doJSON(ctx, "PATCH", "/rest/config/options", base::EncodeJSON(patch));
}

base::Result<bool> Client::LockGUI(const base::Context& ctx) const {
  std::string body;
  if (Status s = get(ctx, "/rest/config/gui", &body); !s.ok()) return s.error();
  auto gui = parseBody(body);
  if (!gui.ok()) return gui.error();
  if (Status s = requireObject(*gui, "gui"); !s.ok()) return s.error();
  std::string user, password;
  if (gui->is_object()) {
    if (Status s = readString(*gui, "user", user); !s.ok()) return s.error();
    if (Status s = readString(*gui, "password", password); !s.ok()) return s.error();
  }
  // The engine asks for credentials only when both are set.
  if (!user.empty() && !password.empty()) return false;
  auto userBytes = base::RandomBytes(8);
  if (!userBytes.ok()) return base::Wrapf(userBytes.error(), "GUI user");
  auto passwordBytes = base::RandomBytes(24);
  if (!passwordBytes.ok()) return base::Wrapf(passwordBytes.error(), "GUI password");
  base::OrderedJson patch = base::OrderedJson::object();
  patch["user"] = "tavrin-" + base::HexEncode(*userBytes);
  patch["password"] = base::HexEncode(*passwordBytes);
  // The error text names only the method and the path, never the body.
  if (Status s = doJSON(ctx, "PATCH", "/rest/config/gui", base::EncodeJSON(patch)); !s.ok()) return s.error();
  return true;
}

}  // namespace tavrin::syncthing
