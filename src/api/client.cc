// The account-server calls: request URLs and bodies, the texts users see when a call fails, and
// answers decoded into records that tolerate missing members.
#include "api/client.h"

#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <sstream>
#include <utility>

#include <boost/url/encode.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/rfc/pchars.hpp>

#include "base/build_info.h"
#include "base/json.h"
#include "logging/log.h"

namespace tavrin::api {
namespace {

using base::Error;
using base::Json;
using base::OrderedJson;
using base::Result;
using base::Status;
using TimePoint = std::chrono::system_clock::time_point;

// nlohmann prefixes its messages with "[json.exception.parse_error.101] "; users see these texts.
std::string JsonErrorText(const std::exception& e) {
  // The view points into the exception's own text, so the result is copied into a string before
  // returning. A text without the prefix, or without the closing "] ", comes through whole.
  std::string_view text = e.what();
  if (text.starts_with("[json.exception.")) {
    auto end = text.find("] ");
    if (end != std::string_view::npos) text.remove_prefix(end + 2);
  }
  return std::string(text);
}

// Reads the first JSON value of a body and ignores whatever follows it, as a streaming decoder does.
Result<Json> DecodeOne(const std::string& body) {
  // Extraction from a stream stops after one value, so {"a":1} followed by a newline or other text
  // still decodes. An empty body is a parse error, not a null value.
  std::istringstream in(body);
  Json value;
  try {
    in >> value;
  } catch (const Json::exception& e) {
    return Error(JsonErrorText(e));
  }
  return value;
}

// Copies members of a response object into a record. A missing or null member leaves the field
// as it is; a member of another type is an error, and the first one is kept.
class Fields {
 public:
  // A null value is accepted and leaves the fields alone. Any other non-object records an error
  // here, and Member then finds nothing, so the calls that follow do no harm. The value, the
  // record name and err are held by reference and must outlive this object.
  Fields(const Json& value, std::string_view record, std::optional<Error>& err)
      : value_(value), record_(record), err_(err) {
    if (!value.is_object() && !value.is_null()) {
      Fail(fmt::format("cannot decode {} from a JSON {}", record_, value.type_name()));
    }
  }

  void String(const char* key, std::string& out) {
    if (const Json* m = Member(key)) {
      if (m->is_string()) {
        out = m->get<std::string>();
      } else {
        Mismatch(key, *m, "string");
      }
    }
  }

  void Bool(const char* key, bool& out) {
    if (const Json* m = Member(key)) {
      if (m->is_boolean()) {
        out = m->get<bool>();
      } else {
        Mismatch(key, *m, "boolean");
      }
    }
  }

  // Null or absent leaves the optional as it was, so "no time given" stays distinct from a text
  // that does not parse, which is an error.
  void Timestamp(const char* key, std::optional<TimePoint>& out) {
    const Json* m = Member(key);
    if (m == nullptr) return;
    if (!m->is_string()) return Mismatch(key, *m, "string");
    auto t = base::ParseRFC3339(m->get_ref<const std::string&>());
    if (!t) return Fail(fmt::format("cannot decode {}: \"{}\": {}", record_, key, t.error().message()));
    out = *t;
  }

  // Absent, null and "not inside an object" all come back as nullptr, which is why callers need
  // just one test. The pointer leads into the decoded document and is valid as long as that
  // document is.
  const Json* Member(const char* key) const {
    if (!value_.is_object()) return nullptr;
    auto it = value_.find(key);
    if (it == value_.end() || it->is_null()) return nullptr;
    return &*it;
  }

 private:
  // For {"access_token":5} in a login answer the text is: cannot decode login response:
  // "access_token" is a JSON number, not a string.
  void Mismatch(const char* key, const Json& m, const char* want) {
    Fail(fmt::format("cannot decode {}: \"{}\" is a JSON {}, not a {}", record_, key, m.type_name(), want));
  }
  // Decoding goes on after an error, so later mismatches arrive here too; keeping the first makes
  // the reported text follow the order of the calls.
  void Fail(std::string text) {
    if (!err_) err_ = Error(std::move(text));
  }

  const Json& value_;
  std::string_view record_;
  std::optional<Error>& err_;
};

Result<LoginResponse> DecodeLoginResponse(const Json& v) {
  std::optional<Error> err;
  LoginResponse r;
  Fields f(v, "login response", err);
  f.String("access_token", r.access_token);
  f.String("refresh_token", r.refresh_token);
  f.Bool("totp_pending", r.totp_pending);
  // The nested Fields writes to the same err, so a bad user fails the whole login. A user that is
  // a plain string is caught by the Fields constructor; an absent one leaves r.user at its
  // defaults.
  if (const Json* user = f.Member("user")) {
    Fields u(*user, "login response user", err);
    u.String("id", r.user.id);
    u.String("email", r.user.email);
    u.String("display_name", r.user.display_name);
    u.Bool("totp_enabled", r.user.totp_enabled);
  }
  if (err) return *err;
  return r;
}

// Returns the error instead of a Result so that it can serve as the decode argument of DecodeList.
// After an error d may be partly filled, and both users discard it.
std::optional<Error> DecodeDevice(const Json& v, Device& d) {
  std::optional<Error> err;
  Fields f(v, "device", err);
  f.String("id", d.id);
  f.String("user_id", d.user_id);
  f.String("name", d.name);
  f.String("username", d.username);
  f.String("platform", d.platform);
  f.String("syncthing_device_id", d.syncthing_device_id);
  f.String("agent_version", d.agent_version);
  f.Timestamp("last_seen_at", d.last_seen_at);
  return err;
}

std::optional<Error> DecodeContact(const Json& v, Contact& c) {
  std::optional<Error> err;
  Fields f(v, "contact", err);
  f.String("id", c.id);
  f.String("email", c.email);
  f.String("display_name", c.display_name);
  // Timestamp reports absence through an optional, so the time takes a detour through a local and
  // added_at keeps its default when the server gives none.
  std::optional<TimePoint> added;
  f.Timestamp("added_at", added);
  if (added) c.added_at = *added;
  f.Bool("mutual", c.mutual);
  return err;
}

// The array in one member of the answer object, each element decoded by decode; missing or null
// reads as an empty list.
template <typename T, typename Decode>
Result<std::vector<T>> DecodeList(const Json& v, const char* key, std::string_view what, Decode decode) {
  std::optional<Error> err;
  Fields f(v, what, err);
  // This has to come before the member lookup: Member returns nullptr for a non-object, and an
  // answer such as [1,2] would otherwise pass as an empty list.
  if (err) return *err;
  std::vector<T> out;
  const Json* list = f.Member(key);
  if (list == nullptr) return out;
  if (!list->is_array()) {
    return Error(fmt::format("cannot decode {}: \"{}\" is a JSON {}, not an array", what, key, list->type_name()));
  }
  // One bad element fails the whole list; no partial list is returned. Each element starts from a
  // fresh value, so a missing member cannot inherit data from the element before it.
  for (const Json& item : *list) {
    T value{};
    if (auto e = decode(item, value)) return *e;
    out.push_back(std::move(value));
  }
  return out;
}

// A folder as the folder pass has always read it: members of another type read as empty, entries
// that are not objects are left out, so that one odd entry costs no more than itself.
Folder DecodeFolder(const Json& f) {
  Folder out{base::StringOr(f, "id"),
             base::StringOr(f, "label"),
             base::StringOr(f, "syncthing_id"),
             base::StringOr(f, "permission"),
             {}};
  auto paths = f.find("device_paths");
  if (paths == f.end() || !paths->is_array()) return out;
  for (const auto& p : *paths) {
    if (!p.is_object()) continue;
    FolderPath path{base::StringOr(p, "device_id"), base::StringOr(p, "local_path"), std::nullopt,
                    base::StringOr(p, "name"),      base::StringOr(p, "user_name"),  base::StringOr(p, "permission")};
    if (p.contains("syncthing_device_id")) path.syncthing_device_id = base::StringOr(p, "syncthing_device_id");
    out.device_paths.push_back(std::move(path));
  }
  return out;
}

// The objects of the array in one member of the answer, each decoded leniently by decode; anything
// else reads as an empty list.
template <typename T, typename Decode>
std::vector<T> LenientList(const Json& answer, const char* key, Decode decode) {
  std::vector<T> out;
  auto list = answer.is_object() ? answer.find(key) : answer.end();
  if (list == answer.end() || !list->is_array()) return out;
  for (const auto& item : *list) {
    if (item.is_object()) out.push_back(decode(item));
  }
  return out;
}

FolderInvite DecodeInvite(const Json& i) {
  return {base::StringOr(i, "share_id"),   base::StringOr(i, "folder_id"),   base::StringOr(i, "folder_label"),
          base::StringOr(i, "owner_name"), base::StringOr(i, "owner_email"), base::StringOr(i, "permission"),
          base::StringOr(i, "status")};
}

NasShare DecodeNas(const Json& n) {
  return {base::StringOr(n, "id"),    base::StringOr(n, "name"),         base::StringOr(n, "host"),
          base::StringOr(n, "share"), base::StringOr(n, "smb_username"), base::StringOr(n, "mount_point")};
}

// An identifier as one path segment of a request, so that none can add segments or a query.
std::string Segment(std::string_view id) { return boost::urls::encode(id, boost::urls::pchars); }

std::string HostName() {
  char buf[256] = {0};  // the longest name either platform allows, plus the terminator
  // A name cut to fit need not be terminated by gethostname, so the last byte is kept out of its
  // reach and stays zero. Failure gives an empty name, not an error.
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

// A request URL, checked the way a request builder would before anything is sent.
Result<std::string> RequestURL(const std::string& base, const std::string& path) {
  // Plain joining: the path must bring its leading slash and the base must not end in one. The
  // parse serves as a check; what is returned is the string as joined.
  std::string url = base + path;
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return Error(fmt::format("parse \"{}\": {}", url, parsed.error().message()));
  return url;
}

// "METHOD PATH: status N", or the given text, as an error that keeps the status.
Error StatusError(std::string text, int status) { return Error(std::move(text), base::ErrorKind::kHttpStatus, status); }

}  // namespace

Client::Client(std::string base_url, std::string token, base::Duration timeout)
    : base_(std::move(base_url)),
      auth_token_(std::move(token)),
      http_([&] {
        base::HttpClient::Options o;
        o.timeout = timeout;
        o.proxy_from_environment = true;
        return o;
      }()),
      page_http_([] {
        base::HttpClient::Options o;
        o.proxy_from_environment = true;
        return o;
      }()),
      page_direct_([] {
        base::HttpClient::Options o;
        o.proxy_from_environment = false;
        return o;
      }()) {}

Client::Snapshot Client::TakeSnapshot() const {
  base::MutexLock lock(mu_);
  return {base_, auth_token_};
}

std::string Client::BaseURL() const {
  base::MutexLock lock(mu_);
  return base_;
}

void Client::SetBaseURL(std::string url) {
  base::MutexLock lock(mu_);
  base_ = std::move(url);
}

void Client::SetToken(std::string token) {
  base::MutexLock lock(mu_);
  auth_token_ = std::move(token);
}

Status Client::JsonRequest(const base::ContextPtr& ctx, const std::string& method, const std::string& path,
                           const std::string& body, Json* result) {
  const Snapshot s = TakeSnapshot();
  auto url = RequestURL(s.base, path);
  if (!url) return url.error();
  base::HttpRequest req{method, *url, {{"Content-Type", "application/json"}}, body};
  if (!s.token.empty()) req.headers.Add("Authorization", "Bearer " + s.token);

  auto resp = http_.Do(*ctx, req);
  if (!resp) return base::Wrapf(resp.error(), "cannot reach server at {}", s.base);

  if (resp->status < 400) {
    if (result == nullptr) return base::Ok();
    auto decoded = DecodeOne(resp->body);
    if (!decoded) return decoded.error();
    *result = std::move(*decoded);
    return base::Ok();
  }
  if (auto decoded = DecodeOne(resp->body); decoded && decoded->is_object()) {
    auto it = decoded->find("error");
    if (it != decoded->end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
      return StatusError(it->get<std::string>(), resp->status);
    }
  }
  return StatusError(fmt::format("{} {}: status {}", method, path, resp->status), resp->status);
}

Status Client::GetWith(const base::ContextPtr& ctx, const std::string& path, const base::HttpHeaders& extra,
                       bool always_authorize, Json* result) {
  const Snapshot s = TakeSnapshot();
  auto url = RequestURL(s.base, path);
  if (!url) return url.error();
  base::HttpRequest req{"GET", *url, {}, {}};
  if (always_authorize || !s.token.empty()) req.headers.Add("Authorization", "Bearer " + s.token);
  for (const auto& [name, value] : extra) req.headers.Add(name, value);

  auto resp = http_.Do(*ctx, req);
  if (!resp) return base::Wrapf(resp.error(), "GET {}", path);
  if (resp->status >= 400) return StatusError(fmt::format("GET {}: status {}", path, resp->status), resp->status);
  if (result == nullptr) return base::Ok();
  auto decoded = DecodeOne(resp->body);
  if (!decoded) return decoded.error();
  *result = std::move(*decoded);
  return base::Ok();
}

Status Client::Get(const base::ContextPtr& ctx, const std::string& path, Json* result) {
  return GetWith(ctx, path, {}, false, result);
}

Status Client::GetJSONWithHeader(const base::ContextPtr& ctx, const std::string& path, const std::string& header_name,
                                 const std::string& header_value, Json* result) {
  return GetWith(ctx, path, {{"Content-Type", "application/json"}, {header_name, header_value}}, true, result);
}

Status Client::Register(const base::ContextPtr& ctx, const std::string& email, const std::string& password,
                        const std::string& display_name) {
  Json body = {{"display_name", display_name}, {"email", email}, {"password", password}};
  Json out;
  if (auto st = JsonRequest(ctx, "POST", "/auth/register", base::EncodeJSON(body), &out); !st) return st;
  // The members are not read, but the answer has to be an object; an array or a null counts as a
  // failed registration.
  if (!out.is_object()) return Error(fmt::format("cannot decode register response from a JSON {}", out.type_name()));
  return base::Ok();
}

Result<LoginResponse> Client::Login(const base::ContextPtr& ctx, const std::string& email,
                                    const std::string& password) {
  LoginRequest req{email, password, fmt::format("{} ({})", HostName(), base::kOS)};
  // Insertion order is kept on the wire; the plain Json type would sort the keys and put
  // device_name first.
  OrderedJson body;
  body["email"] = req.email;
  body["password"] = req.password;
  body["device_name"] = req.device_name;
  Json out;
  if (auto st = JsonRequest(ctx, "POST", "/auth/login", base::EncodeJSON(body), &out); !st) return st.error();
  return DecodeLoginResponse(out);
}

Result<Tokens> Client::RefreshToken(const base::ContextPtr& ctx, const std::string& refresh_token) {
  Json body = {{"refresh_token", refresh_token}};
  Json out;
  if (auto st = JsonRequest(ctx, "POST", "/auth/refresh", base::EncodeJSON(body), &out); !st) return st.error();
  // A missing token is no error at this level: it leaves an empty string, and Agent::RefreshToken
  // turns an empty access token into a failure itself.
  std::optional<Error> err;
  Tokens t;
  Fields f(out, "refresh response", err);
  f.String("access_token", t.access);
  f.String("refresh_token", t.refresh);
  if (err) return *err;
  return t;
}

Status Client::Logout(const base::ContextPtr& ctx, const std::string& refresh_token) {
  Json body = {{"refresh_token", refresh_token}};
  return JsonRequest(ctx, "POST", "/auth/logout", base::EncodeJSON(body), nullptr);
}

Result<std::optional<std::string>> Client::DeviceChallenge(const base::ContextPtr& ctx) {
  Json out;
  if (auto st = JsonRequest(ctx, "POST", "/devices/challenge", "", &out); !st) {
    if (base::HttpStatusOf(st.error()) == 404) return std::optional<std::string>();
    return st.error();
  }
  std::optional<Error> err;
  std::string nonce;
  Fields f(out, "device challenge", err);
  f.String("nonce", nonce);
  if (err) return *err;
  if (nonce.empty()) return Error("cannot decode device challenge: no \"nonce\"");
  return std::optional<std::string>(std::move(nonce));
}

Result<Device> Client::RegisterDevice(const base::ContextPtr& ctx, const std::string& syncthing_device_id,
                                      const std::optional<DeviceProof>& proof) {
  RegisterDeviceRequest req{HostName(), OsUsername(), base::kOS, syncthing_device_id, base::kVersion, proof};
  OrderedJson body;
  body["name"] = req.name;
  body["username"] = req.username;
  body["platform"] = req.platform;
  body["syncthing_device_id"] = req.syncthing_device_id;
  body["agent_version"] = req.agent_version;
  if (req.proof) {
    body["certificate"] = req.proof->certificate;
    body["nonce"] = req.proof->nonce;
    body["signature"] = req.proof->signature;
  }
  Json out;
  if (auto st = JsonRequest(ctx, "POST", "/devices", base::EncodeJSON(body), &out); !st) return st.error();
  Device d;
  if (auto err = DecodeDevice(out, d)) return *err;
  return d;
}

Result<std::vector<Device>> Client::ListDevices(const base::ContextPtr& ctx) {
  Json out;
  if (auto st = Get(ctx, "/devices", &out); !st) return st.error();
  return DecodeList<Device>(out, "devices", "device list", DecodeDevice);
}

Status Client::Heartbeat(const base::ContextPtr& ctx, const std::string& server_device_id) {
  // The id goes into the path unescaped. HeartbeatLoop skips the call while the id is empty, which
  // would give "/heartbeat/".
  return JsonRequest(ctx, "PUT", fmt::format("/heartbeat/{}", server_device_id), "", nullptr);
}

Result<std::vector<Contact>> Client::ListContacts(const base::ContextPtr& ctx) {
  Json out;
  if (auto st = Get(ctx, "/contacts", &out); !st) return st.error();
  return DecodeList<Contact>(out, "contacts", "contact list", DecodeContact);
}

Result<std::vector<std::string>> Client::OnlineContacts(const base::ContextPtr& ctx) {
  Json out;
  if (auto st = Get(ctx, "/contacts/online", &out); !st) return st.error();
  return DecodeList<std::string>(out, "online", "online contacts", [](const Json& item, std::string& id) {
    std::optional<Error> err;
    if (item.is_string()) {
      id = item.get<std::string>();
    } else if (!item.is_null()) {
      err =
          Error(fmt::format("cannot decode online contacts: an element is a JSON {}, not a string", item.type_name()));
    }
    return err;
  });
}

Result<std::vector<Folder>> Client::ListFolders(const base::ContextPtr& ctx) {
  Json out;
  if (auto st = Get(ctx, "/folders", &out); !st) return st.error();
  return LenientList<Folder>(out, "folders", DecodeFolder);
}

Result<Folder> Client::GetFolder(const base::ContextPtr& ctx, const std::string& folder_id) {
  Json out;
  if (auto st = Get(ctx, "/folders/" + Segment(folder_id), &out); !st) return st.error();
  if (!out.is_object()) return Error(fmt::format("cannot decode folder from a JSON {}", out.type_name()));
  return DecodeFolder(out);
}

Result<std::vector<FolderInvite>> Client::ListFolderInvites(const base::ContextPtr& ctx) {
  Json out;
  if (auto st = Get(ctx, "/folder-invites", &out); !st) return st.error();
  return LenientList<FolderInvite>(out, "invites", DecodeInvite);
}

Result<std::vector<NasShare>> Client::ListNas(const base::ContextPtr& ctx) {
  Json out;
  if (auto st = Get(ctx, "/nas", &out); !st) return st.error();
  return LenientList<NasShare>(out, "nas", DecodeNas);
}

Result<std::string> Client::NasPassword(const base::ContextPtr& ctx, const std::string& nas_id) {
  Json out;
  if (auto st = Get(ctx, "/nas/" + Segment(nas_id), &out); !st) return st.error();
  return out.is_object() ? base::StringOr(out, "smb_password") : std::string();
}

Result<std::vector<std::string>> Client::PendingCommands(const base::ContextPtr& ctx,
                                                         const std::string& engine_device_id) {
  Json out;
  if (auto st = GetJSONWithHeader(ctx, "/devices/commands", "X-Agent-Device-Id", engine_device_id, &out); !st) {
    return st.error();
  }
  std::vector<std::string> commands;
  auto list = out.is_object() ? out.find("commands") : out.end();
  if (list == out.end() || !list->is_array()) return commands;
  for (const auto& command : *list) {
    if (command.is_string()) commands.push_back(command.get<std::string>());
  }
  return commands;
}

Result<Json> Client::PageCall(const base::ContextPtr& ctx, const std::string& method, const std::string& path,
                              const Document* body) {
  const Snapshot s = TakeSnapshot();
  if (s.base.empty()) return Error("server URL not configured");
  base::HttpRequest req;
  req.method = method;
  req.url = s.base + path;
  if (body != nullptr) {
    req.body = body->json;
    req.headers.Add("Content-Type", "application/json");
  }
  if (!s.token.empty()) {
    req.headers.Add("Authorization", "Bearer " + s.token);
  } else {
    // The dashboard's words since before the agent made these calls; users' logs are searched for them.
    TLOG("[ui] serverRequest {} {}: NO AUTH TOKEN — user may need to log in again", method, path);
  }
  const base::HttpClient& http = base::IsLoopbackURL(req.url) ? page_direct_ : page_http_;
  auto resp = http.Do(*ctx, req);
  if (!resp.ok()) return resp.error();
  if (resp->status == 204) return Json::object();

  Json obj;
  if (auto v = DecodeOne(resp->body); v.ok() && v->is_object()) obj = std::move(*v);
  if (resp->status < 400) return obj;
  if (auto it = obj.find("error"); obj.is_object() && it != obj.end() && it->is_string()) {
    return StatusError(it->get<std::string>(), resp->status);
  }
  return StatusError(fmt::format("HTTP {}", resp->status), resp->status);
}

namespace {

Answer AnswerOf(const Json& object) {
  Answer a;
  if (object.is_object()) a.object = Document{base::EncodeJSON(object)};
  return a;
}

}  // namespace

Result<Answer> Client::PageAnswer(const base::ContextPtr& ctx, const std::string& method, const std::string& path,
                                  const Document* body) {
  auto answer = PageCall(ctx, method, path, body);
  if (!answer.ok()) return answer.error();
  return AnswerOf(*answer);
}

Result<Answer> Client::ShowMe(const base::ContextPtr& ctx) { return PageAnswer(ctx, "GET", "/me", nullptr); }

Result<Answer> Client::ShowFolders(const base::ContextPtr& ctx) { return PageAnswer(ctx, "GET", "/folders", nullptr); }

Result<Answer> Client::ShowFolder(const base::ContextPtr& ctx, const std::string& folder_id) {
  return PageAnswer(ctx, "GET", "/folders/" + Segment(folder_id), nullptr);
}

Result<CreatedFolder> Client::CreateFolder(const base::ContextPtr& ctx, const Document& body) {
  auto answer = PageCall(ctx, "POST", "/folders", &body);
  if (!answer.ok()) return answer.error();
  CreatedFolder created{AnswerOf(*answer), {}};
  if (answer->is_object()) created.folder = DecodeFolder(*answer);
  return created;
}

Result<Answer> Client::UpdateFolder(const base::ContextPtr& ctx, const std::string& folder_id, const Document& body) {
  return PageAnswer(ctx, "PATCH", "/folders/" + Segment(folder_id), &body);
}

Result<Answer> Client::DeleteFolder(const base::ContextPtr& ctx, const std::string& folder_id) {
  return PageAnswer(ctx, "DELETE", "/folders/" + Segment(folder_id), nullptr);
}

Result<Answer> Client::SetFolderPath(const base::ContextPtr& ctx, const std::string& folder_id,
                                     const std::string& device_id, const std::string& local_path) {
  Document body{base::EncodeJSON(Json{{"local_path", local_path}})};
  return PageAnswer(ctx, "PUT", "/folder-paths/" + Segment(folder_id) + "/" + Segment(device_id), &body);
}

Result<Answer> Client::RemoveFolderPath(const base::ContextPtr& ctx, const std::string& folder_id,
                                        const std::string& device_id) {
  return PageAnswer(ctx, "DELETE", "/folder-paths/" + Segment(folder_id) + "/" + Segment(device_id), nullptr);
}

Result<Answer> Client::ShowFolderShares(const base::ContextPtr& ctx, const std::string& folder_id) {
  return PageAnswer(ctx, "GET", "/folder-shares/" + Segment(folder_id), nullptr);
}

Result<Answer> Client::ShareFolder(const base::ContextPtr& ctx, const std::string& folder_id, const Document& body) {
  return PageAnswer(ctx, "POST", "/folder-shares/" + Segment(folder_id), &body);
}

Result<Answer> Client::RevokeShare(const base::ContextPtr& ctx, const std::string& folder_id,
                                   const std::string& share_id) {
  return PageAnswer(ctx, "DELETE", "/folder-shares/" + Segment(folder_id) + "/" + Segment(share_id), nullptr);
}

Result<Answer> Client::ShowFolderInvites(const base::ContextPtr& ctx) {
  return PageAnswer(ctx, "GET", "/folder-invites", nullptr);
}

Result<AnsweredInvite> Client::AnswerFolderInvite(const base::ContextPtr& ctx, const std::string& share_id,
                                                  bool accept) {
  auto answer =
      PageCall(ctx, "POST", "/folder-invites/" + Segment(share_id) + (accept ? "/accept" : "/reject"), nullptr);
  if (!answer.ok()) return answer.error();
  AnsweredInvite out{AnswerOf(*answer), {}};
  if (answer->is_object()) {
    if (auto it = answer->find("folder_id"); it != answer->end() && it->is_string())
      out.folder_id = it->get<std::string>();
  }
  return out;
}

Result<Answer> Client::SendDeviceCommand(const base::ContextPtr& ctx, const std::string& device_id,
                                         const Document& body) {
  return PageAnswer(ctx, "POST", "/devices/" + Segment(device_id) + "/command", &body);
}

Result<Answer> Client::ShowNas(const base::ContextPtr& ctx) { return PageAnswer(ctx, "GET", "/nas", nullptr); }

Result<Answer> Client::AddNas(const base::ContextPtr& ctx, const Document& body) {
  return PageAnswer(ctx, "POST", "/nas", &body);
}

Result<Answer> Client::ChangeNas(const base::ContextPtr& ctx, const std::string& nas_id, const Document& body) {
  return PageAnswer(ctx, "PATCH", "/nas/" + Segment(nas_id), &body);
}

Result<Answer> Client::RemoveNas(const base::ContextPtr& ctx, const std::string& nas_id) {
  return PageAnswer(ctx, "DELETE", "/nas/" + Segment(nas_id), nullptr);
}

Status Client::AddContact(const base::ContextPtr& ctx, const std::string& email) {
  Json body = {{"email", email}};
  return JsonRequest(ctx, "POST", "/contacts", base::EncodeJSON(body), nullptr);
}

std::string OsUsername() {
  for (const char* name : {"USERNAME", "USER", "LOGNAME"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return value;
  }
  return "";
}

}  // namespace tavrin::api
