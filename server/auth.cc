// The account routes: registration, throttled sign-in, refresh-token rotation that ends a session
// whose rotated token comes back, sign-out, and the access-token check behind every other route.
#include "server/auth.h"

#include <algorithm>

#include <fmt/format.h>

namespace tavrin::server {
namespace {

constexpr size_t kMinPassword = 8;
constexpr size_t kMaxPassword = 1024;
// Addresses remembered per account for its ceiling: home, work, phone and some travel.
constexpr size_t kKnownAddressesPerAccount = 16;

base::OrderedJson UserJson(const std::string& id, const std::string& email, const std::string& name,
                           int64_t created_at) {
  base::OrderedJson u;
  u["id"] = id;
  u["email"] = email;
  u["display_name"] = name;
  u["totp_enabled"] = false;
  u["created_at"] = FormatMillis(created_at);
  return u;
}

// 429 "<what>, try again in N s", with N in Retry-After too.
Response TooMany(std::chrono::milliseconds wait, std::string_view what) {
  int64_t seconds = std::chrono::ceil<std::chrono::seconds>(wait).count();
  Response r = ErrorResponse(429, fmt::format("{}, try again in {} s", what, seconds));
  r.headers.Add("Retry-After", std::to_string(seconds));
  return r;
}

std::string Trim(std::string s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
  size_t i = 0;
  while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) i++;
  return s.substr(i);
}

}  // namespace

Accounts::Accounts(Store& store, Now now, AccountOptions options)
    : store_(store),
      now_(std::move(now)),
      options_(std::move(options)),
      hashing_(options_.hashing_threads, options_.hashing_queue),
      registration_hashing_(options_.registration_threads, options_.registration_queue) {}

Accounts::~Accounts() { Stop(); }

void Accounts::Stop() {
  hashing_.Stop();
  registration_hashing_.Stop();
}

void Accounts::OnSessionEnded(std::function<void(const std::string&)> callback) {
  session_ended_ = std::move(callback);
}

Response Accounts::OffThread(WorkerPool& pool, std::function<Response()> work, std::function<void()> refused) {
  return Deferred([this, &pool, work = std::move(work), refused = std::move(refused)](const Respond& respond) {
    bool queued = pool.Submit([this, work, respond] {
      Response r;
      try {
        r = work();
      } catch (const std::exception& e) {
        if (options_.log) options_.log(fmt::format("internal error: {}", e.what()));
        r = ErrorResponse(500, "internal server error");
      }
      respond(std::move(r));
    });
    if (!queued) {
      if (refused) refused();
      respond(ErrorResponse(503, "server busy, try again shortly"));
    }
  });
}

base::Status Accounts::Init() {
  auto filler = NewToken();
  if (!filler) return filler.error();
  auto hash = HashPassword(*filler, options_.password_cost);
  if (!hash) return hash.error();
  dummy_hash_ = *hash;
  return base::Ok();
}

void Accounts::AddRoutes(Router& router, const Services& services) {
  router.Add("POST", "/auth/register",
             [this, &services](const Request& r, const Params&) { return Register(r, ClientAddress(services, r)); });
  router.Add("POST", "/auth/login",
             [this, &services](const Request& r, const Params&) { return Login(r, ClientAddress(services, r)); });
  router.Add("POST", "/auth/refresh", [this](const Request& r, const Params&) { return Refresh(r); });
  router.Add("POST", "/auth/logout",
             Authed(services, [this](const Request& r, const Caller& c, const Params&) { return Logout(r, c); }));
  router.Add("GET", "/me", Authed(services, [this](const Request&, const Caller& c, const Params&) {
               return store_.With([&](Db& db) {
                 Query q = db.Sql("SELECT created_at FROM users WHERE id = ?", c.user_id);
                 if (!q.Next()) return ErrorResponse(404, "account not found");
                 return JsonResponse(200, UserJson(c.user_id, c.email, c.display_name, q.Int(0)));
               });
             }));
}

Response Accounts::Register(const Request& req, const std::string& client) {
  auto [body, bad] = ParseObject(req);
  if (bad) return *bad;
  Response err;
  auto email_text = RequiredString(body, "email", &err);
  if (!email_text) return err;
  auto password = RequiredString(body, "password", &err);
  if (!password) return err;
  auto name = OptionalString(body, "display_name", &err);
  if (!name) return err;

  std::string email = NormalizeEmail(*email_text);
  if (email.empty()) return ErrorResponse(400, "not a valid e-mail address");
  if (password->size() < kMinPassword) {
    return ErrorResponse(400, fmt::format("password must have at least {} characters", kMinPassword));
  }
  if (auto e = TooLong("password", *password, kMaxPassword)) return *e;
  std::string display_name = Trim(*name);
  if (display_name.empty()) display_name = email.substr(0, email.find('@'));
  if (auto e = TooLong("display_name", display_name, 200)) return *e;

  // Counted once the request is well-formed, because from here on each one costs a hash.
  const AccountLimits& l = options_.limits;
  std::vector<Quota> quotas = {{"registrations/minute " + client, l.registrations_per_minute, std::chrono::minutes(1)},
                               {"registrations/hour " + client, l.registrations_per_hour, std::chrono::hours(1)}};
  if (auto wait = attempts_.Reserve(quotas, ToMillis(now_()))) {
    return TooMany(*wait, "too many registrations from this address");
  }

  return OffThread(registration_hashing_, [this, email, display_name, password = *password] {
    // Hashing is slow on purpose; it runs before the database is held.
    auto hash = HashPassword(password, options_.password_cost);
    if (!hash) throw DbError(hash.error().message());
    std::string id = MustNewId();
    int64_t now = ToMillis(now_());
    return store_.With([&](Db& db) {
      Tx tx(db);
      if (db.Sql("SELECT 1 FROM users WHERE email = ?", email).Next()) {
        return ErrorResponse(409, "an account with this e-mail address already exists");
      }
      db.Sql("INSERT INTO users (id, email, display_name, password_hash, created_at) VALUES (?, ?, ?, ?, ?)", id, email,
             display_name, *hash, now)
          .Run();
      tx.Commit();
      return JsonResponse(201, UserJson(id, email, display_name, now));
    });
  });
}

Response Accounts::Login(const Request& req, const std::string& client) {
  auto [body, bad] = ParseObject(req);
  if (bad) return *bad;
  Response err;
  auto email_text = RequiredString(body, "email", &err, true);
  if (!email_text) return err;
  auto password = RequiredString(body, "password", &err, true);
  if (!password) return err;
  auto device_name = OptionalString(body, "device_name", &err);
  if (!device_name) return err;
  if (auto e = TooLong("device_name", *device_name, 200)) return *e;
  if (auto e = TooLong("password", *password, kMaxPassword)) return *e;

  std::string email = NormalizeEmail(*email_text);
  int64_t attempted_at = ToMillis(now_());
  // Failures are counted where they can only close the door on the one who failed: the pair of
  // account and address, and the address for all accounts. The account's own ceiling spares the
  // addresses it signed in from. A text that is no address names no account: only the address
  // is counted then.
  const AccountLimits& l = options_.limits;
  std::vector<Quota> quotas = {{"sign-ins from " + client, l.failures_per_address, l.sign_in_window}};
  if (!email.empty()) {
    quotas.push_back({"sign-ins to " + email + " from " + client, l.failures_per_pair, l.sign_in_window});
    if (!IsKnownAddress(email, client, attempted_at)) {
      quotas.push_back({"sign-ins to " + email, l.failures_per_account, l.account_window});
    }
  }
  if (auto wait = attempts_.Reserve(quotas, attempted_at)) {
    return TooMany(*wait, "too many attempts");
  }

  auto forgive = [this, quotas, attempted_at] { attempts_.Forgive(quotas, attempted_at); };
  return OffThread(
      hashing_,
      [this, email, client, password = *password, device_name = *device_name, forgive] {
        struct Found {
          std::string id, name, hash;
          int64_t created_at = 0;
        };
        std::optional<Found> user;
        if (!email.empty()) {
          user = store_.With([&](Db& db) -> std::optional<Found> {
            Query q = db.Sql("SELECT id, display_name, password_hash, created_at FROM users WHERE email = ?", email);
            if (!q.Next()) return std::nullopt;
            return Found{q.Text(0), q.Text(1), q.Text(2), q.Int(3)};
          });
        }
        bool ok = VerifyPassword(user ? user->hash : dummy_hash_, password) && user.has_value();
        if (!ok) return ErrorResponse(401, "invalid e-mail address or password");
        forgive();
        AddKnownAddress(email, client, ToMillis(now_()));

        std::string session_id = MustNewId();
        int64_t now = ToMillis(now_());
        return store_.With([&](Db& db) {
          Tx tx(db);
          db.Sql("DELETE FROM tokens WHERE expires_at < ?", now).Run();
          db.Sql("INSERT INTO sessions (id, user_id, device_name, created_at) VALUES (?, ?, ?, ?)", session_id,
                 user->id, device_name, now)
              .Run();
          base::OrderedJson out = IssueTokens(db, session_id);
          out["totp_pending"] = false;
          out["user"] = UserJson(user->id, email, user->name, user->created_at);
          tx.Commit();
          return JsonResponse(200, out);
        });
      },
      forgive);
}

bool Accounts::IsKnownAddress(const std::string& email, const std::string& client, int64_t now_ms) {
  base::MutexLock lock(known_mu_);
  auto it = known_.find(email);
  if (it == known_.end()) return false;
  int64_t ttl_ms = options_.limits.known_address_ttl.count() * 1000;
  return std::any_of(it->second.begin(), it->second.end(),
                     [&](const auto& seen) { return seen.first == client && now_ms - seen.second < ttl_ms; });
}

void Accounts::AddKnownAddress(const std::string& email, const std::string& client, int64_t now_ms) {
  base::MutexLock lock(known_mu_);
  int64_t ttl_ms = options_.limits.known_address_ttl.count() * 1000;
  // Accounts whose every address went stale go once the table has doubled; an account keeps its
  // latest few, so that signing in from ever new addresses cannot grow it without end.
  if (known_.size() >= known_sweep_at_) {
    std::erase_if(known_, [&](const auto& entry) { return now_ms - entry.second.back().second >= ttl_ms; });
    known_sweep_at_ = std::max<size_t>(1024, known_.size() * 2);
  }
  auto& seen = known_[email];
  std::erase_if(seen, [&](const auto& s) { return s.first == client; });
  seen.emplace_back(client, now_ms);
  if (seen.size() > kKnownAddressesPerAccount) seen.erase(seen.begin());
}

Response Accounts::Refresh(const Request& req) {
  auto [body, bad] = ParseObject(req);
  if (bad) return *bad;
  Response err;
  auto token = RequiredString(body, "refresh_token", &err, true);
  if (!token) return err;
  if (token->empty()) return ErrorResponse(401, "invalid refresh token");
  std::string hash = Sha256Hex(*token);
  int64_t now = ToMillis(now_());

  std::string ended;
  Response answer = store_.With([&](Db& db) {
    Tx tx(db);
    std::string session_id;
    int64_t expires_at = 0;
    bool revoked = false;
    {
      Query q = db.Sql("SELECT session_id, expires_at, revoked FROM tokens WHERE hash = ? AND kind = 'refresh'", hash);
      if (!q.Next()) return ErrorResponse(401, "invalid refresh token");
      session_id = q.Text(0);
      expires_at = q.Int(1);
      revoked = q.Int(2) != 0;
    }
    if (revoked) {
      // A rotated token came back: someone holds a copy. End the whole session.
      db.Sql("DELETE FROM sessions WHERE id = ?", session_id).Run();
      tx.Commit();
      ended = session_id;
      return ErrorResponse(401, "refresh token was already used; please sign in again");
    }
    if (expires_at <= now) return ErrorResponse(401, "refresh token expired; please sign in again");
    db.Sql("UPDATE tokens SET revoked = 1 WHERE hash = ?", hash).Run();
    db.Sql("DELETE FROM tokens WHERE expires_at < ?", now).Run();
    base::OrderedJson out = IssueTokens(db, session_id);
    tx.Commit();
    return JsonResponse(200, out);
  });
  if (!ended.empty() && session_ended_) session_ended_(ended);
  return answer;
}

// Ends the sign-in behind the access token, and the one the refresh token belongs to when the
// agent sends one of the same user's other sign-ins.
Response Accounts::Logout(const Request& req, const Caller& caller) {
  std::string refresh;
  if (!req.body.empty()) {
    auto [body, bad] = ParseObject(req);
    if (bad) return *bad;
    Response err;
    auto token = OptionalString(body, "refresh_token", &err);
    if (!token) return err;
    refresh = *token;
  }
  std::vector<std::string> ended = {caller.session_id};
  store_.With([&](Db& db) {
    Tx tx(db);
    if (!refresh.empty()) {
      // Scoped: the statement ends before the rows it read are deleted.
      Query q = db.Sql(
          "SELECT s.id FROM tokens t JOIN sessions s ON s.id = t.session_id "
          "WHERE t.hash = ? AND t.kind = 'refresh' AND s.user_id = ? AND s.id != ?",
          Sha256Hex(refresh), caller.user_id, caller.session_id);
      if (q.Next()) ended.push_back(q.Text(0));
    }
    for (const auto& id : ended) db.Sql("DELETE FROM sessions WHERE id = ?", id).Run();
    tx.Commit();
  });
  if (session_ended_) {
    for (const auto& id : ended) session_ended_(id);
  }
  return NoContent();
}

bool Accounts::SessionExists(const std::string& session_id) {
  return store_.With([&](Db& db) { return db.Sql("SELECT 1 FROM sessions WHERE id = ?", session_id).Next(); });
}

base::OrderedJson Accounts::IssueTokens(Db& db, const std::string& session_id) {
  auto access = NewToken();
  auto refresh = NewToken();
  if (!access || !refresh) throw DbError("secure random source failed");
  int64_t now = ToMillis(now_());
  int64_t access_expiry = now + std::chrono::duration_cast<std::chrono::milliseconds>(options_.access_ttl).count();
  int64_t refresh_expiry = now + std::chrono::duration_cast<std::chrono::milliseconds>(options_.refresh_ttl).count();
  db.Sql("INSERT INTO tokens (hash, session_id, kind, expires_at) VALUES (?, ?, 'access', ?)", Sha256Hex(*access),
         session_id, access_expiry)
      .Run();
  db.Sql("INSERT INTO tokens (hash, session_id, kind, expires_at) VALUES (?, ?, 'refresh', ?)", Sha256Hex(*refresh),
         session_id, refresh_expiry)
      .Run();
  base::OrderedJson out;
  out["access_token"] = *access;
  out["refresh_token"] = *refresh;
  out["token_type"] = "Bearer";
  out["expires_in"] = options_.access_ttl.count();
  return out;
}

std::variant<Caller, Response> Accounts::Authenticate(std::string_view access_token) {
  if (access_token.empty()) return ErrorResponse(401, "missing bearer token");
  std::string hash = Sha256Hex(access_token);
  int64_t now = ToMillis(now_());
  return store_.With([&](Db& db) -> std::variant<Caller, Response> {
    Query q = db.Sql(
        "SELECT t.expires_at, s.id, u.id, u.email, u.display_name FROM tokens t "
        "JOIN sessions s ON s.id = t.session_id JOIN users u ON u.id = s.user_id "
        "WHERE t.hash = ? AND t.kind = 'access'",
        hash);
    if (!q.Next()) return ErrorResponse(401, "invalid access token");
    if (q.Int(0) <= now) return ErrorResponse(401, "access token expired");
    return Caller{q.Text(2), q.Text(3), q.Text(4), q.Text(1)};
  });
}

}  // namespace tavrin::server
