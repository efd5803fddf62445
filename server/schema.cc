// The migrations, written for SQLite and adapted for PostgreSQL, and the stored schema version.
#include "server/schema.h"

#include <regex>
#include <string>
#include <vector>

namespace tavrin::server {
namespace {

// Append only: a released step never changes, a change is a new step. Times are Unix milliseconds.
const std::vector<const char*> kMigrations = {
    R"sql(
CREATE TABLE users (
  id TEXT PRIMARY KEY,
  email TEXT NOT NULL UNIQUE,
  display_name TEXT NOT NULL,
  password_hash TEXT NOT NULL,
  created_at INTEGER NOT NULL
);
-- One sign-in; its tokens rotate within it. device_id is the computer that registered through it.
CREATE TABLE sessions (
  id TEXT PRIMARY KEY,
  user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  device_name TEXT NOT NULL,
  device_id TEXT,
  created_at INTEGER NOT NULL
);
CREATE INDEX sessions_user ON sessions(user_id);
-- Tokens are stored as SHA-256 hex only. kind: 'access' or 'refresh'. A rotated refresh token
-- stays, revoked, until it expires, so that its reuse can be noticed.
CREATE TABLE tokens (
  hash TEXT PRIMARY KEY,
  session_id TEXT NOT NULL REFERENCES sessions(id) ON DELETE CASCADE,
  kind TEXT NOT NULL,
  expires_at INTEGER NOT NULL,
  revoked INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX tokens_session ON tokens(session_id);
CREATE INDEX tokens_expiry ON tokens(expires_at);
CREATE TABLE devices (
  id TEXT PRIMARY KEY,
  user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  name TEXT NOT NULL,
  username TEXT NOT NULL,
  platform TEXT NOT NULL,
  syncthing_device_id TEXT NOT NULL,
  agent_version TEXT NOT NULL,
  last_seen_at INTEGER,
  created_at INTEGER NOT NULL,
  UNIQUE (user_id, syncthing_device_id)
);
CREATE TABLE device_commands (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  device_id TEXT NOT NULL REFERENCES devices(id) ON DELETE CASCADE,
  command TEXT NOT NULL,
  created_at INTEGER NOT NULL
);
CREATE INDEX device_commands_device ON device_commands(device_id);
CREATE TABLE contacts (
  user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  contact_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  added_at INTEGER NOT NULL,
  PRIMARY KEY (user_id, contact_id)
);
CREATE TABLE folders (
  id TEXT PRIMARY KEY,
  owner_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  label TEXT NOT NULL,
  syncthing_id TEXT NOT NULL UNIQUE,
  created_at INTEGER NOT NULL
);
CREATE INDEX folders_owner ON folders(owner_id);
CREATE TABLE folder_paths (
  folder_id TEXT NOT NULL REFERENCES folders(id) ON DELETE CASCADE,
  device_id TEXT NOT NULL REFERENCES devices(id) ON DELETE CASCADE,
  local_path TEXT NOT NULL,
  updated_at INTEGER NOT NULL,
  PRIMARY KEY (folder_id, device_id)
);
-- status: 'pending', 'accepted' or 'rejected'.
CREATE TABLE folder_shares (
  id TEXT PRIMARY KEY,
  folder_id TEXT NOT NULL REFERENCES folders(id) ON DELETE CASCADE,
  user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  permission TEXT NOT NULL,
  status TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  UNIQUE (folder_id, user_id)
);
CREATE INDEX folder_shares_user ON folder_shares(user_id);
-- smb_password holds nonce || secretbox(password); never the password itself.
CREATE TABLE nas (
  id TEXT PRIMARY KEY,
  user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  name TEXT NOT NULL,
  host TEXT NOT NULL,
  share TEXT NOT NULL,
  mount_point TEXT NOT NULL,
  smb_username TEXT NOT NULL,
  smb_password BLOB NOT NULL,
  created_at INTEGER NOT NULL
);
CREATE INDEX nas_user ON nas(user_id);
)sql",
    R"sql(
-- The server instances sharing this database (PostgreSQL only) and the users holding a broker
-- connection at each. An instance beats seen_at; the rows of one that stopped beating go with it.
CREATE TABLE broker_instances (
  id TEXT PRIMARY KEY,
  seen_at INTEGER NOT NULL
);
CREATE TABLE broker_presence (
  instance_id TEXT NOT NULL REFERENCES broker_instances(id) ON DELETE CASCADE,
  user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  PRIMARY KEY (instance_id, user_id)
);
CREATE INDEX broker_presence_user ON broker_presence(user_id);
-- A message for another instance that is too long for a notification waits here.
CREATE TABLE broker_mailbox (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  instance_id TEXT NOT NULL REFERENCES broker_instances(id) ON DELETE CASCADE,
  user_id TEXT NOT NULL,
  body TEXT NOT NULL
);
)sql",
    R"sql(
-- A computer proves an engine ID by signing a nonce from here with that engine's key. A nonce is
-- stored as its SHA-256 hex only, is for the user who asked for it, and is taken once.
CREATE TABLE device_challenges (
  hash TEXT PRIMARY KEY,
  user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  expires_at INTEGER NOT NULL
);
CREATE INDEX device_challenges_user ON device_challenges(user_id);
CREATE INDEX device_challenges_expiry ON device_challenges(expires_at);
-- When the computer last proved its engine ID; null for rows registered before proofs were asked.
ALTER TABLE devices ADD COLUMN proven_at INTEGER;
)sql",
};

// The steps are written for SQLite; PostgreSQL gets its types, and the implicit rowid SQLite gives
// every table (the lists order by it to keep insertion order within a millisecond).
std::string ForDialect(const std::string& sql, Dialect dialect) {
  if (dialect == Dialect::kSqlite) return sql;
  std::string out = std::regex_replace(sql, std::regex("INTEGER PRIMARY KEY AUTOINCREMENT"), "BIGSERIAL PRIMARY KEY");
  out = std::regex_replace(out, std::regex("\\bINTEGER\\b"), "BIGINT");
  out = std::regex_replace(out, std::regex("\\bBLOB\\b"), "BYTEA");
  return std::regex_replace(out, std::regex("(CREATE TABLE \\w+ \\()"), "$1\n  rowid BIGSERIAL NOT NULL,");
}

// Two instances starting together on one PostgreSQL database migrate one after the other.
constexpr int64_t kMigrationLock = 0x74617672696e;

}  // namespace

int SchemaVersion() { return static_cast<int>(kMigrations.size()); }

int StoredSchemaVersion(Db& db) {
  if (db.dialect() == Dialect::kSqlite) {
    Query q = db.Sql("PRAGMA user_version");
    return q.Next() ? static_cast<int>(q.Int(0)) : 0;
  }
  db.Exec("CREATE TABLE IF NOT EXISTS schema_version (version BIGINT NOT NULL)");
  Query q = db.Sql("SELECT version FROM schema_version");
  return q.Next() ? static_cast<int>(q.Int(0)) : 0;
}

void SetStoredSchemaVersion(Db& db, int version) {
  if (db.dialect() == Dialect::kSqlite) {
    db.Exec("PRAGMA user_version = " + std::to_string(version));
    return;
  }
  db.Exec("CREATE TABLE IF NOT EXISTS schema_version (version BIGINT NOT NULL)");
  db.Exec("DELETE FROM schema_version");
  db.Sql("INSERT INTO schema_version (version) VALUES (?)", version).Run();
}

void Migrate(Db& db) {
  for (;;) {
    Tx tx(db);
    if (db.dialect() == Dialect::kPostgres) db.Sql("SELECT pg_advisory_xact_lock(?)", kMigrationLock).Run();
    int version = StoredSchemaVersion(db);
    if (version > SchemaVersion()) {
      throw DbError("database schema " + std::to_string(version) + " is newer than this server (" +
                    std::to_string(SchemaVersion()) + ")");
    }
    if (version == SchemaVersion()) return;
    db.Exec(ForDialect(kMigrations[static_cast<size_t>(version)], db.dialect()));
    SetStoredSchemaVersion(db, version + 1);
    tx.Commit();
  }
}

}  // namespace tavrin::server
