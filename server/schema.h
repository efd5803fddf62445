#pragma once

#include "server/db.h"

namespace tavrin::server {

// Brings the database to the current schema, one migration per version step, each in its own
// transaction; the version lives in PRAGMA user_version. Throws DbError.
void Migrate(Db& db);

// The schema version Migrate leaves behind.
int SchemaVersion();

}  // namespace tavrin::server
