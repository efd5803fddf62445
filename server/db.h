#pragma once

// One SQL interface over SQLite and PostgreSQL: statements, transactions, a pool of connections.

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"

namespace tavrin::server {

// A failed database call inside a request. Thrown so handlers stay readable; the router turns it
// into a 500 and the open transaction is rolled back on the way out.
class DbError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// SQL NULL as a bound value.
struct Null {};

// Raw bytes bound as a BLOB (BYTEA) rather than TEXT.
struct Blob {
  std::string_view bytes;
};

// The two stores speak the same SQL with `?` and `?N` placeholders; what differs (types in the
// schema, where the schema version lives, how a write transaction starts) is asked of this.
enum class Dialect { kSqlite, kPostgres };

// One prepared statement as a store runs it. Bind, then step through the rows; Reset makes it ready
// for the next execution.
class Statement {
 public:
  virtual ~Statement() = default;
  virtual void Bind(int index, int64_t v) = 0;
  virtual void Bind(int index, std::string_view v) = 0;
  virtual void Bind(int index, const Blob& v) = 0;
  virtual void Bind(int index, Null) = 0;
  virtual bool Next() = 0;
  virtual bool IsNull(int col) const = 0;
  virtual int64_t Int(int col) const = 0;
  virtual std::string Text(int col) const = 0;
  virtual void Reset() = 0;
};

class Db;

// One execution of a prepared statement: binds its parameters, steps through rows, and resets the
// cached statement when it goes.
class Query {
 public:
  Query(Query&& other) noexcept : stmt_(std::exchange(other.stmt_, nullptr)) {}
  Query(const Query&) = delete;
  Query& operator=(const Query&) = delete;
  ~Query() {
    if (stmt_ != nullptr) stmt_->Reset();
  }

  // Moves to the next row; false when there is none.
  bool Next() { return stmt_->Next(); }
  // Runs a statement that returns no rows.
  void Run() {
    while (Next()) {
    }
  }

  bool IsNull(int col) const { return stmt_->IsNull(col); }
  int64_t Int(int col) const { return stmt_->Int(col); }
  std::string Text(int col) const { return stmt_->Text(col); }
  std::optional<int64_t> OptInt(int col) const {
    if (IsNull(col)) return std::nullopt;
    return Int(col);
  }

 private:
  friend class Db;
  explicit Query(Statement* stmt) : stmt_(stmt) {}
  void Bind(int index, int64_t v) { stmt_->Bind(index, v); }
  void Bind(int index, int v) { Bind(index, static_cast<int64_t>(v)); }
  void Bind(int index, std::string_view v) { stmt_->Bind(index, v); }
  void Bind(int index, const std::string& v) { Bind(index, std::string_view(v)); }
  void Bind(int index, const char* v) { Bind(index, std::string_view(v)); }
  void Bind(int index, const Blob& v) { stmt_->Bind(index, v); }
  void Bind(int index, Null) { stmt_->Bind(index, Null{}); }
  void Bind(int index, const std::optional<int64_t>& v) {
    if (v)
      Bind(index, *v);
    else
      Bind(index, Null{});
  }

  Statement* stmt_;
};

// One connection with a cache of prepared statements. Not thread-safe: Store hands it out under
// its lock.
class Db {
 public:
  // A "postgres://" or "postgresql://" URI connects to PostgreSQL; anything else is the path of an
  // SQLite file, opened (created) in WAL mode with foreign keys on.
  static base::Result<std::unique_ptr<Db>> Open(const std::string& target);
  static bool IsPostgres(std::string_view target);

  virtual ~Db() = default;
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  virtual Dialect dialect() const = 0;

  // Runs SQL without parameters (schema, settings); may hold several statements.
  virtual void Exec(std::string_view sql) = 0;

  // Prepares (once, then from the cache) and binds the parameters in order.
  template <typename... Args>
  Query Sql(const std::string& sql, const Args&... args) {
    Query q(Prepare(sql));
    int i = 1;
    (q.Bind(i++, args), ...);
    return q;
  }

  // Rows changed by the latest INSERT, UPDATE or DELETE.
  virtual int Changes() const = 0;

  // Starts a transaction that will write, and ends it; Tx is the way to use them.
  virtual void Begin() = 0;
  virtual void Commit() { Exec("COMMIT"); }

  // Reopens a connection that broke (the database restarted); called before each use.
  virtual void Reconnect() {}

 protected:
  Db() = default;
  virtual Statement* Prepare(const std::string& sql) = 0;
};

base::Result<std::unique_ptr<Db>> OpenSqlite(const std::string& path);
base::Result<std::unique_ptr<Db>> OpenPostgres(const std::string& uri);

// A transaction: begun now, rolled back when it goes uncommitted.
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

// The server's database: a few connections, each serving one request at a time. SQLite gets one
// (it serialises writers anyway, and the handlers are short); PostgreSQL one per server thread.
class Store {
 public:
  explicit Store(std::vector<std::unique_ptr<Db>> dbs);
  explicit Store(std::unique_ptr<Db> db);

  Dialect dialect() const { return dialect_; }

  // Runs fn(Db&) with a connection held.
  template <typename F>
  auto With(F&& fn) {
    Lease lease(*this);
    return fn(*lease.db);
  }

 private:
  struct Lease {
    explicit Lease(Store& store);
    ~Lease();
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    Store& store;
    Db* db = nullptr;
  };

  Dialect dialect_;
  base::Mutex mu_;
  base::CondVar freed_;
  std::vector<std::unique_ptr<Db>> dbs_;
  std::vector<Db*> idle_ GUARDED_BY(mu_);
};

}  // namespace tavrin::server
