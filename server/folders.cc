// The folder routes, who may see a folder, and a folder as each member sees it.
#include "server/folders.h"

#include <fmt/format.h>

#include "server/sync_hints.h"

namespace tavrin::server {
namespace {

constexpr size_t kMaxLabel = 255;
constexpr size_t kMaxPath = 4096;

std::optional<std::string> ReadLabel(const base::Json& body, Response* err) {
  auto label = RequiredString(body, "label", err);
  if (!label) return std::nullopt;
  if (auto e = TooLong("label", *label, kMaxLabel)) {
    *err = *e;
    return std::nullopt;
  }
  return label;
}

Response CreateFolder(const Services& s, const Request& req, const Caller& c) {
  auto [body, bad] = ParseObject(req);
  if (bad) return *bad;
  Response err;
  auto label = ReadLabel(body, &err);
  if (!label) return err;
  std::string id = MustNewId();
  int64_t now = ToMillis(s.now());
  return s.store->With([&](Db& db) {
    Tx tx(db);
    std::string engine_id;
    // Collisions are all but impossible; retrying keeps the ID unique without asking the client.
    for (int attempt = 0; attempt < 5 && engine_id.empty(); attempt++) {
      auto candidate = NewFolderId();
      if (!candidate) throw DbError(candidate.error().message());
      if (!db.Sql("SELECT 1 FROM folders WHERE syncthing_id = ?", *candidate).Next()) engine_id = *candidate;
    }
    if (engine_id.empty()) throw DbError("no free folder ID");
    db.Sql("INSERT INTO folders (id, owner_id, label, syncthing_id, created_at) VALUES (?, ?, ?, ?, ?)", id, c.user_id,
           *label, engine_id, now)
        .Run();
    base::OrderedJson out = FolderJson(db, id, c, FolderAccess{true, true, "owner"});
    tx.Commit();
    Changed(s, {c.user_id}, kHintFolders);
    return JsonResponse(201, out);
  });
}

Response ListFolders(const Services& s, const Caller& c) {
  return s.store->With([&](Db& db) {
    std::vector<std::pair<std::string, FolderAccess>> ids;
    {
      Query q = db.Sql(
          "SELECT f.id, f.owner_id = ?1, s.permission FROM folders f "
          "LEFT JOIN folder_shares s ON s.folder_id = f.id AND s.user_id = ?1 AND s.status = 'accepted' "
          "WHERE f.owner_id = ?1 OR s.id IS NOT NULL ORDER BY f.created_at, f.rowid",
          c.user_id);
      while (q.Next()) {
        bool owner = q.Int(1) != 0;
        ids.emplace_back(q.Text(0), FolderAccess{true, owner, owner ? "owner" : q.Text(2)});
      }
    }
    base::OrderedJson list = base::OrderedJson::array();
    for (const auto& [id, access] : ids) list.push_back(FolderJson(db, id, c, access));
    base::OrderedJson out;
    out["folders"] = std::move(list);
    return JsonResponse(200, out);
  });
}

Response GetFolder(const Services& s, const Caller& c, const std::string& id) {
  return s.store->With([&](Db& db) {
    FolderAccess access = AccessOf(db, id, c.user_id);
    if (!access.found) return ErrorResponse(404, "folder not found");
    return JsonResponse(200, FolderJson(db, id, c, access));
  });
}

Response PatchFolder(const Services& s, const Request& req, const Caller& c, const std::string& id) {
  auto [body, bad] = ParseObject(req);
  if (bad) return *bad;
  Response err;
  auto label = ReadLabel(body, &err);
  if (!label) return err;
  return s.store->With([&](Db& db) {
    Tx tx(db);
    FolderAccess access = AccessOf(db, id, c.user_id);
    if (!access.found) return ErrorResponse(404, "folder not found");
    if (!access.owner) return ErrorResponse(403, "only the folder's owner can rename it");
    db.Sql("UPDATE folders SET label = ? WHERE id = ?", *label, id).Run();
    base::OrderedJson out = FolderJson(db, id, c, access);
    tx.Commit();
    Changed(s, FolderMembers(db, id), kHintFolders | kHintInvites);
    return JsonResponse(200, out);
  });
}

// The owner deletes the folder for everyone; anyone else it is shared with leaves it.
Response DeleteFolder(const Services& s, const Caller& c, const std::string& id) {
  return s.store->With([&](Db& db) {
    Tx tx(db);
    FolderAccess access = AccessOf(db, id, c.user_id);
    if (!access.found) return ErrorResponse(404, "folder not found");
    std::vector<std::string> members = FolderMembers(db, id);
    if (access.owner) {
      db.Sql("DELETE FROM folders WHERE id = ?", id).Run();
    } else {
      db.Sql("DELETE FROM folder_shares WHERE folder_id = ? AND user_id = ?", id, c.user_id).Run();
      db.Sql("DELETE FROM folder_paths WHERE folder_id = ? AND device_id IN (SELECT id FROM devices WHERE user_id = ?)",
             id, c.user_id)
          .Run();
    }
    tx.Commit();
    Changed(s, members, kHintFolders | kHintInvites);
    return NoContent();
  });
}

Response PutPath(const Services& s, const Request& req, const Caller& c, const std::string& folder_id,
                 const std::string& device_id) {
  auto [body, bad] = ParseObject(req);
  if (bad) return *bad;
  Response err;
  // An empty path is kept as given: the agent then leaves the folder alone on that computer.
  auto path = RequiredString(body, "local_path", &err, true);
  if (!path) return err;
  if (auto e = TooLong("local_path", *path, kMaxPath)) return *e;
  int64_t now = ToMillis(s.now());
  return s.store->With([&](Db& db) {
    Tx tx(db);
    if (!AccessOf(db, folder_id, c.user_id).found) return ErrorResponse(404, "folder not found");
    if (!db.Sql("SELECT 1 FROM devices WHERE id = ? AND user_id = ?", device_id, c.user_id).Next()) {
      return ErrorResponse(404, "device not found");
    }
    db.Sql(
          "INSERT INTO folder_paths (folder_id, device_id, local_path, updated_at) VALUES (?, ?, ?, ?) "
          "ON CONFLICT (folder_id, device_id) DO UPDATE SET local_path = excluded.local_path, "
          "updated_at = excluded.updated_at",
          folder_id, device_id, *path, now)
        .Run();
    tx.Commit();
    Changed(s, FolderMembers(db, folder_id), kHintFolders);
    base::OrderedJson out;
    out["folder_id"] = folder_id;
    out["device_id"] = device_id;
    out["local_path"] = *path;
    out["updated_at"] = FormatMillis(now);
    return JsonResponse(200, out);
  });
}

Response DeletePath(const Services& s, const Caller& c, const std::string& folder_id, const std::string& device_id) {
  return s.store->With([&](Db& db) {
    Tx tx(db);
    if (!AccessOf(db, folder_id, c.user_id).found) return ErrorResponse(404, "folder not found");
    db.Sql(
          "DELETE FROM folder_paths WHERE folder_id = ? AND device_id = ? AND device_id IN "
          "(SELECT id FROM devices WHERE user_id = ?)",
          folder_id, device_id, c.user_id)
        .Run();
    if (db.Changes() == 0) return ErrorResponse(404, "the folder has no path on that device");
    tx.Commit();
    Changed(s, FolderMembers(db, folder_id), kHintFolders);
    return NoContent();
  });
}

}  // namespace

base::OrderedJson ShareJson(const Query& q) {
  base::OrderedJson s;
  s["id"] = q.Text(0);
  s["folder_id"] = q.Text(1);
  s["shared_with_id"] = q.Text(2);
  s["shared_with_name"] = q.Text(3);
  s["shared_with_email"] = q.Text(4);
  s["permission"] = q.Text(5);
  s["status"] = q.Text(6);
  s["created_at"] = FormatMillis(q.Int(7));
  return s;
}

FolderAccess AccessOf(Db& db, const std::string& folder_id, const std::string& user_id) {
  Query q = db.Sql(
      "SELECT f.owner_id = ?2, s.permission FROM folders f "
      "LEFT JOIN folder_shares s ON s.folder_id = f.id AND s.user_id = ?2 AND s.status = 'accepted' "
      "WHERE f.id = ?1",
      folder_id, user_id);
  if (!q.Next()) return {};
  if (q.Int(0) != 0) return {true, true, "owner"};
  if (q.IsNull(1)) return {};
  return {true, false, q.Text(1)};
}

base::OrderedJson FolderJson(Db& db, const std::string& folder_id, const Caller& viewer, const FolderAccess& access) {
  base::OrderedJson f;
  {
    Query q = db.Sql(
        "SELECT f.id, f.label, f.syncthing_id, f.owner_id, u.display_name, u.email, f.created_at "
        "FROM folders f JOIN users u ON u.id = f.owner_id WHERE f.id = ?",
        folder_id);
    if (!q.Next()) throw DbError("folder vanished: " + folder_id);
    f["id"] = q.Text(0);
    f["label"] = q.Text(1);
    f["syncthing_id"] = q.Text(2);
    f["owner_id"] = q.Text(3);
    f["owner_name"] = q.Text(4);
    f["owner_email"] = q.Text(5);
    f["permission"] = access.permission;
    f["created_at"] = FormatMillis(q.Int(6));
  }
  // The viewer's own computers with their paths, then the other members' computers that hold the
  // folder, so that the engines can meet; the members' paths are theirs and never shown.
  base::OrderedJson paths = base::OrderedJson::array();
  {
    Query q = db.Sql(
        "SELECT p.device_id, d.user_id = ?2, p.local_path, p.updated_at, d.syncthing_device_id, u.display_name, "
        "d.name, d.user_id, CASE WHEN d.user_id = f.owner_id THEN 'owner' ELSE COALESCE((SELECT s.permission FROM "
        "folder_shares s WHERE s.folder_id = p.folder_id AND s.user_id = d.user_id AND s.status = 'accepted'), '') END "
        "FROM folder_paths p JOIN devices d ON d.id = p.device_id JOIN users u ON u.id = d.user_id "
        "JOIN folders f ON f.id = p.folder_id WHERE p.folder_id = ?1 AND (d.user_id = ?2 OR (p.local_path <> '' AND "
        "(d.user_id = f.owner_id OR EXISTS (SELECT 1 FROM folder_shares s WHERE s.folder_id = p.folder_id "
        "AND s.user_id = d.user_id AND s.status = 'accepted')))) ORDER BY d.user_id <> ?2, d.created_at, d.rowid",
        folder_id, viewer.user_id);
    while (q.Next()) {
      base::OrderedJson p;
      p["device_id"] = q.Text(0);
      if (q.Int(1) != 0) {
        p["local_path"] = q.Text(2);
        p["updated_at"] = FormatMillis(q.Int(3));
        p["syncthing_device_id"] = q.Text(4);
      } else {
        p["syncthing_device_id"] = q.Text(4);
        p["name"] = q.Text(5) + " (" + q.Text(6) + ")";
        p["user_id"] = q.Text(7);  // the page matches a share to its member's computers by it
        p["user_name"] = q.Text(5);
      }
      // What the computer's user may do with the folder: the members' agents undo what a read-only
      // member's computer changes, since the engine lets any computer on a folder send changes.
      p["permission"] = q.Text(8);
      paths.push_back(std::move(p));
    }
  }
  f["device_paths"] = std::move(paths);
  if (access.owner) {
    base::OrderedJson shares = base::OrderedJson::array();
    Query q = db.Sql(
        "SELECT s.id, s.folder_id, s.user_id, u.display_name, u.email, s.permission, s.status, s.created_at "
        "FROM folder_shares s JOIN users u ON u.id = s.user_id WHERE s.folder_id = ? ORDER BY s.created_at, s.rowid",
        folder_id);
    while (q.Next()) shares.push_back(ShareJson(q));
    f["shares"] = std::move(shares);
  }
  return f;
}

void AddFolderRoutes(Router& router, const Services& s) {
  router.Add("POST", "/folders",
             Authed(s, [s](const Request& r, const Caller& c, const Params&) { return CreateFolder(s, r, c); }));
  router.Add("GET", "/folders",
             Authed(s, [s](const Request&, const Caller& c, const Params&) { return ListFolders(s, c); }));
  router.Add("GET", "/folders/{id}",
             Authed(s, [s](const Request&, const Caller& c, const Params& p) { return GetFolder(s, c, p[0]); }));
  router.Add("PATCH", "/folders/{id}",
             Authed(s, [s](const Request& r, const Caller& c, const Params& p) { return PatchFolder(s, r, c, p[0]); }));
  router.Add("DELETE", "/folders/{id}",
             Authed(s, [s](const Request&, const Caller& c, const Params& p) { return DeleteFolder(s, c, p[0]); }));
  router.Add(
      "PUT", "/folder-paths/{folder}/{device}",
      Authed(s, [s](const Request& r, const Caller& c, const Params& p) { return PutPath(s, r, c, p[0], p[1]); }));
  router.Add("DELETE", "/folder-paths/{folder}/{device}",
             Authed(s, [s](const Request&, const Caller& c, const Params& p) { return DeletePath(s, c, p[0], p[1]); }));
}

}  // namespace tavrin::server
