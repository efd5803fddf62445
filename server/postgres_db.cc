// The PostgreSQL store on libpq: server-side prepared statements, transactions, and reconnecting
// after the database restarts.
#include <libpq-fe.h>

#include <cstdlib>
#include <unordered_map>

#include <fmt/format.h>

#include "server/db.h"
#include "server/postgres_sql.h"

namespace tavrin::server {
namespace {

// Type OIDs of the columns read back differently from their text form.
constexpr Oid kBoolOid = 16;
constexpr Oid kByteaOid = 17;

std::string Trimmed(const char* message) {
  std::string s = message != nullptr ? message : "";
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

class PostgresDb;

class PostgresStatement : public Statement {
 public:
  PostgresStatement(PostgresDb* db, std::string name, std::string sql, int params)
      : db_(db),
        name_(std::move(name)),
        sql_(std::move(sql)),
        values_(static_cast<size_t>(params)),
        binary_(static_cast<size_t>(params), 0) {}
  ~PostgresStatement() override { PQclear(result_); }
  PostgresStatement(const PostgresStatement&) = delete;
  PostgresStatement& operator=(const PostgresStatement&) = delete;

  void Bind(int index, int64_t v) override { Set(index, std::to_string(v), false); }
  void Bind(int index, std::string_view v) override { Set(index, std::string(v), false); }
  void Bind(int index, const Blob& v) override { Set(index, std::string(v.bytes), true); }
  void Bind(int index, Null) override { Slot(index).reset(); }

  bool Next() override;
  bool IsNull(int col) const override { return PQgetisnull(result_, row_, col) != 0; }
  int64_t Int(int col) const override {
    const char* v = PQgetvalue(result_, row_, col);
    if (PQftype(result_, col) == kBoolOid) return v[0] == 't' ? 1 : 0;
    return std::strtoll(v, nullptr, 10);
  }
  std::string Text(int col) const override {
    const char* v = PQgetvalue(result_, row_, col);
    if (PQftype(result_, col) != kByteaOid) return std::string(v, static_cast<size_t>(PQgetlength(result_, row_, col)));
    size_t n = 0;
    unsigned char* bytes = PQunescapeBytea(reinterpret_cast<const unsigned char*>(v), &n);
    if (bytes == nullptr) throw DbError("postgres: cannot decode a bytea column");
    std::string out(reinterpret_cast<const char*>(bytes), n);
    PQfreemem(bytes);
    return out;
  }
  void Reset() override {
    PQclear(result_);
    result_ = nullptr;
    row_ = -1;
    for (auto& v : values_) v.reset();
  }

 private:
  std::optional<std::string>& Slot(int index) {
    if (index < 1 || static_cast<size_t>(index) > values_.size()) {
      throw DbError(fmt::format("postgres: parameter {} out of range ({})", index, sql_));
    }
    return values_[static_cast<size_t>(index - 1)];
  }
  void Set(int index, std::string v, bool binary) {
    Slot(index) = std::move(v);
    binary_[static_cast<size_t>(index - 1)] = binary ? 1 : 0;
  }

  PostgresDb* db_;
  std::string name_;
  std::string sql_;
  std::vector<std::optional<std::string>> values_;
  std::vector<int> binary_;
  PGresult* result_ = nullptr;
  int row_ = -1;
};

class PostgresDb : public Db {
 public:
  explicit PostgresDb(PGconn* conn) : conn_(conn) {}
  ~PostgresDb() override {
    cache_.clear();
    PQfinish(conn_);
  }

  Dialect dialect() const override { return Dialect::kPostgres; }

  void Exec(std::string_view sql) override {
    std::string text(sql);
    PGresult* r = PQexec(conn_, text.c_str());
    Check(r, text);
    PQclear(r);
  }

  int Changes() const override { return changes_; }

  void Begin() override { Exec("BEGIN"); }

  // COMMIT of a transaction that an error aborted succeeds, as a ROLLBACK: that must not pass for
  // a commit.
  void Commit() override {
    PGresult* r = PQexec(conn_, "COMMIT");
    Check(r, "COMMIT");
    std::string tag = PQcmdStatus(r);
    PQclear(r);
    if (tag != "COMMIT") throw DbError("postgres: the transaction was rolled back (" + tag + ")");
  }

  void Reconnect() override {
    if (PQstatus(conn_) == CONNECTION_OK) return;
    // Prepared statements live in the session that is gone.
    cache_.clear();
    PQreset(conn_);
  }

  // Throws, freeing r, unless r is a success.
  void Check(PGresult* r, std::string_view sql) {
    ExecStatusType st = PQresultStatus(r);
    if (st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK) {
      const char* n = PQcmdTuples(r);
      changes_ = n[0] != '\0' ? std::atoi(n) : 0;
      return;
    }
    std::string message = Trimmed(r != nullptr ? PQresultErrorMessage(r) : PQerrorMessage(conn_));
    if (message.empty()) message = Trimmed(PQerrorMessage(conn_));
    PQclear(r);
    throw DbError(fmt::format("postgres: {} ({})", message, sql));
  }

  PGconn* conn() const { return conn_; }

 protected:
  Statement* Prepare(const std::string& sql) override {
    auto it = cache_.find(sql);
    if (it != cache_.end()) return it->second.get();
    PostgresSql translated = ToPostgres(sql);
    std::string name = fmt::format("s{}", ++prepared_);
    PGresult* r = PQprepare(conn_, name.c_str(), translated.sql.c_str(), 0, nullptr);
    Check(r, sql);
    PQclear(r);
    auto stmt = std::make_unique<PostgresStatement>(this, std::move(name), sql, translated.params);
    return cache_.emplace(sql, std::move(stmt)).first->second.get();
  }

 private:
  PGconn* conn_;
  int changes_ = 0;
  uint64_t prepared_ = 0;
  std::unordered_map<std::string, std::unique_ptr<PostgresStatement>> cache_;
};

bool PostgresStatement::Next() {
  if (result_ == nullptr) {
    std::vector<const char*> values(values_.size());
    std::vector<int> lengths(values_.size());
    for (size_t i = 0; i < values_.size(); i++) {
      values[i] = values_[i] ? values_[i]->data() : nullptr;
      lengths[i] = values_[i] ? static_cast<int>(values_[i]->size()) : 0;
    }
    PGresult* r = PQexecPrepared(db_->conn(), name_.c_str(), static_cast<int>(values.size()), values.data(),
                                 lengths.data(), binary_.data(), 0);
    db_->Check(r, sql_);
    result_ = r;
  }
  return ++row_ < PQntuples(result_);
}

void IgnoreNotice(void*, const char*) {}

}  // namespace

base::Result<std::unique_ptr<Db>> OpenPostgres(const std::string& uri) {
  PGconn* conn = PQconnectdb(uri.c_str());
  if (PQstatus(conn) != CONNECTION_OK) {
    std::string message = Trimmed(PQerrorMessage(conn));
    PQfinish(conn);
    return base::Errorf("connect to PostgreSQL: {}", message);
  }
  // "relation already exists, skipping" and the like are not the log's business.
  PQsetNoticeProcessor(conn, IgnoreNotice, nullptr);
  return std::unique_ptr<Db>(std::make_unique<PostgresDb>(conn));
}

}  // namespace tavrin::server
