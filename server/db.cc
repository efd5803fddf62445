#include "server/db.h"

#include <sqlite3.h>

#include <fmt/format.h>

namespace tavrin::server {

Query::~Query() {
  if (stmt_ != nullptr) {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }
}

bool Query::Next() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  db_->Fail(sqlite3_sql(stmt_));
}

void Query::Run() {
  while (Next()) {
  }
}

bool Query::IsNull(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }

int64_t Query::Int(int col) const { return sqlite3_column_int64(stmt_, col); }

std::string Query::Text(int col) const {
  const void* p = sqlite3_column_blob(stmt_, col);
  int n = sqlite3_column_bytes(stmt_, col);
  return p == nullptr ? std::string() : std::string(static_cast<const char*>(p), static_cast<size_t>(n));
}

std::optional<int64_t> Query::OptInt(int col) const {
  if (IsNull(col)) return std::nullopt;
  return Int(col);
}

void Query::Bind(int index, int64_t v) {
  if (sqlite3_bind_int64(stmt_, index, v) != SQLITE_OK) db_->Fail("bind");
}

void Query::Bind(int index, std::string_view v) {
  if (sqlite3_bind_text64(stmt_, index, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8) != SQLITE_OK) {
    db_->Fail("bind");
  }
}

void Query::Bind(int index, Blob v) {
  if (sqlite3_bind_blob64(stmt_, index, v.bytes.data(), v.bytes.size(), SQLITE_TRANSIENT) != SQLITE_OK) {
    db_->Fail("bind");
  }
}

void Query::Bind(int index, Null) {
  if (sqlite3_bind_null(stmt_, index) != SQLITE_OK) db_->Fail("bind");
}

base::Result<std::unique_ptr<Db>> Db::Open(const std::string& path) {
  sqlite3* handle = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &handle,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    std::string msg = handle != nullptr ? sqlite3_errmsg(handle) : sqlite3_errstr(rc);
    sqlite3_close(handle);
    return base::Errorf("open database {}: {}", path, msg);
  }
  std::unique_ptr<Db> db(new Db(handle));
  try {
    sqlite3_busy_timeout(handle, 5000);
    db->Exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA foreign_keys=ON;");
  } catch (const DbError& e) {
    return base::Errorf("open database {}: {}", path, e.what());
  }
  return db;
}

Db::~Db() {
  for (auto& [sql, stmt] : cache_) sqlite3_finalize(stmt);
  sqlite3_close(handle_);
}

void Db::Exec(std::string_view sql) {
  std::string text(sql);
  char* err = nullptr;
  if (sqlite3_exec(handle_, text.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
    std::string msg = err != nullptr ? err : "unknown error";
    sqlite3_free(err);
    throw DbError(fmt::format("sqlite: {}", msg));
  }
}

sqlite3_stmt* Db::Prepare(const std::string& sql) {
  auto it = cache_.find(sql);
  if (it != cache_.end()) return it->second;
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v3(handle_, sql.c_str(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT,
                         &stmt, nullptr) != SQLITE_OK) {
    Fail(sql);
  }
  cache_.emplace(sql, stmt);
  return stmt;
}

int Db::Changes() const { return sqlite3_changes(handle_); }

void Db::Fail(std::string_view what) const {
  throw DbError(fmt::format("sqlite: {} ({})", sqlite3_errmsg(handle_), what));
}

Tx::Tx(Db& db) : db_(db) { db_.Exec("BEGIN IMMEDIATE"); }

Tx::~Tx() {
  if (!done_) {
    try {
      db_.Exec("ROLLBACK");
    } catch (const DbError&) {
      // Nothing to undo when BEGIN itself failed or SQLite already rolled back.
    }
  }
}

void Tx::Commit() {
  db_.Exec("COMMIT");
  done_ = true;
}

}  // namespace tavrin::server
