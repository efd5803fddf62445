#pragma once

// The pairing broker: the /ws WebSocket that relays pairing messages between mutual contacts.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/mutex.h"
#include "server/cluster.h"
#include "server/http_server.h"
#include "server/services.h"

namespace tavrin::server {

// How many broker connections an instance takes. Each instance counts its own connections only, so
// behind a balancer with n instances an account may hold up to n times its share.
struct BrokerLimits {
  // Per account: this many for every computer it has registered, and as many before the first.
  size_t per_computer = 4;
  // Per client address (as ClientAddress counts it), all accounts together.
  size_t per_address = 64;
  // All connections; 0: the server sets a share of the descriptors it may open.
  size_t total = 0;
};

// The pairing broker behind /ws: relays pair_invite as pair_incoming, pair_accept as pair_accepted
// and pair_reject as pair_rejected to every live connection of "to_user_id", with the sender's
// "from_user_id" and "from_name" filled in from the account. Only mutual contacts reach each other,
// and a "syncthing_id" must be one of the sender's registered computers. With a Cluster, the
// recipient may be connected to another server instance.
class Broker {
 public:
  Broker(const Services& services, const BrokerLimits& limits);

  // For HttpServerOptions::websocket: checks the access token in the query ("token=") and the
  // limits, which refuse with 429 (the account's or the address's share taken) or 503 (all taken).
  WebSocketAccept Acceptor();

  // Reach users connected to other instances through it; set before the first connection.
  void SetCluster(Cluster* cluster) { cluster_ = cluster; }
  Cluster::Hooks ClusterHooks();

  // Whether the user has a connection here or at another live instance.
  bool IsConnected(const std::string& user_id) const;
  // Sends an envelope to every connection of the user, wherever it is; false when none was found.
  bool Send(const std::string& user_id, const std::string& envelope);
  // Send for a message of the broker's own, in its envelope.
  bool SendToUser(const std::string& user_id, const std::string& type, const base::OrderedJson& payload);
  // Closes the connections opened with that sign-in's tokens, at every instance.
  void EndSession(const std::string& session_id);

 private:
  class Session;
  friend class Session;

  // The counts of connections accepted here (from the upgrade on, so that a burst of upgrades is
  // counted exactly) and not yet ended.
  std::optional<Response> Refusal(const std::string& user_id, size_t user_limit, const std::string& address) const
      REQUIRES(mu_);
  void Release(const std::string& user_id, const std::string& address);

  void Join(const Caller& caller, const std::shared_ptr<WebSocketConnection>& conn);
  void Leave(const std::string& user_id, const std::shared_ptr<WebSocketConnection>& conn);
  void Handle(const Caller& from, const std::shared_ptr<WebSocketConnection>& conn, std::string_view text);
  std::vector<std::shared_ptr<WebSocketConnection>> ConnectionsOf(const std::string& user_id) const;
  void SendHere(const std::string& user_id, const std::string& envelope) const;
  void EndSessionHere(const std::string& session_id);
  std::vector<std::string> UsersHere() const;

  const Services& services_;
  const BrokerLimits limits_;
  Cluster* cluster_ = nullptr;
  struct Live {
    std::weak_ptr<WebSocketConnection> conn;
    std::string session_id;
  };
  mutable base::Mutex mu_;
  std::multimap<std::string, Live> conns_ GUARDED_BY(mu_);  // by user ID
  std::map<std::string, size_t> per_user_ GUARDED_BY(mu_);
  std::map<std::string, size_t> per_address_ GUARDED_BY(mu_);
  size_t total_ GUARDED_BY(mu_) = 0;
};

}  // namespace tavrin::server
