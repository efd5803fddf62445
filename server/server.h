#pragma once

// The whole tavrin-server, as its command and the tests start it.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "server/auth.h"
#include "server/broker.h"
#include "server/crypto.h"
#include "server/services.h"

namespace tavrin::server {

struct ServerOptions {
  std::string address = "127.0.0.1";
  uint16_t port = 8080;                           // 0: any free port
  std::string data_dir = "./tavrin-server-data";  // the SQLite database, unless `database`, and the key
  // Empty: the SQLite file in data_dir. A "postgres://" URI: that PostgreSQL database, which
  // several instances may share (each with the same secret.key); the broker then spans them.
  std::string database;
  // How long a stopped instance's broker connections still count as online (PostgreSQL only).
  std::chrono::milliseconds presence_ttl{15000};
  std::string releases_dir;  // empty: no downloads
  int threads = 4;
  std::chrono::seconds access_ttl{15 * 60};
  std::chrono::seconds refresh_ttl{30 * 24 * 3600};
  PasswordCost password_cost = PasswordCost::Interactive();
  Now now = [] { return std::chrono::system_clock::now(); };
  // Pages that may call POST /auth/register from the browser.
  std::vector<std::string> cors_origins = {"http://localhost:18080", "http://127.0.0.1:18080"};
  std::chrono::milliseconds websocket_idle{60000};
  // Sign-in, registration and broker connection limits; tests set their own.
  AccountLimits account_limits;
  BrokerLimits broker_limits;
  // Load balancers in front of this instance (IP addresses): the client address of a request they
  // pass is the one they write in X-Forwarded-For. Any other peer is its own client.
  std::vector<std::string> trusted_proxies;
  // HTTP connections open at once from one client address (ConnectionAddress: a trusted proxy's
  // are not counted); more are refused with 429 as they are accepted. 0: no limit.
  size_t connections_per_address = 256;
  // HTTP connections open at once in all; 0: a share of the descriptors the process may open,
  // which leaves the broker its half and a reserve for the database, files and logs.
  size_t max_connections = 0;
  // The time a request's head has to arrive whole (new connections: from their accept).
  std::chrono::milliseconds head_timeout{10000};
  std::function<void(const std::string&)> log;  // one line per request; none when unset
};

// Raises the process's soft limit on open descriptors to its hard limit, since the shares of the
// connections are taken from it; returns the soft limit in force afterwards.
size_t RaiseDescriptorLimit();

// The HTTP connections a process allowed `descriptors` may serve at once, when `broker` of them
// go to the broker's WebSockets: what is left after a reserve for the listener, the database, logs
// and the like, halved, as each connection may also hold a release file open.
size_t HttpConnectionShare(size_t descriptors, size_t broker);

// The whole server: storage in data_dir, the HTTP API, the pairing broker and the downloads.
class Server {
 public:
  static base::Result<std::unique_ptr<Server>> Start(ServerOptions options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  uint16_t port() const;
  // "http://ADDRESS:PORT"
  std::string BaseURL() const;
  // Ends every connection and closes the database. Idempotent.
  void Stop();

  struct Impl;

 private:
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tavrin::server
