#pragma once

// The account: registration, sign-in (through the agent, or directly when there is none),
// sign-out, the signed-in flag and the user's profile.

#include <string>

#include "base/context.h"
#include "base/error.h"
#include "ui/attached.h"
#include "ui/http.h"
#include "ui/provider.h"
#include "ui/server_url.h"

namespace tavrin::ui {

class AccountArea {
 public:
  // desktop may be null; it hears of each sign-in through the agent.
  AccountArea(StateProvider& provider, AccountAddress& address, const HttpClients& clients, Desktop* desktop);

  void HandleRegister(Request& r, ResponseWriter& w);
  void HandleLogin(Request& r, ResponseWriter& w);
  void HandleAuth(Request& r, ResponseWriter& w);
  void HandleMe(Request& r, ResponseWriter& w);
  void HandleLogout(Request& r, ResponseWriter& w);

 private:
  // The sign-in at base without an agent; the token goes to the stand-in for its account calls.
  base::Status DirectLogin(const base::ContextPtr& ctx, const std::string& base, const std::string& email,
                           const std::string& password);

  StateProvider& provider_;
  AccountAddress& address_;
  const HttpClients& clients_;
  Desktop* const desktop_;
};

}  // namespace tavrin::ui
