// The SQLite store: cached prepared statements, and write transactions that take the lock at once.
#include <sqlite3.h>

#include <unordered_map>

#include <fmt/format.h>

#include "server/db.h"

namespace tavrin::server {
namespace {

class SqliteDb;

class SqliteStatement : public Statement {
 public:
  SqliteStatement(SqliteDb* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  ~SqliteStatement() override { sqlite3_finalize(stmt_); }
  SqliteStatement(const SqliteStatement&) = delete;
  SqliteStatement& operator=(const SqliteStatement&) = delete;

  void Bind(int index, int64_t v) override { Check(sqlite3_bind_int64(stmt_, index, v)); }
  void Bind(int index, std::string_view v) override {
    Check(sqlite3_bind_text64(stmt_, index, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
  }
  void Bind(int index, const Blob& v) override {
    Check(sqlite3_bind_blob64(stmt_, index, v.bytes.data(), v.bytes.size(), SQLITE_TRANSIENT));
  }
  void Bind(int index, Null) override { Check(sqlite3_bind_null(stmt_, index)); }
  bool Next() override;
  bool IsNull(int col) const override { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }
  int64_t Int(int col) const override { return sqlite3_column_int64(stmt_, col); }
  std::string Text(int col) const override {
    const void* p = sqlite3_column_blob(stmt_, col);
    int n = sqlite3_column_bytes(stmt_, col);
    return p == nullptr ? std::string() : std::string(static_cast<const char*>(p), static_cast<size_t>(n));
  }
  void Reset() override {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }

 private:
  void Check(int rc) const;

  SqliteDb* db_;
  sqlite3_stmt* stmt_;
};

class SqliteDb : public Db {
 public:
  explicit SqliteDb(sqlite3* handle) : handle_(handle) {}
  ~SqliteDb() override {
    cache_.clear();
    sqlite3_close(handle_);
  }

  Dialect dialect() const override { return Dialect::kSqlite; }

  void Exec(std::string_view sql) override {
    std::string text(sql);
    char* err = nullptr;
    if (sqlite3_exec(handle_, text.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
      std::string msg = err != nullptr ? err : "unknown error";
      sqlite3_free(err);
      throw DbError(fmt::format("sqlite: {}", msg));
    }
  }

  int Changes() const override { return sqlite3_changes(handle_); }

  // IMMEDIATE: the write lock now, so that two writers never deadlock upgrading from readers.
  void Begin() override { Exec("BEGIN IMMEDIATE"); }

  [[noreturn]] void Fail(std::string_view what) const {
    throw DbError(fmt::format("sqlite: {} ({})", sqlite3_errmsg(handle_), what));
  }

 protected:
  Statement* Prepare(const std::string& sql) override {
    auto it = cache_.find(sql);
    if (it != cache_.end()) return it->second.get();
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v3(handle_, sql.c_str(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &stmt,
                           nullptr) != SQLITE_OK) {
      Fail(sql);
    }
    return cache_.emplace(sql, std::make_unique<SqliteStatement>(this, stmt)).first->second.get();
  }

 private:
  sqlite3* handle_;
  std::unordered_map<std::string, std::unique_ptr<SqliteStatement>> cache_;
};

bool SqliteStatement::Next() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  db_->Fail(sqlite3_sql(stmt_));
}

void SqliteStatement::Check(int rc) const {
  if (rc != SQLITE_OK) db_->Fail("bind");
}

}  // namespace

base::Result<std::unique_ptr<Db>> OpenSqlite(const std::string& path) {
  sqlite3* handle = nullptr;
  int rc =
      sqlite3_open_v2(path.c_str(), &handle, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    std::string msg = handle != nullptr ? sqlite3_errmsg(handle) : sqlite3_errstr(rc);
    sqlite3_close(handle);
    return base::Errorf("open database {}: {}", path, msg);
  }
  auto db = std::make_unique<SqliteDb>(handle);
  try {
    sqlite3_busy_timeout(handle, 5000);
    db->Exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA foreign_keys=ON;");
  } catch (const DbError& e) {
    return base::Errorf("open database {}: {}", path, e.what());
  }
  return std::unique_ptr<Db>(std::move(db));
}

}  // namespace tavrin::server
