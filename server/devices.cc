// The devices routes: registering a computer once per engine ID, on proof that it holds that
// engine's key, heartbeats, and a bounded queue of commands that each go out once to the computer
// they are for.
#include "server/devices.h"

#include <fmt/format.h>

#include "base/random.h"
#include "identity/identity.h"
#include "server/sync_hints.h"

namespace tavrin::server {
namespace {

constexpr size_t kMaxQueuedCommands = 100;

// A nonce is good for one registration within this time. A user holds at most this many at once
// (the newest): a computer that asks again and again crowds out only its own.
constexpr std::chrono::minutes kChallengeLifetime{5};
constexpr int kMaxChallengesPerUser = 4;

// An engine's certificate is well under 2 KiB (a 4096-bit RSA one included).
constexpr size_t kMaxCertificate = 16 * 1024;
constexpr size_t kMaxSignature = 1024;  // bytes; RSA 4096 signs 512

constexpr const char* kDeviceColumns =
    "id, user_id, name, username, platform, syncthing_device_id, agent_version, last_seen_at, created_at, proven_at";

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
  d["proven_at"] = q.IsNull(9) ? base::OrderedJson() : base::OrderedJson(FormatMillis(q.Int(9)));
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

bool IsNonce(const std::string& text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

Response NewChallenge(const Services& s, const Caller& c) {
  auto nonce = NewToken();
  if (!nonce) throw DbError("secure random source failed");
  int64_t now = ToMillis(s.now());
  int64_t expires = ToMillis(s.now() + kChallengeLifetime);
  s.store->With([&](Db& db) {
    Tx tx(db);
    db.Sql("DELETE FROM device_challenges WHERE expires_at <= ?", now).Run();
    db.Sql("INSERT INTO device_challenges (hash, user_id, expires_at) VALUES (?, ?, ?)", Sha256Hex(*nonce), c.user_id,
           expires)
        .Run();
    db.Sql(
          "DELETE FROM device_challenges WHERE user_id = ? AND hash NOT IN "
          "(SELECT hash FROM device_challenges WHERE user_id = ? ORDER BY rowid DESC LIMIT ?)",
          c.user_id, c.user_id, kMaxChallengesPerUser)
        .Run();
    tx.Commit();
  });
  base::OrderedJson out;
  out["nonce"] = *nonce;
  out["expires_in"] = std::chrono::duration_cast<std::chrono::seconds>(kChallengeLifetime).count();
  return JsonResponse(200, out);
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
  // Anyone can read an engine ID off a folder or a pairing: only the holder of the engine's key
  // may put it on an account, or the account's contacts would share their folders with a
  // computer its owner never had.
  auto certificate = RequiredString(body, "certificate", &err);
  if (!certificate) return err;
  if (auto e = TooLong("certificate", *certificate, kMaxCertificate)) return *e;
  if (!identity::DeviceIdOfPem(*certificate)) return ErrorResponse(400, "\"certificate\" is not a PEM certificate");
  auto nonce = RequiredString(body, "nonce", &err);
  if (!nonce) return err;
  if (!IsNonce(*nonce)) return ErrorResponse(400, "\"nonce\" is not a nonce from POST /devices/challenge");
  auto signature_hex = RequiredString(body, "signature", &err);
  if (!signature_hex) return err;
  auto signature = base::HexDecode(*signature_hex);
  if (!signature || signature->empty() || signature->size() > kMaxSignature) {
    return ErrorResponse(400, "\"signature\" is not a signature in hex");
  }

  int64_t now = ToMillis(s.now());
  // Taken whatever the proof's outcome, so that each nonce is tried once.
  bool known = s.store->With([&](Db& db) {
    db.Sql("DELETE FROM device_challenges WHERE hash = ? AND user_id = ? AND expires_at > ?", Sha256Hex(*nonce),
           c.user_id, now)
        .Run();
    return db.Changes() == 1;
  });
  if (!known) return ErrorResponse(403, "unknown or expired nonce: ask POST /devices/challenge for another");
  if (!identity::Verify(*certificate, *engine_id, *nonce, *signature)) {
    return ErrorResponse(403, "certificate and signature do not prove \"syncthing_device_id\"");
  }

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
      db.Sql("UPDATE devices SET name = ?, username = ?, platform = ?, agent_version = ?, proven_at = ? WHERE id = ?",
             fields[0], fields[1], fields[2], fields[3], now, id)
          .Run();
    } else {
      id = MustNewId();
      status = 201;
      db.Sql(
            "INSERT INTO devices (id, user_id, name, username, platform, syncthing_device_id, agent_version, "
            "created_at, proven_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
            id, c.user_id, fields[0], fields[1], fields[2], *engine_id, fields[3], now, now)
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
  router.Add("POST", "/devices/challenge",
             Authed(s, [s](const Request&, const Caller& c, const Params&) { return NewChallenge(s, c); }));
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
