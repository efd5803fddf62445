// The network-share routes: checked host and share names, default mount points, sealed passwords.
#include "server/nas.h"

#include <fmt/format.h>

namespace tavrin::server {
namespace {

struct NasFields {
  std::string name, host, share, mount_point, smb_username, smb_password;
};

bool HasControlChar(const std::string& s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return true;
  }
  return false;
}

// The host and share end up in an smb:// address on the user's computer: keep them to what such an
// address can hold without escaping tricks.
std::optional<std::string> CheckFields(const NasFields& f) {
  if (f.host.empty()) return "\"host\" must not be empty";
  for (char c : f.host) {
    bool ok = std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_' || c == ':' || c == '[' ||
              c == ']';
    if (!ok) return "\"host\" must be a host name or IP address";
  }
  if (f.share.empty()) return "\"share\" must not be empty";
  if (f.share.find_first_of("/\\") != std::string::npos || HasControlChar(f.share)) {
    return "\"share\" must be a share name without slashes";
  }
  if (HasControlChar(f.name) || HasControlChar(f.smb_username)) return "names must not hold control characters";
  if (!f.mount_point.empty() &&
      (HasControlChar(f.mount_point) || !(f.mount_point[0] == '/' || f.mount_point.rfind("~/", 0) == 0))) {
    return "\"mount_point\" must be an absolute path or start with ~/";
  }
  const std::pair<const char*, size_t> limits[] = {{"name", 200},         {"host", 253},
                                                   {"share", 255},        {"mount_point", 1024},
                                                   {"smb_username", 256}, {"smb_password", 1024}};
  const std::string* values[] = {&f.name, &f.host, &f.share, &f.mount_point, &f.smb_username, &f.smb_password};
  for (size_t i = 0; i < 6; i++) {
    if (values[i]->size() > limits[i].second) return fmt::format("\"{}\" is too long", limits[i].first);
  }
  return std::nullopt;
}

// Where the agent mounts a share that names no mount point.
std::string DefaultMountPoint(const std::string& name) {
  std::string safe = name;
  for (char& c : safe) {
    if (c == ' ' || c == '/' || c == ':' || c == '\\') c = '_';
  }
  return "~/Tavrin/NAS/" + safe;
}

// Reads the members present in body into f; absent ones stay as they are.
bool ReadFields(const base::Json& body, NasFields& f, Response* err) {
  std::pair<const char*, std::string*> members[] = {{"name", &f.name},
                                                    {"host", &f.host},
                                                    {"share", &f.share},
                                                    {"mount_point", &f.mount_point},
                                                    {"smb_username", &f.smb_username},
                                                    {"smb_password", &f.smb_password}};
  for (auto& [key, dest] : members) {
    auto v = OptionalString(body, key, err, *dest);
    if (!v) return false;
    *dest = *v;
  }
  return true;
}

constexpr const char* kNasColumns = "id, name, host, share, mount_point, smb_username, created_at, smb_password";

base::OrderedJson NasJson(const Query& q) {
  base::OrderedJson n;
  n["id"] = q.Text(0);
  n["name"] = q.Text(1);
  n["host"] = q.Text(2);
  n["share"] = q.Text(3);
  n["mount_point"] = q.Text(4);
  n["smb_username"] = q.Text(5);
  n["created_at"] = FormatMillis(q.Int(6));
  return n;
}

std::string Seal(const Services& s, const std::string& password) {
  auto sealed = s.secrets->Seal(password);
  if (!sealed) throw DbError(sealed.error().message());
  return *sealed;
}

Response ListNas(const Services& s, const Caller& c) {
  return s.store->With([&](Db& db) {
    base::OrderedJson list = base::OrderedJson::array();
    Query q =
        db.Sql(fmt::format("SELECT {} FROM nas WHERE user_id = ? ORDER BY created_at, rowid", kNasColumns), c.user_id);
    while (q.Next()) list.push_back(NasJson(q));
    base::OrderedJson out;
    out["nas"] = std::move(list);
    return JsonResponse(200, out);
  });
}

Response GetNas(const Services& s, const Caller& c, const std::string& id) {
  return s.store->With([&](Db& db) {
    Query q = db.Sql(fmt::format("SELECT {} FROM nas WHERE id = ? AND user_id = ?", kNasColumns), id, c.user_id);
    if (!q.Next()) return ErrorResponse(404, "network share not found");
    auto password = s.secrets->Unseal(q.Text(7));
    if (!password) throw DbError(password.error().message());
    base::OrderedJson out = NasJson(q);
    out["smb_password"] = *password;
    return JsonResponse(200, out);
  });
}

Response CreateNas(const Services& s, const Request& req, const Caller& c) {
  auto [body, bad] = ParseObject(req);
  if (bad) return *bad;
  Response err;
  NasFields f;
  if (!ReadFields(body, f, &err)) return err;
  if (f.name.empty()) f.name = f.host;
  if (f.mount_point.empty()) f.mount_point = DefaultMountPoint(f.name);
  if (auto problem = CheckFields(f)) return ErrorResponse(400, *problem);
  std::string sealed = Seal(s, f.smb_password);
  std::string id = MustNewId();
  int64_t now = ToMillis(s.now());
  return s.store->With([&](Db& db) {
    Tx tx(db);
    db.Sql(
          "INSERT INTO nas (id, user_id, name, host, share, mount_point, smb_username, smb_password, created_at) "
          "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
          id, c.user_id, f.name, f.host, f.share, f.mount_point, f.smb_username, Blob{sealed}, now)
        .Run();
    base::OrderedJson out;
    {
      Query q = db.Sql(fmt::format("SELECT {} FROM nas WHERE id = ?", kNasColumns), id);
      q.Next();
      out = NasJson(q);
    }
    tx.Commit();
    return JsonResponse(201, out);
  });
}

Response PatchNas(const Services& s, const Request& req, const Caller& c, const std::string& id) {
  // Not a structured binding: the lambda below uses the body, and clang 14 cannot capture one.
  BodyResult parsed = ParseObject(req);
  if (parsed.second) return *parsed.second;
  const base::Json& body = parsed.first;
  return s.store->With([&](Db& db) {
    Tx tx(db);
    NasFields f;
    std::string sealed;
    {
      Query q = db.Sql(fmt::format("SELECT {} FROM nas WHERE id = ? AND user_id = ?", kNasColumns), id, c.user_id);
      if (!q.Next()) return ErrorResponse(404, "network share not found");
      f = {q.Text(1), q.Text(2), q.Text(3), q.Text(4), q.Text(5), ""};
      sealed = q.Text(7);
    }
    Response err;
    if (!ReadFields(body, f, &err)) return err;
    if (f.name.empty()) f.name = f.host;
    if (auto problem = CheckFields(f)) return ErrorResponse(400, *problem);
    if (body.contains("smb_password")) sealed = Seal(s, f.smb_password);
    db.Sql(
          "UPDATE nas SET name = ?, host = ?, share = ?, mount_point = ?, smb_username = ?, smb_password = ? "
          "WHERE id = ?",
          f.name, f.host, f.share, f.mount_point.empty() ? DefaultMountPoint(f.name) : f.mount_point, f.smb_username,
          Blob{sealed}, id)
        .Run();
    base::OrderedJson out;
    {
      Query q = db.Sql(fmt::format("SELECT {} FROM nas WHERE id = ?", kNasColumns), id);
      q.Next();
      out = NasJson(q);
    }
    tx.Commit();
    return JsonResponse(200, out);
  });
}

Response DeleteNas(const Services& s, const Caller& c, const std::string& id) {
  return s.store->With([&](Db& db) {
    db.Sql("DELETE FROM nas WHERE id = ? AND user_id = ?", id, c.user_id).Run();
    if (db.Changes() == 0) return ErrorResponse(404, "network share not found");
    return NoContent();
  });
}

}  // namespace

void AddNasRoutes(Router& router, const Services& s) {
  router.Add("GET", "/nas", Authed(s, [s](const Request&, const Caller& c, const Params&) { return ListNas(s, c); }));
  router.Add("POST", "/nas",
             Authed(s, [s](const Request& r, const Caller& c, const Params&) { return CreateNas(s, r, c); }));
  router.Add("GET", "/nas/{id}",
             Authed(s, [s](const Request&, const Caller& c, const Params& p) { return GetNas(s, c, p[0]); }));
  router.Add("PATCH", "/nas/{id}",
             Authed(s, [s](const Request& r, const Caller& c, const Params& p) { return PatchNas(s, r, c, p[0]); }));
  router.Add("DELETE", "/nas/{id}",
             Authed(s, [s](const Request&, const Caller& c, const Params& p) { return DeleteNas(s, c, p[0]); }));
}

}  // namespace tavrin::server
