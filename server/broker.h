#pragma once

// The pairing broker: the /ws WebSocket that relays pairing messages between mutual contacts.

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "server/cluster.h"
#include "server/http_server.h"
#include "server/services.h"

namespace tavrin::server {

// The pairing broker behind /ws: relays pair_invite as pair_incoming, pair_accept as pair_accepted
// and pair_reject as pair_rejected to every live connection of "to_user_id", with the sender's
// "from_user_id" and "from_name" filled in from the account. Only mutual contacts reach each other,
// and a "syncthing_id" must be one of the sender's registered computers. With a Cluster, the
// recipient may be connected to another server instance.
class Broker {
 public:
  explicit Broker(const Services& services);

  // For HttpServerOptions::websocket: checks the access token in the query ("token=").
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

  void Join(const Caller& caller, const std::shared_ptr<WebSocketConnection>& conn);
  void Leave(const std::string& user_id, const std::shared_ptr<WebSocketConnection>& conn);
  void Handle(const Caller& from, const std::shared_ptr<WebSocketConnection>& conn, std::string_view text);
  std::vector<std::shared_ptr<WebSocketConnection>> ConnectionsOf(const std::string& user_id) const;
  void SendHere(const std::string& user_id, const std::string& envelope) const;
  void EndSessionHere(const std::string& session_id);
  std::vector<std::string> UsersHere() const;

  const Services& services_;
  Cluster* cluster_ = nullptr;
  struct Live {
    std::weak_ptr<WebSocketConnection> conn;
    std::string session_id;
  };
  mutable std::mutex mu_;                   // guards conns_
  std::multimap<std::string, Live> conns_;  // by user ID
};

}  // namespace tavrin::server
