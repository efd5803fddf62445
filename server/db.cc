// Opening a store, transactions that roll back unless committed, and the connection pool.
#include "server/db.h"

namespace tavrin::server {

bool Db::IsPostgres(std::string_view target) {
  return target.substr(0, 11) == "postgres://" || target.substr(0, 13) == "postgresql://";
}

base::Result<std::unique_ptr<Db>> Db::Open(const std::string& target) {
  return IsPostgres(target) ? OpenPostgres(target) : OpenSqlite(target);
}

Tx::Tx(Db& db) : db_(db) { db_.Begin(); }

Tx::~Tx() {
  if (!done_) {
    try {
      db_.Exec("ROLLBACK");
    } catch (const DbError&) {
      // Nothing to undo when BEGIN itself failed or the database already rolled back.
    }
  }
}

void Tx::Commit() {
  db_.Commit();
  done_ = true;
}

Store::Store(std::vector<std::unique_ptr<Db>> dbs) : dialect_(dbs.at(0)->dialect()), dbs_(std::move(dbs)) {
  for (auto& db : dbs_) idle_.push_back(db.get());
}

Store::Store(std::unique_ptr<Db> db)
    : Store([&] {
        std::vector<std::unique_ptr<Db>> one;
        one.push_back(std::move(db));
        return one;
      }()) {}

Store::Lease::Lease(Store& s) : store(s) {
  {
    base::MutexLock lock(store.mu_);
    while (store.idle_.empty()) store.freed_.Wait(store.mu_);
    db = store.idle_.back();
    store.idle_.pop_back();
  }
  // A broken connection is reopened here; if that fails too, the request's first query says so.
  db->Reconnect();
}

Store::Lease::~Lease() {
  {
    base::MutexLock lock(store.mu_);
    store.idle_.push_back(db);
  }
  store.freed_.NotifyOne();
}

}  // namespace tavrin::server
