#pragma once

// Accounts and sign-in sessions: registration, sign-in, token refresh, sign-out and /me.

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <variant>

#include "server/crypto.h"
#include "server/http.h"
#include "server/services.h"
#include "server/sign_in_limit.h"
#include "server/worker_pool.h"

namespace tavrin::server {

struct AccountOptions {
  std::chrono::seconds access_ttl{15 * 60};
  std::chrono::seconds refresh_ttl{30 * 24 * 3600};
  PasswordCost password_cost = PasswordCost::Interactive();
  // Failed sign-ins allowed per account and per client address within the window.
  size_t sign_in_limit = 10;
  std::chrono::seconds sign_in_window{60};
  // Password hashing runs on these threads only; a burst beyond the queue gets 503.
  int hashing_threads = 2;
  size_t hashing_queue = 64;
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
  Response Register(const Request& req);
  Response Login(const Request& req);
  Response Refresh(const Request& req);
  Response Logout(const Request& req, const Caller& caller);

  // Runs work on the hashing threads and answers with its result; when the queue is full,
  // refused runs instead and the answer is 503.
  Response OffThread(std::function<Response()> work, std::function<void()> refused = {});

  // New access and refresh tokens in the session; inside the caller's transaction.
  base::OrderedJson IssueTokens(Db& db, const std::string& session_id);

  Store& store_;
  Now now_;
  AccountOptions options_;
  // Verified against when the e-mail is unknown, so a miss costs as much as a wrong password.
  std::string dummy_hash_;
  std::function<void(const std::string&)> session_ended_;
  SignInLimit sign_in_limit_;
  WorkerPool hashing_;
};

}  // namespace tavrin::server
