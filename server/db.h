#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "base/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace tavrin::server {

// A failed SQLite call inside a request. Thrown so handlers stay readable; the router turns it into
// a 500 and the open transaction is rolled back on the way out.
class DbError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// SQL NULL as a bound value.
struct Null {};

// Raw bytes bound as a BLOB rather than TEXT.
struct Blob {
  std::string_view bytes;
};

class Db;

// One execution of a prepared statement: binds its parameters, steps through rows, and resets the
// cached statement when it goes.
class Query {
 public:
  Query(Query&& other) noexcept : db_(other.db_), stmt_(std::exchange(other.stmt_, nullptr)) {}
  Query(const Query&) = delete;
  Query& operator=(const Query&) = delete;
  ~Query();

  // Moves to the next row; false when there is none.
  bool Next();
  // Runs a statement that returns no rows.
  void Run();

  bool IsNull(int col) const;
  int64_t Int(int col) const;
  std::string Text(int col) const;
  std::optional<int64_t> OptInt(int col) const;

 private:
  friend class Db;
  Query(Db* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  void Bind(int index, int64_t v);
  void Bind(int index, int v) { Bind(index, static_cast<int64_t>(v)); }
  void Bind(int index, std::string_view v);
  void Bind(int index, const std::string& v) { Bind(index, std::string_view(v)); }
  void Bind(int index, const char* v) { Bind(index, std::string_view(v)); }
  void Bind(int index, Blob v);
  void Bind(int index, Null);
  void Bind(int index, const std::optional<int64_t>& v) {
    if (v) Bind(index, *v); else Bind(index, Null{});
  }

  Db* db_;
  sqlite3_stmt* stmt_;
};

// One SQLite connection with a cache of prepared statements. Not thread-safe: Store hands it out
// under its lock.
class Db {
 public:
  // Opens (creating) the database file in WAL mode with foreign keys on.
  static base::Result<std::unique_ptr<Db>> Open(const std::string& path);
  ~Db();
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  // Runs SQL without parameters (schema, pragmas); may hold several statements.
  void Exec(std::string_view sql);

  // Prepares (once, then from the cache) and binds the parameters in order.
  template <typename... Args>
  Query Sql(const std::string& sql, const Args&... args) {
    Query q(this, Prepare(sql));
    int i = 1;
    (q.Bind(i++, args), ...);
    return q;
  }

  // Rows changed by the latest INSERT, UPDATE or DELETE.
  int Changes() const;

  [[noreturn]] void Fail(std::string_view what) const;

 private:
  explicit Db(sqlite3* handle) : handle_(handle) {}
  sqlite3_stmt* Prepare(const std::string& sql);

  sqlite3* handle_;
  std::unordered_map<std::string, sqlite3_stmt*> cache_;
};

// A transaction: BEGIN IMMEDIATE now, ROLLBACK when it goes uncommitted.
class Tx {
 public:
  explicit Tx(Db& db);
  ~Tx();
  Tx(const Tx&) = delete;
  Tx& operator=(const Tx&) = delete;
  void Commit();

 private:
  Db& db_;
  bool done_ = false;
};

// The server's database: one connection, one request at a time. SQLite serialises writers anyway,
// and the handlers are short.
class Store {
 public:
  explicit Store(std::unique_ptr<Db> db) : db_(std::move(db)) {}

  // Runs fn(Db&) with the connection held.
  template <typename F>
  auto With(F&& fn) {
    std::lock_guard lock(mu_);
    return fn(*db_);
  }

 private:
  std::mutex mu_;
  std::unique_ptr<Db> db_;
};

}  // namespace tavrin::server
