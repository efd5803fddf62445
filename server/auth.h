#pragma once

// Accounts and sign-in sessions: registration, sign-in, token refresh, sign-out and /me.

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "base/mutex.h"
#include "server/crypto.h"
#include "server/http.h"
#include "server/services.h"
#include "server/sign_in_limit.h"
#include "server/worker_pool.h"

namespace tavrin::server {

// How many sign-ins and registrations a client gets. Counted per server instance (see README).
struct AccountLimits {
  // Failed sign-ins per (account, client address) and per client address within sign_in_window.
  size_t failures_per_pair = 10;
  size_t failures_per_address = 30;
  std::chrono::seconds sign_in_window{60};
  // Failed sign-ins per account from everywhere, within account_window: slow enough that guessing
  // from many addresses gets little done, and never counted against, nor closed to, an address
  // the account has signed in from before (its latest few, within known_address_ttl), so that
  // nobody can use it to lock the owner out.
  size_t failures_per_account = 100;
  std::chrono::seconds account_window{3600};
  std::chrono::seconds known_address_ttl{30 * 24 * 3600};
  // Registrations per client address, whether they succeed or not.
  size_t registrations_per_minute = 5;
  size_t registrations_per_hour = 20;
};

struct AccountOptions {
  std::chrono::seconds access_ttl{15 * 60};
  std::chrono::seconds refresh_ttl{30 * 24 * 3600};
  PasswordCost password_cost = PasswordCost::Interactive();
  AccountLimits limits;
  // Password hashing runs on threads of its own, sign-ins and registrations apart, so that a
  // flood of registrations cannot take the sign-ins' share. A burst beyond a queue gets 503.
  int hashing_threads = 2;
  size_t hashing_queue = 64;
  int registration_threads = 1;
  size_t registration_queue = 16;
  std::function<void(const std::string&)> log;  // internal errors; none when unset
};

// Accounts, sign-in sessions and their tokens: /auth/register, /auth/login, /auth/refresh,
// /auth/logout, /me.
class Accounts {
 public:
  Accounts(Store& store, Now now, AccountOptions options);
  ~Accounts();

  // Fails only when the random source does.
  base::Status Init();

  // services must outlive the routes.
  void AddRoutes(Router& router, const Services& services);

  // The caller behind a bearer access token, or the 401 to answer.
  std::variant<Caller, Response> Authenticate(std::string_view access_token);
  bool SessionExists(const std::string& session_id);

  // Called with the ID of every session that ends (sign-out, a reused refresh token), after the
  // fact. Set before serving.
  void OnSessionEnded(std::function<void(const std::string& session_id)> callback);

  // Lets the hashing in progress finish and drops what is queued. Before the HTTP server goes.
  void Stop();

 private:
  Response Register(const Request& req, const std::string& client);
  Response Login(const Request& req, const std::string& client);
  Response Refresh(const Request& req);
  Response Logout(const Request& req, const Caller& caller);

  // Runs work on the pool's threads and answers with its result; when the queue is full, refused
  // runs instead and the answer is 503.
  Response OffThread(WorkerPool& pool, std::function<Response()> work, std::function<void()> refused = {});

  // Whether the account has signed in from the client address lately; Add records a sign-in.
  bool IsKnownAddress(const std::string& email, const std::string& client, int64_t now_ms);
  void AddKnownAddress(const std::string& email, const std::string& client, int64_t now_ms);

  // New access and refresh tokens in the session; inside the caller's transaction.
  base::OrderedJson IssueTokens(Db& db, const std::string& session_id);

  Store& store_;
  Now now_;
  AccountOptions options_;
  // Verified against when the e-mail is unknown, so a miss costs as much as a wrong password.
  std::string dummy_hash_;
  std::function<void(const std::string&)> session_ended_;
  SignInLimit attempts_;
  base::Mutex known_mu_;
  // By e-mail: the latest client addresses it signed in from, each with the time (Unix
  // milliseconds), oldest first.
  std::unordered_map<std::string, std::vector<std::pair<std::string, int64_t>>> known_ GUARDED_BY(known_mu_);
  size_t known_sweep_at_ GUARDED_BY(known_mu_) = 1024;
  WorkerPool hashing_;
  WorkerPool registration_hashing_;
};

}  // namespace tavrin::server
