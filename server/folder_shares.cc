// Sharing a folder: the owner invites by e-mail, the invitee accepts or rejects, either may end it.
#include "server/folders.h"

#include <fmt/format.h>

#include "server/sync_hints.h"

namespace tavrin::server {

namespace {

constexpr const char* kShareSelect =
    "SELECT s.id, s.folder_id, s.user_id, u.display_name, u.email, s.permission, s.status, s.created_at "
    "FROM folder_shares s JOIN users u ON u.id = s.user_id ";

Response ListShares(const Services& s, const Caller& c, const std::string& folder_id) {
  return s.store->With([&](Db& db) {
    FolderAccess access = AccessOf(db, folder_id, c.user_id);
    if (!access.found) return ErrorResponse(404, "folder not found");
    if (!access.owner) return ErrorResponse(403, "only the folder's owner can see its shares");
    base::OrderedJson list = base::OrderedJson::array();
    Query q = db.Sql(std::string(kShareSelect) + "WHERE s.folder_id = ? ORDER BY s.created_at, s.rowid", folder_id);
    while (q.Next()) list.push_back(ShareJson(q));
    base::OrderedJson out;
    out["shares"] = std::move(list);
    return JsonResponse(200, out);
  });
}

Response CreateShare(const Services& s, const Request& req, const Caller& c, const std::string& folder_id) {
  auto [body, bad] = ParseObject(req);
  if (bad) return *bad;
  Response err;
  auto email_text = RequiredString(body, "email", &err);
  if (!email_text) return err;
  auto permission = OptionalString(body, "permission", &err, "readwrite");
  if (!permission) return err;
  if (*permission != "readwrite" && *permission != "readonly") {
    return ErrorResponse(400, "\"permission\" must be \"readwrite\" or \"readonly\"");
  }
  std::string email = NormalizeEmail(*email_text);
  if (email.empty()) return ErrorResponse(400, "not a valid e-mail address");
  int64_t now = ToMillis(s.now());
  return s.store->With([&](Db& db) {
    Tx tx(db);
    FolderAccess access = AccessOf(db, folder_id, c.user_id);
    if (!access.found) return ErrorResponse(404, "folder not found");
    if (!access.owner) return ErrorResponse(403, "only the folder's owner can share it");
    std::string invitee;
    {
      Query q = db.Sql("SELECT id FROM users WHERE email = ?", email);
      if (!q.Next()) return ErrorResponse(404, fmt::format("no account uses the e-mail address {}", email));
      invitee = q.Text(0);
    }
    if (invitee == c.user_id) return ErrorResponse(400, "you cannot share a folder with yourself");
    std::string share_id;
    int status = 201;
    {
      Query q = db.Sql("SELECT id, status FROM folder_shares WHERE folder_id = ? AND user_id = ?", folder_id, invitee);
      if (q.Next()) {
        if (q.Text(1) != "rejected")
          return ErrorResponse(409, fmt::format("the folder is already shared with {}", email));
        share_id = q.Text(0);
      }
    }
    if (share_id.empty()) {
      share_id = MustNewId();
      db.Sql(
            "INSERT INTO folder_shares (id, folder_id, user_id, permission, status, created_at) "
            "VALUES (?, ?, ?, ?, 'pending', ?)",
            share_id, folder_id, invitee, *permission, now)
          .Run();
    } else {
      // Asked again after a refusal: a fresh invitation.
      status = 200;
      db.Sql("UPDATE folder_shares SET permission = ?, status = 'pending', created_at = ? WHERE id = ?", *permission,
             now, share_id)
          .Run();
    }
    base::OrderedJson out;
    {
      Query q = db.Sql(std::string(kShareSelect) + "WHERE s.id = ?", share_id);
      q.Next();
      out = ShareJson(q);
    }
    tx.Commit();
    Changed(s, FolderMembers(db, folder_id), kHintFolders | kHintInvites);
    return JsonResponse(status, out);
  });
}

// The owner revokes a share; the invitee may drop it too.
Response DeleteShare(const Services& s, const Caller& c, const std::string& folder_id, const std::string& share_id) {
  return s.store->With([&](Db& db) {
    Tx tx(db);
    std::string owner, invitee;
    {
      Query q = db.Sql(
          "SELECT f.owner_id, s.user_id FROM folder_shares s JOIN folders f ON f.id = s.folder_id "
          "WHERE s.id = ? AND s.folder_id = ?",
          share_id, folder_id);
      if (!q.Next()) return ErrorResponse(404, "share not found");
      owner = q.Text(0);
      invitee = q.Text(1);
    }
    if (c.user_id != owner && c.user_id != invitee) return ErrorResponse(404, "share not found");
    std::vector<std::string> members = FolderMembers(db, folder_id);
    db.Sql("DELETE FROM folder_shares WHERE id = ?", share_id).Run();
    db.Sql("DELETE FROM folder_paths WHERE folder_id = ? AND device_id IN (SELECT id FROM devices WHERE user_id = ?)",
           folder_id, invitee)
        .Run();
    tx.Commit();
    Changed(s, members, kHintFolders | kHintInvites);
    return NoContent();
  });
}

Response ListInvites(const Services& s, const Caller& c) {
  return s.store->With([&](Db& db) {
    base::OrderedJson list = base::OrderedJson::array();
    Query q = db.Sql(
        "SELECT s.id, s.folder_id, f.label, f.owner_id, u.display_name, u.email, s.permission, s.status, s.created_at "
        "FROM folder_shares s JOIN folders f ON f.id = s.folder_id JOIN users u ON u.id = f.owner_id "
        "WHERE s.user_id = ? ORDER BY s.created_at, s.rowid",
        c.user_id);
    while (q.Next()) {
      base::OrderedJson i;
      i["share_id"] = q.Text(0);
      i["folder_id"] = q.Text(1);
      i["folder_label"] = q.Text(2);
      i["owner_id"] = q.Text(3);
      i["owner_name"] = q.Text(4);
      i["owner_email"] = q.Text(5);
      i["permission"] = q.Text(6);
      i["status"] = q.Text(7);
      i["created_at"] = FormatMillis(q.Int(8));
      list.push_back(std::move(i));
    }
    base::OrderedJson out;
    out["invites"] = std::move(list);
    return JsonResponse(200, out);
  });
}

Response AnswerInvite(const Services& s, const Caller& c, const std::string& share_id, bool accept) {
  return s.store->With([&](Db& db) {
    Tx tx(db);
    std::string folder_id;
    {
      Query q = db.Sql("SELECT folder_id FROM folder_shares WHERE id = ? AND user_id = ?", share_id, c.user_id);
      if (!q.Next()) return ErrorResponse(404, "invitation not found");
      folder_id = q.Text(0);
    }
    const char* status = accept ? "accepted" : "rejected";
    db.Sql("UPDATE folder_shares SET status = ? WHERE id = ?", status, share_id).Run();
    if (!accept) {
      db.Sql("DELETE FROM folder_paths WHERE folder_id = ? AND device_id IN (SELECT id FROM devices WHERE user_id = ?)",
             folder_id, c.user_id)
          .Run();
    }
    tx.Commit();
    Changed(s, FolderMembers(db, folder_id), kHintFolders | kHintInvites);
    base::OrderedJson out;
    out["share_id"] = share_id;
    out["folder_id"] = folder_id;
    out["status"] = status;
    return JsonResponse(200, out);
  });
}

}  // namespace

void AddFolderShareRoutes(Router& router, const Services& s) {
  router.Add("GET", "/folder-shares/{folder}",
             Authed(s, [s](const Request&, const Caller& c, const Params& p) { return ListShares(s, c, p[0]); }));
  router.Add("POST", "/folder-shares/{folder}",
             Authed(s, [s](const Request& r, const Caller& c, const Params& p) { return CreateShare(s, r, c, p[0]); }));
  router.Add(
      "DELETE", "/folder-shares/{folder}/{share}",
      Authed(s, [s](const Request&, const Caller& c, const Params& p) { return DeleteShare(s, c, p[0], p[1]); }));
  router.Add("GET", "/folder-invites",
             Authed(s, [s](const Request&, const Caller& c, const Params&) { return ListInvites(s, c); }));
  router.Add("POST", "/folder-invites/{share}/accept", Authed(s, [s](const Request&, const Caller& c, const Params& p) {
               return AnswerInvite(s, c, p[0], true);
             }));
  router.Add("POST", "/folder-invites/{share}/reject", Authed(s, [s](const Request&, const Caller& c, const Params& p) {
               return AnswerInvite(s, c, p[0], false);
             }));
}

}  // namespace tavrin::server
