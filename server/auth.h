#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <variant>

#include "server/crypto.h"
#include "server/http.h"
#include "server/services.h"

namespace tavrin::server {

struct AccountOptions {
  std::chrono::seconds access_ttl{15 * 60};
  std::chrono::seconds refresh_ttl{30 * 24 * 3600};
  PasswordCost password_cost = PasswordCost::Interactive();
};

// Accounts, sign-in sessions and their tokens: /auth/register, /auth/login, /auth/refresh, /me.
class Accounts {
 public:
  Accounts(Store& store, Now now, AccountOptions options);

  // Fails only when the random source does.
  base::Status Init();

  void AddRoutes(Router& router, const Services& services);

  // The caller behind a bearer access token, or the 401 to answer.
  std::variant<Caller, Response> Authenticate(std::string_view access_token);

 private:
  Response Register(const Request& req);
  Response Login(const Request& req);
  Response Refresh(const Request& req);

  // New access and refresh tokens in the session; inside the caller's transaction.
  base::OrderedJson IssueTokens(Db& db, const std::string& session_id);

  Store& store_;
  Now now_;
  AccountOptions options_;
  // Verified against when the e-mail is unknown, so a miss costs as much as a wrong password.
  std::string dummy_hash_;
};

}  // namespace tavrin::server
