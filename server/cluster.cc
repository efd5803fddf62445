// Broker traffic between instances through PostgreSQL LISTEN/NOTIFY, a mailbox table for long
// messages, and presence rows that each instance keeps beating.
#include "server/cluster.h"

#include <libpq-fe.h>
#include <poll.h>

#include <initializer_list>
#include <utility>

#include <fmt/format.h>

#include "base/random.h"

namespace tavrin::server {
namespace {

// Every instance listens here too, for what concerns all of them.
constexpr const char* kBroadcastChannel = "tavrin_broker";
// NOTIFY refuses a payload of this many bytes or more.
constexpr size_t kNotifyLimit = 8000;
// The database's clock, so that instances on machines whose clocks differ agree on who is alive.
constexpr const char* kNowMillis = "(extract(epoch FROM clock_timestamp()) * 1000)::bigint";

std::string ChannelOf(const std::string& instance_id) { return "tavrin_" + instance_id; }

using ResultPtr = std::unique_ptr<PGresult, decltype(&PQclear)>;

}  // namespace

struct Cluster::Conn {
  PGconn* pg = nullptr;

  Conn() = default;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  ~Conn() { PQfinish(pg); }

  // Runs one statement with text parameters ($1, $2, ...). Throws DbError.
  ResultPtr Exec(const std::string& sql, std::initializer_list<std::string> params = {}) const {
    std::vector<const char*> values;
    for (const auto& p : params) values.push_back(p.c_str());
    ResultPtr r(
        PQexecParams(pg, sql.c_str(), static_cast<int>(values.size()), nullptr, values.data(), nullptr, nullptr, 0),
        &PQclear);
    ExecStatusType st = PQresultStatus(r.get());
    if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) {
      throw DbError(fmt::format("postgres: {} ({})", PQerrorMessage(pg), sql));
    }
    return r;
  }
};

base::Result<std::unique_ptr<Cluster>> Cluster::Start(const std::string& uri, Store& store,
                                                      std::chrono::milliseconds ttl, Hooks hooks) {
  auto listen = std::make_unique<Conn>();
  listen->pg = PQconnectdb(uri.c_str());
  if (PQstatus(listen->pg) != CONNECTION_OK) {
    return base::Errorf("connect to PostgreSQL for the broker: {}", PQerrorMessage(listen->pg));
  }
  std::unique_ptr<Cluster> cluster(new Cluster(store, ttl, std::move(hooks), std::move(listen)));
  try {
    cluster->Join();
  } catch (const DbError& e) {
    return base::Errorf("join the broker cluster: {}", e.what());
  }
  cluster->thread_ = std::thread([c = cluster.get()] { c->Run(); });
  return cluster;
}

Cluster::Cluster(Store& store, std::chrono::milliseconds ttl, Hooks hooks, std::unique_ptr<Conn> listen)
    : store_(store),
      ttl_(ttl),
      hooks_(std::move(hooks)),
      id_([] {
        auto bytes = base::RandomBytes(12);
        if (!bytes) throw DbError(bytes.error().message());
        return base::HexEncode(*bytes);
      }()),
      listen_(std::move(listen)) {}

Cluster::~Cluster() { Stop(); }

void Cluster::Stop() {
  {
    base::MutexLock lock(mu_);
    if (stop_) return;
    stop_ = true;
  }
  wake_.Wake();
  if (thread_.joinable()) thread_.join();
  try {
    store_.With([&](Db& db) { db.Sql("DELETE FROM broker_instances WHERE id = ?", id_).Run(); });
  } catch (const DbError&) {
    // The rows expire by themselves when the database cannot be reached.
  }
}

// (Re)announces this instance and everyone connected here; after a start, or a lost connection.
void Cluster::Join() {
  listen_->Exec(fmt::format("LISTEN \"{}\"", ChannelOf(id_)));
  listen_->Exec(fmt::format("LISTEN {}", kBroadcastChannel));
  listen_->Exec(fmt::format("INSERT INTO broker_instances (id, seen_at) VALUES ($1, {}) "
                            "ON CONFLICT (id) DO UPDATE SET seen_at = excluded.seen_at",
                            kNowMillis),
                {id_});
  std::vector<std::string> users = hooks_.local_users ? hooks_.local_users() : std::vector<std::string>{};
  Flush({users.begin(), users.end()});
}

void Cluster::Beat() {
  auto r = listen_->Exec(fmt::format("UPDATE broker_instances SET seen_at = {} WHERE id = $1", kNowMillis), {id_});
  // Another instance took us for dead (we were stalled longer than ttl): start again.
  if (std::string(PQcmdTuples(r.get())) == "0") Join();
  listen_->Exec(fmt::format("DELETE FROM broker_instances WHERE seen_at < {} - $1", kNowMillis),
                {std::to_string(ttl_.count())});
}

void Cluster::Flush(const std::set<std::string>& users) {
  if (users.empty()) return;
  std::vector<std::string> here = hooks_.local_users ? hooks_.local_users() : std::vector<std::string>{};
  std::set<std::string> connected(here.begin(), here.end());
  for (const auto& user : users) {
    if (connected.count(user) != 0) {
      listen_->Exec("INSERT INTO broker_presence (instance_id, user_id) VALUES ($1, $2) ON CONFLICT DO NOTHING",
                    {id_, user});
    } else {
      listen_->Exec("DELETE FROM broker_presence WHERE instance_id = $1 AND user_id = $2", {id_, user});
    }
  }
}

void Cluster::Receive() {
  if (PQconsumeInput(listen_->pg) == 0) throw DbError(fmt::format("postgres: {}", PQerrorMessage(listen_->pg)));
  std::vector<std::pair<std::string, std::string>> got;
  while (PGnotify* n = PQnotifies(listen_->pg)) {
    got.emplace_back(n->relname, n->extra);
    PQfreemem(n);
  }
  for (const auto& [channel, payload] : got) {
    if (payload.size() < 2) continue;
    std::string_view rest = std::string_view(payload).substr(2);
    if (channel == kBroadcastChannel) {
      if (payload[0] == 's' && hooks_.end_session) hooks_.end_session(std::string(rest));
    } else if (payload[0] == 'u') {
      size_t nl = rest.find('\n');
      if (nl != std::string_view::npos && hooks_.deliver) {
        hooks_.deliver(std::string(rest.substr(0, nl)), std::string(rest.substr(nl + 1)));
      }
    } else if (payload[0] == 'm') {
      auto r = listen_->Exec("DELETE FROM broker_mailbox WHERE id = $1 AND instance_id = $2 RETURNING user_id, body",
                             {std::string(rest), id_});
      if (PQntuples(r.get()) == 1 && hooks_.deliver)
        hooks_.deliver(PQgetvalue(r.get(), 0, 0), PQgetvalue(r.get(), 0, 1));
    }
  }
}

void Cluster::Run() {
  using Clock = std::chrono::steady_clock;
  const auto period = ttl_ / 3;
  auto next_beat = Clock::now() + period;
  bool healthy = true;
  for (;;) {
    std::set<std::string> dirty;
    {
      base::MutexLock lock(mu_);
      if (stop_) return;
      dirty.swap(dirty_);
    }
    try {
      if (!healthy || PQstatus(listen_->pg) != CONNECTION_OK) {
        PQreset(listen_->pg);
        if (PQstatus(listen_->pg) != CONNECTION_OK) throw DbError("postgres: reconnecting");
        Join();
        healthy = true;
      }
      Flush(dirty);
      if (Clock::now() >= next_beat) {
        Beat();
        next_beat = Clock::now() + period;
      }
      Receive();
    } catch (const DbError&) {
      // The database went away: keep what was to be written, reconnect on the next round.
      base::MutexLock lock(mu_);
      dirty_.insert(dirty.begin(), dirty.end());
      healthy = false;
    }
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next_beat - Clock::now());
    pollfd fds[2] = {{PQsocket(listen_->pg), POLLIN, 0}, {wake_.fd(), POLLIN, 0}};
    ::poll(fds, 2, static_cast<int>(std::max<int64_t>(wait.count(), 0)) + (healthy ? 0 : 200));
    wake_.Drain();
  }
}

void Cluster::PresenceChanged(const std::string& user_id) {
  {
    base::MutexLock lock(mu_);
    dirty_.insert(user_id);
  }
  wake_.Wake();
}

bool Cluster::IsPresent(const std::string& user_id) {
  return store_.With([&](Db& db) {
    return db
        .Sql(fmt::format("SELECT 1 FROM broker_presence p JOIN broker_instances i ON i.id = p.instance_id "
                         "WHERE p.user_id = ? AND i.seen_at >= {} - ? LIMIT 1",
                         kNowMillis),
             user_id, static_cast<int64_t>(ttl_.count()))
        .Next();
  });
}

bool Cluster::Send(const std::string& user_id, const std::string& text) {
  return store_.With([&](Db& db) {
    std::vector<std::string> instances;
    {
      Query q = db.Sql(fmt::format("SELECT p.instance_id FROM broker_presence p "
                                   "JOIN broker_instances i ON i.id = p.instance_id "
                                   "WHERE p.user_id = ? AND p.instance_id <> ? AND i.seen_at >= {} - ?",
                                   kNowMillis),
                       user_id, id_, static_cast<int64_t>(ttl_.count()));
      while (q.Next()) instances.push_back(q.Text(0));
    }
    std::string payload = "u " + user_id + "\n" + text;
    for (const auto& instance : instances) {
      if (payload.size() < kNotifyLimit) {
        db.Sql("SELECT pg_notify(?, ?)", ChannelOf(instance), payload).Run();
        continue;
      }
      // The notification goes out at COMMIT, when the row can be read.
      Tx tx(db);
      Query q = db.Sql("INSERT INTO broker_mailbox (instance_id, user_id, body) VALUES (?, ?, ?) RETURNING id",
                       instance, user_id, text);
      if (!q.Next()) throw DbError("INSERT ... RETURNING gave no row");
      std::string id = std::to_string(q.Int(0));
      db.Sql("SELECT pg_notify(?, ?)", ChannelOf(instance), "m " + id).Run();
      tx.Commit();
    }
    return !instances.empty();
  });
}

void Cluster::EndSession(const std::string& session_id) {
  store_.With([&](Db& db) { db.Sql("SELECT pg_notify(?, ?)", kBroadcastChannel, "s " + session_id).Run(); });
}

}  // namespace tavrin::server
