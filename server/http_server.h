#pragma once

// The server's HTTP/1.1 and WebSocket listener: its options, connections and shutdown.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "server/http.h"

namespace tavrin::server {

// One accepted WebSocket. Send and Close may be called from any thread; text goes out in order.
class WebSocketConnection {
 public:
  virtual ~WebSocketConnection() = default;
  virtual void Send(std::string text) = 0;
  virtual void Close() = 0;
};

// Receives the events of one connection, all from that connection's own strand.
class WebSocketHandler {
 public:
  virtual ~WebSocketHandler() = default;
  virtual void OnOpen(const std::shared_ptr<WebSocketConnection>& conn) = 0;
  virtual void OnMessage(const std::shared_ptr<WebSocketConnection>& conn, std::string_view text) = 0;
  // Once, when the connection has ended for any reason (also at server stop).
  virtual void OnClose(const std::shared_ptr<WebSocketConnection>& conn) = 0;
};

// Decides on an upgrade request: a handler to accept it, or null with *refusal filled in.
using WebSocketAccept = std::function<std::shared_ptr<WebSocketHandler>(const Request&, Response* refusal)>;

struct HttpServerOptions {
  std::string address = "127.0.0.1";
  uint16_t port = 0;  // 0: any free port, read back with port()
  int threads = 2;
  size_t body_limit = 1 << 20;  // larger bodies get 413
  // The time a request's head has to arrive whole: from the accept on a new connection, from its
  // first byte on a kept-alive one (which may idle for 30 s between requests).
  std::chrono::milliseconds head_timeout{10000};
  // Connections at once in all (0: no limit) and from one address as connection_address names it
  // (0: no limit); more are answered 503 or 429 as they are accepted, and closed.
  size_t max_connections = 0;
  size_t connections_per_address = 0;
  // The address a connection counts against, from its peer's; empty: not counted. Unset: the peer.
  std::function<std::string(const std::string& peer)> connection_address;
  std::function<Response(const Request&)> handler;
  std::string websocket_path = "/ws";
  WebSocketAccept websocket;  // upgrades are refused with 404 when unset
  size_t websocket_message_limit = 8192;
  // A silent connection is pinged half-way through this and dropped when nothing at all (not even
  // a pong) has arrived for all of it.
  std::chrono::milliseconds websocket_idle{60000};
  // One line per request; nothing is logged when unset. Lines never carry the query (tokens).
  std::function<void(const std::string&)> log;
};

// The Beast-based HTTP/1.1 and WebSocket server. Handlers run on the server's threads and may
// block briefly (database); slow work goes elsewhere and answers through Response::deferred.
class HttpServer {
 public:
  static base::Result<std::unique_ptr<HttpServer>> Start(HttpServerOptions options);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  uint16_t port() const;
  // Stops accepting, closes WebSockets with 1001 (going away), ends every connection and joins the
  // threads. Idempotent.
  void Stop();

  struct Impl;

 private:
  explicit HttpServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tavrin::server
