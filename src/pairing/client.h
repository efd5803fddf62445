#pragma once

// The agent's lasting WebSocket connection to the pairing broker, and its pairing callbacks.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "base/error.h"
#include "pairing/protocol.h"

namespace tavrin::pairing {

// What on_pair_request receives: the requesting user and computer.
struct PairRequest {
  std::string from_user_id;
  std::string from_name;
  std::string device_name;
  std::string syncthing_id;  // the requesting computer's engine device ID
};

// Timing of the broker connection. Tests shorten these; production keeps the defaults.
struct ClientOptions {
  base::Duration handshake_timeout = std::chrono::seconds(10);  // TCP, TLS and HTTP upgrade together
  base::Duration read_deadline = std::chrono::seconds(70);      // moved only by pongs
  base::Duration ping_period = std::chrono::seconds(45);
  base::Duration write_deadline = std::chrono::seconds(10);  // each message, ping and close frame
  base::Duration retry_delay = std::chrono::seconds(10);     // after a failed dial or a short connection
  // A connection that ended sooner than this is followed by retry_delay, not an immediate redial.
  base::Duration short_connection = std::chrono::seconds(10);
  // Test only: a PEM file of certificates trusted besides the system store.
  std::string extra_ca_file;
};

// Outgoing messages that may wait for a connection.
inline constexpr size_t kSendQueueCapacity = 32;
// Incoming messages above this many bytes end the connection (close 1009).
inline constexpr size_t kReadLimit = 8192;

// The agent's side of the pairing broker: one WebSocket connection kept open for the life of the
// agent, broker messages turned into callbacks, and the agent's messages written from a queue
// that outlives each connection.
//
// Callbacks run on Connect's task, one message at a time; a callback that blocks holds up the
// connection. Set them before Connect starts.
// SetToken, SetServerURL and SendEnvelope are safe from any task. Connect must have returned before the
// client is destroyed.
class PairingClient {
 public:
  PairingClient(std::string server_url, std::string access_token, ClientOptions options = {});
  ~PairingClient();
  PairingClient(const PairingClient&) = delete;
  PairingClient& operator=(const PairingClient&) = delete;

  // Used from the next dial on; an open connection stays as it is.
  void SetToken(std::string token);
  // Used from the next dial on. An open connection to another address is closed: it holds a
  // session of the server that is no longer the account's.
  void SetServerURL(std::string server_url);

  // Dials, runs the connection and redials, until ctx ends; then sends a close frame (1000) on
  // the open connection and returns once every task it started has ended.
  void Connect(const base::ContextPtr& ctx);

  // Queues a message without waiting: "send buffer full" when 32 are already waiting. A queued
  // message goes out on the current or the next connection, in queue order.
  base::Status SendEnvelope(const MsgType& type, const PairInvitePayload& payload);
  base::Status SendEnvelope(const MsgType& type, const PairResponsePayload& payload);
  base::Status SendEnvelope(const MsgType& type, const nlohmann::ordered_json& payload);

  std::function<void(const PairRequest&)> on_pair_request;
  std::function<void(const std::string& from_user_id, const std::string& syncthing_id)> on_pair_accepted;
  std::function<void(const std::string& from_user_id)> on_pair_rejected;
  // "sync_hint": the names in its "topics" (strings only).
  std::function<void(const std::vector<std::string>& topics)> on_sync_hint;
  // Each new connection; runs on Connect's task.
  std::function<void()> on_connected;

 private:
  struct Impl;
  class Runner;

  base::Status Enqueue(const MsgType& type, std::string payload);
  void Dispatch(const WsEnvelope& env);

  std::unique_ptr<Impl> impl_;
};

}  // namespace tavrin::pairing
