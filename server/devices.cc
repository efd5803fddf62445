// The devices routes: registering a computer once per engine ID, heartbeats, and a bounded queue of
// commands that each go out once to the computer they are for.
#include "server/devices.h"

#include <fmt/format.h>

#include "server/sync_hints.h"

namespace tavrin::server {
namespace {

constexpr size_t kMaxQueuedCommands = 100;

constexpr const char* kDeviceColumns =
    "id, user_id, name, username, platform, syncthing_device_id, agent_version, last_seen_at, created_at";

base::OrderedJson DeviceJson(const Query& q) {
  base::OrderedJson d;
  d["id"] = q.Text(0);
  d["user_id"] = q.Text(1);
  d["name"] = q.Text(2);
  d["username"] = q.Text(3);
  d["platform"] = q.Text(4);
  d["syncthing_device_id"] = q.Text(5);
  d["agent_version"] = q.Text(6);
  d["last_seen_at"] = q.IsNull(7) ? base::OrderedJson() : base::OrderedJson(FormatMillis(q.Int(7)));
  d["created_at"] = FormatMillis(q.Int(8));
  return d;
}

// Engine device IDs are base32 groups joined by dashes; anything else is a client bug.
bool ValidEngineId(const std::string& id) {
  if (id.empty() || id.size() > 80) return false;
  for (char c : id) {
    if (!((c >= 'A' && c <= 'Z') || (c >= '2' && c <= '7') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

Response RegisterDevice(const Services& s, const Request& req, const Caller& c) {
  auto [body, bad] = ParseObject(req);
  if (bad) return *bad;
  Response err;
  auto engine_id = RequiredString(body, "syncthing_device_id", &err);
  if (!engine_id) return err;
  if (!ValidEngineId(*engine_id)) return ErrorResponse(400, "\"syncthing_device_id\" is not a device ID");
  std::string fields[4];
  const char* keys[4] = {"name", "username", "platform", "agent_version"};
  for (int i = 0; i < 4; i++) {
    auto v = OptionalString(body, keys[i], &err);
    if (!v) return err;
    if (auto e = TooLong(keys[i], *v, 200)) return *e;
    fields[i] = *v;
  }
  int64_t now = ToMillis(s.now());
  return s.store->With([&](Db& db) {
    Tx tx(db);
    std::optional<std::string> existing;
    {
      Query q = db.Sql("SELECT id FROM devices WHERE user_id = ? AND syncthing_device_id = ?", c.user_id, *engine_id);
      if (q.Next()) existing = q.Text(0);
    }
    int status = 200;
    std::string id;
    if (existing) {
      // The same computer again: keep its record, take what it reports now.
      id = *existing;
      db.Sql("UPDATE devices SET name = ?, username = ?, platform = ?, agent_version = ? WHERE id = ?", fields[0],
             fields[1], fields[2], fields[3], id)
          .Run();
    } else {
      id = MustNewId();
      status = 201;
      db.Sql(
            "INSERT INTO devices (id, user_id, name, username, platform, syncthing_device_id, agent_version, "
            "created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
            id, c.user_id, fields[0], fields[1], fields[2], *engine_id, fields[3], now)
          .Run();
    }
    // Lets the device list put the asking computer first, which the dashboard relies on.
    db.Sql("UPDATE sessions SET device_id = ? WHERE id = ?", id, c.session_id).Run();
    base::OrderedJson out;
    {
      Query q = db.Sql(fmt::format("SELECT {} FROM devices WHERE id = ?", kDeviceColumns), id);
      q.Next();
      out = DeviceJson(q);
    }
    tx.Commit();
    Changed(s, {c.user_id}, kHintDevices);
    return JsonResponse(status, out);
  });
}

Response ListDevices(const Services& s, const Caller& c) {
  return s.store->With([&](Db& db) {
    base::OrderedJson list = base::OrderedJson::array();
    Query q = db.Sql(fmt::format("SELECT {} FROM devices WHERE user_id = ? ORDER BY "
                                 "id IS DISTINCT FROM (SELECT device_id FROM sessions WHERE id = ?), created_at, rowid",
                                 kDeviceColumns),
                     c.user_id, c.session_id);
    while (q.Next()) list.push_back(DeviceJson(q));
    base::OrderedJson out;
    out["devices"] = std::move(list);
    return JsonResponse(200, out);
  });
}

Response Heartbeat(const Services& s, const Caller& c, const std::string& device_id) {
  int64_t now = ToMillis(s.now());
  return s.store->With([&](Db& db) {
    db.Sql("UPDATE devices SET last_seen_at = ? WHERE id = ? AND user_id = ?", now, device_id, c.user_id).Run();
    if (db.Changes() == 0) return ErrorResponse(404, "device not found");
    return NoContent();
  });
}

Response QueueCommand(const Services& s, const Request& req, const Caller& c, const std::string& device_id) {
  auto [body, bad] = ParseObject(req);
  if (bad) return *bad;
  Response err;
  auto command = RequiredString(body, "command", &err);
  if (!command) return err;
  if (auto e = TooLong("command", *command, 64)) return *e;
  int64_t now = ToMillis(s.now());
  return s.store->With([&](Db& db) {
    Tx tx(db);
    if (!db.Sql("SELECT 1 FROM devices WHERE id = ? AND user_id = ?", device_id, c.user_id).Next()) {
      return ErrorResponse(404, "device not found");
    }
    {
      Query q = db.Sql("SELECT count(*) FROM device_commands WHERE device_id = ?", device_id);
      q.Next();
      if (static_cast<size_t>(q.Int(0)) >= kMaxQueuedCommands) {
        return ErrorResponse(429, "too many commands waiting for this device");
      }
    }
    base::OrderedJson out;
    {
      Query q = db.Sql("INSERT INTO device_commands (device_id, command, created_at) VALUES (?, ?, ?) RETURNING id",
                       device_id, *command, now);
      if (!q.Next()) throw DbError("INSERT ... RETURNING gave no row");
      out["id"] = q.Int(0);
    }
    out["device_id"] = device_id;
    out["command"] = *command;
    out["created_at"] = FormatMillis(now);
    tx.Commit();
    Changed(s, {c.user_id}, kHintCommands);
    return JsonResponse(201, out);
  });
}

Response TakeCommands(const Services& s, const Request& req, const Caller& c) {
  std::string engine_id = req.Header("X-Agent-Device-Id");
  if (engine_id.empty()) return ErrorResponse(400, "missing X-Agent-Device-Id header");
  return s.store->With([&](Db& db) {
    Tx tx(db);
    std::string device_id;
    {
      Query q = db.Sql("SELECT id FROM devices WHERE user_id = ? AND syncthing_device_id = ?", c.user_id, engine_id);
      if (!q.Next()) return ErrorResponse(404, "device not registered");
      device_id = q.Text(0);
    }
    base::OrderedJson commands = base::OrderedJson::array();
    {
      Query q = db.Sql("SELECT command FROM device_commands WHERE device_id = ? ORDER BY id", device_id);
      while (q.Next()) commands.push_back(q.Text(0));
    }
    // Handed out once: gone as soon as they are read.
    db.Sql("DELETE FROM device_commands WHERE device_id = ?", device_id).Run();
    tx.Commit();
    base::OrderedJson out;
    out["commands"] = std::move(commands);
    return JsonResponse(200, out);
  });
}

}  // namespace

void AddDeviceRoutes(Router& router, const Services& s) {
  router.Add("POST", "/devices",
             Authed(s, [s](const Request& r, const Caller& c, const Params&) { return RegisterDevice(s, r, c); }));
  router.Add("GET", "/devices",
             Authed(s, [s](const Request&, const Caller& c, const Params&) { return ListDevices(s, c); }));
  router.Add("PUT", "/heartbeat/{id}",
             Authed(s, [s](const Request&, const Caller& c, const Params& p) { return Heartbeat(s, c, p[0]); }));
  router.Add("POST", "/devices/{id}/command", Authed(s, [s](const Request& r, const Caller& c, const Params& p) {
               return QueueCommand(s, r, c, p[0]);
             }));
  router.Add("GET", "/devices/commands",
             Authed(s, [s](const Request& r, const Caller& c, const Params&) { return TakeCommands(s, r, c); }));
}

}  // namespace tavrin::server
