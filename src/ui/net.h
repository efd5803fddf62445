#pragma once

// The loopback HTTP server under the dashboard: its limits and the hooks it calls on the way.
// Beast and Asio stay in the .cc files.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

#include "base/context.h"
#include "base/error.h"
#include "ui/http.h"

namespace tavrin::ui {

struct HttpLimits {
  // Whole request, body included, counted from when the server starts waiting for it; also how
  // long an idle keep-alive connection is kept.
  base::Duration read_timeout = std::chrono::seconds(15);
  // From the end of the request to the end of the answer.
  base::Duration write_timeout = std::chrono::seconds(30);
  // How long requests in progress may still run once shutdown has begun.
  base::Duration shutdown_grace = std::chrono::seconds(5);
  // Larger bodies are refused with 413.
  std::size_t max_body = 1 << 20;
};

struct HttpHandlers {
  // Sees each connection once, before anything is read from it. False: it is answered 403
  // "Forbidden" and closed.
  std::function<bool(int fd)> accept;
  // Sees each request before any of its body is read. Returns false when it has answered; the
  // body is then never read.
  std::function<bool(Request&, ResponseWriter&)> check;
  // True for requests whose handler reads the body itself through Request::read_body, whatever
  // its size: each read waits at most read_timeout, and what the handler leaves unread is dropped.
  std::function<bool(const Request&)> stream_body;
  Handler serve;
};

// An HTTP/1.1 server on 127.0.0.1, over the shared server core (src/http). The core's I/O threads
// read and write; each connection's handlers run on a task of its own with blocking reads and
// writes bounded by the limits, so a slow handler holds up nobody else. A request's context ends
// when its client disconnects.
class HttpServer {
 public:
  HttpServer(HttpLimits limits, HttpHandlers handlers);
  ~HttpServer();  // shuts down if still serving
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds 127.0.0.1:port; 0 picks a free port.
  base::Status Listen(int port);
  int port() const;

  // Serves in tasks of its own until Shutdown. on_error is called once if accepting fails for
  // good; serving then stops.
  void Serve(std::function<void(const base::Error&)> on_error);

  // Closes the listener at once, so new connections are refused, and closes idle connections.
  // Requests in progress get the grace period; after it their connections are cut and their
  // contexts cancelled. Returns once every task of the server has ended.
  void Shutdown();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tavrin::ui
