// The contacts routes, and who is online: a mutual contact with a recent heartbeat or a live broker
// connection.
#include "server/contacts.h"

#include <chrono>

#include <fmt/format.h>

namespace tavrin::server {
namespace {

// A computer that sent a heartbeat this recently counts as online.
constexpr std::chrono::minutes kOnlineWindow{10};

base::OrderedJson ContactJson(const Query& q) {
  base::OrderedJson c;
  c["id"] = q.Text(0);
  c["email"] = q.Text(1);
  c["display_name"] = q.Text(2);
  c["added_at"] = FormatMillis(q.Int(3));
  c["mutual"] = q.Int(4) != 0;
  return c;
}

constexpr const char* kContactSelect =
    "SELECT u.id, u.email, u.display_name, c.added_at, "
    "EXISTS (SELECT 1 FROM contacts r WHERE r.user_id = c.contact_id AND r.contact_id = c.user_id) "
    "FROM contacts c JOIN users u ON u.id = c.contact_id ";

Response AddContact(const Services& s, const Request& req, const Caller& c) {
  auto [body, bad] = ParseObject(req);
  if (bad) return *bad;
  Response err;
  auto email_text = RequiredString(body, "email", &err);
  if (!email_text) return err;
  std::string email = NormalizeEmail(*email_text);
  if (email.empty()) return ErrorResponse(400, "not a valid e-mail address");
  int64_t now = ToMillis(s.now());
  return s.store->With([&](Db& db) {
    Tx tx(db);
    std::string contact_id;
    {
      Query q = db.Sql("SELECT id FROM users WHERE email = ?", email);
      if (!q.Next()) return ErrorResponse(404, fmt::format("no account uses the e-mail address {}", email));
      contact_id = q.Text(0);
    }
    if (contact_id == c.user_id) return ErrorResponse(400, "you cannot add yourself as a contact");
    db.Sql("INSERT INTO contacts (user_id, contact_id, added_at) VALUES (?, ?, ?) ON CONFLICT DO NOTHING", c.user_id,
           contact_id, now)
        .Run();
    int status = db.Changes() > 0 ? 201 : 200;
    base::OrderedJson out;
    {
      Query q = db.Sql(std::string(kContactSelect) + "WHERE c.user_id = ? AND c.contact_id = ?", c.user_id, contact_id);
      q.Next();
      out = ContactJson(q);
    }
    tx.Commit();
    return JsonResponse(status, out);
  });
}

Response ListContacts(const Services& s, const Caller& c) {
  return s.store->With([&](Db& db) {
    base::OrderedJson list = base::OrderedJson::array();
    Query q = db.Sql(std::string(kContactSelect) + "WHERE c.user_id = ? ORDER BY c.added_at, c.rowid", c.user_id);
    while (q.Next()) list.push_back(ContactJson(q));
    base::OrderedJson out;
    out["contacts"] = std::move(list);
    return JsonResponse(200, out);
  });
}

// Presence is only shown between people who have added each other.
Response OnlineContacts(const Services& s, const Caller& c) {
  int64_t since = ToMillis(s.now() - kOnlineWindow);
  struct Row {
    std::string id;
    bool recent_heartbeat;
  };
  std::vector<Row> rows = s.store->With([&](Db& db) {
    std::vector<Row> out;
    Query q = db.Sql(
        "SELECT c.contact_id, EXISTS (SELECT 1 FROM devices d WHERE d.user_id = c.contact_id AND d.last_seen_at >= ?) "
        "FROM contacts c JOIN contacts r ON r.user_id = c.contact_id AND r.contact_id = c.user_id "
        "WHERE c.user_id = ? ORDER BY c.added_at, c.rowid",
        since, c.user_id);
    while (q.Next()) out.push_back({q.Text(0), q.Int(1) != 0});
    return out;
  });
  base::OrderedJson online = base::OrderedJson::array();
  for (const auto& row : rows) {
    if (row.recent_heartbeat || (s.connected && s.connected(row.id))) online.push_back(row.id);
  }
  base::OrderedJson out;
  out["online"] = std::move(online);
  return JsonResponse(200, out);
}

}  // namespace

bool AreMutualContacts(Db& db, const std::string& a, const std::string& b) {
  Query q =
      db.Sql("SELECT count(*) FROM contacts WHERE (user_id = ? AND contact_id = ?) OR (user_id = ? AND contact_id = ?)",
             a, b, b, a);
  return q.Next() && q.Int(0) == 2;
}

void AddContactRoutes(Router& router, const Services& s) {
  router.Add("POST", "/contacts",
             Authed(s, [s](const Request& r, const Caller& c, const Params&) { return AddContact(s, r, c); }));
  router.Add("GET", "/contacts",
             Authed(s, [s](const Request&, const Caller& c, const Params&) { return ListContacts(s, c); }));
  router.Add("GET", "/contacts/online",
             Authed(s, [s](const Request&, const Caller& c, const Params&) { return OnlineContacts(s, c); }));
}

}  // namespace tavrin::server
