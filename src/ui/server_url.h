#pragma once

// The account server's address as the dashboard holds it, and the dashboard's own outgoing HTTP
// clients, for what it still asks of servers itself: the address check, the direct sign-in without
// an agent, the release manifest.

#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"

namespace tavrin::base {
class HttpClient;
}

namespace tavrin::ui {

class StateProvider;

// An account server address the user typed, as a base URL without a trailing slash, or why it is
// refused: it must be an absolute http(s) URL without user, query or fragment, and plain http only
// for a loopback host (127.0.0.0/8, ::1, localhost), so that passwords and tokens never cross a
// network in clear.
base::Result<std::string> CheckServerURL(const std::string& url);

// The address saved in Settings or by a sign-in elsewhere, else the provider's.
class AccountAddress {
 public:
  explicit AccountAddress(StateProvider& provider);

  std::string Get();
  void Save(const std::string& url);

 private:
  StateProvider& provider_;
  base::Mutex mu_;
  std::string saved_ GUARDED_BY(mu_);
};

// The shared clients: direct for loopback addresses, else through any configured proxy. No time
// limit of their own.
class HttpClients {
 public:
  HttpClients();
  ~HttpClients();
  HttpClients(const HttpClients&) = delete;
  HttpClients& operator=(const HttpClients&) = delete;

  const base::HttpClient& For(const std::string& url) const;

 private:
  std::unique_ptr<base::HttpClient> proxied_;
  std::unique_ptr<base::HttpClient> direct_;
};

// Asks the account server at base for an answer, any answer below 500, within a few seconds.
base::Status ProbeServer(const base::ContextPtr& ctx, const HttpClients& clients, const std::string& base);

}  // namespace tavrin::ui
