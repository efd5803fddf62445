#pragma once

// The database schema and bringing a store up to it.

#include "server/db.h"

namespace tavrin::server {

// Brings the database to the current schema, one migration per version step, each in its own
// transaction; the version lives in PRAGMA user_version (SQLite) or the schema_version table
// (PostgreSQL). Throws DbError.
void Migrate(Db& db);

int StoredSchemaVersion(Db& db);
void SetStoredSchemaVersion(Db& db, int version);

// The schema version Migrate leaves behind.
int SchemaVersion();

}  // namespace tavrin::server
