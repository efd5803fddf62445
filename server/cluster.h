#pragma once

// How server instances on one PostgreSQL database reach the broker connections held by the others.

#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/fd.h"
#include "base/mutex.h"
#include "server/db.h"

namespace tavrin::server {

// The pairing broker's road between server instances on one PostgreSQL database. Each instance
// LISTENs on a channel of its own; a message for a user connected elsewhere is NOTIFYed to that
// user's instances (or, when too long for a notification, left in broker_mailbox and announced).
// Presence is a row per (instance, user) that counts only while its instance keeps beating.
class Cluster {
 public:
  struct Hooks {
    // Hands a message that came from another instance to the user's connections here.
    std::function<void(const std::string& user_id, const std::string& text)> deliver;
    // Closes the connections here opened with that sign-in's tokens.
    std::function<void(const std::string& session_id)> end_session;
    // The users with a connection here, now.
    std::function<std::vector<std::string>()> local_users;
  };

  // ttl: how long the presence of an instance that stopped beating still counts; it beats three
  // times as often.
  static base::Result<std::unique_ptr<Cluster>> Start(const std::string& uri, Store& store,
                                                      std::chrono::milliseconds ttl, Hooks hooks);
  ~Cluster();
  Cluster(const Cluster&) = delete;
  Cluster& operator=(const Cluster&) = delete;

  // Whether the user is connected at a live instance, this one included.
  bool IsPresent(const std::string& user_id);
  // Sends text to the user's connections at the other live instances; false when there are none.
  // Throws DbError.
  bool Send(const std::string& user_id, const std::string& text);
  // Tells every instance to close the connections of that sign-in.
  void EndSession(const std::string& session_id);
  // The user's first connection here opened or the last closed: presence follows soon after.
  void PresenceChanged(const std::string& user_id);
  // Leaves the cluster: this instance's presence goes at once. Idempotent.
  void Stop();

 private:
  struct Conn;
  Cluster(Store& store, std::chrono::milliseconds ttl, Hooks hooks, std::unique_ptr<Conn> listen);
  void Run();
  void Join();
  void Beat();
  void Flush(const std::set<std::string>& users);
  void Receive();

  Store& store_;
  const std::chrono::milliseconds ttl_;
  const Hooks hooks_;
  const std::string id_;
  std::unique_ptr<Conn> listen_;  // the cluster thread's own
  const base::Waker wake_;        // interrupts the cluster thread's wait

  base::Mutex mu_;
  std::set<std::string> dirty_ GUARDED_BY(mu_);
  bool stop_ GUARDED_BY(mu_) = false;
  std::thread thread_;
};

}  // namespace tavrin::server
