#pragma once

// The HTTP/1.1 server core under the dashboard and tavrin-server: listener, connections, time
// and size limits, the 100-continue go-ahead, draining and shutdown. It moves bytes; each owner
// words its own answers, so the wire stays what its clients already know.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/http_headers.h"

namespace tavrin::http {

struct Limits {
  std::size_t header_limit = 16 * 1024;
  // ReadAll refuses larger bodies; streamed bodies have no limit.
  std::size_t body_limit = 1 << 20;
  // Waiting for a request, its head and a body read whole, from when the server starts waiting;
  // so also how long an idle keep-alive connection is kept.
  base::Duration read_timeout = std::chrono::seconds(30);
  // The time a request's head has to arrive whole (within read_timeout): on a new connection from
  // its accept, on a kept-alive one from the request's first byte. Zero: read_timeout alone.
  base::Duration head_timeout{0};
  // The core's own writes: refusals and "100 Continue".
  base::Duration write_timeout = std::chrono::seconds(30);
  // How long requests in progress may still run once shutdown has begun.
  base::Duration shutdown_grace = std::chrono::seconds(5);
  // A connection that ends while its client may still be sending is read and dropped for this
  // long (up to drain_limit bytes) first, so the client gets our answer instead of a reset.
  base::Duration drain_timeout = std::chrono::milliseconds(500);
  std::size_t drain_limit = 4u << 20;
  int threads = 1;
  // Connections open at once; one more is refused as it is accepted (Refusal::kBusy), so that
  // what else the process opens still finds descriptors. Zero: no limit.
  std::size_t max_connections = 0;
  // Connections open at once from one address, as Hooks::address names it; more are refused as
  // they are accepted (Refusal::kTooManyFromAddress). Zero: no limit.
  std::size_t connections_per_address = 0;
};

// Why the core ended a connection before any exchange started.
enum class Refusal {
  kForbidden,       // the accept check said no
  kHeaderTooLarge,  // past Limits::header_limit
  kMalformed,       // not an HTTP/1.x request
  // At accept, before anything is read (the head has only `remote`); the answer is sent as far
  // as the socket takes it at once, and the connection closed.
  kTooManyFromAddress,  // past Limits::connections_per_address
  kBusy,                // past Limits::max_connections
};

// How a body read failed.
enum class BodyError {
  kTooLarge,   // ReadAll: past the limit, declared or counted
  kMalformed,  // bad chunking and the like
  kBroken,     // the client went away, stopped sending, or its time ran out
};

struct RequestHead {
  std::string method;
  std::string target;      // as sent
  std::string path;        // percent-decoded
  std::string raw_path;    // as sent
  std::string raw_query;   // after "?", as sent; empty when there is none
  bool target_ok = false;  // a path or an absolute URL whose path decodes
  base::HttpHeaders headers;
  unsigned version = 11;   // 10 for HTTP/1.0
  bool keep_alive = true;  // what the request asks for
  bool has_body = false;
  std::optional<std::uint64_t> content_length;
  std::string remote;  // peer address
};

// Splits a request target into its decoded path and raw query. Absolute-form targets are reduced
// to their path; false for anything else that is not a path.
bool ParseTarget(std::string_view target, std::string& path, std::string& raw_path, std::string& raw_query);

// One request on a connection, from its head to the end of its answer. Every call may come from
// any thread; completions run on the connection's I/O thread and must not block. Calls are
// carried out in order: a Finish after Writes happens once they are sent.
class Exchange {
 public:
  virtual ~Exchange() = default;
  virtual const RequestHead& head() const = 0;
  // The native socket, for checks of the peer.
  virtual int native_handle() const = 0;

  // Up to size bytes of the body into data (which must live until done runs); 0 at its end. The
  // first read of a body sends "100 Continue" to a client that asked for it.
  using ReadDone = std::function<void(std::size_t n, std::optional<BodyError> err)>;
  virtual void ReadSome(char* data, std::size_t size, base::Clock::time_point deadline, ReadDone done) = 0;
  // The whole body, within the request's read time and Limits::body_limit.
  using ReadAllDone = std::function<void(std::string body, std::optional<BodyError> err)>;
  virtual void ReadAll(ReadAllDone done) = 0;
  // Sends "100 Continue" now to a client that asked for it, when no body read has yet.
  virtual void Continue() = 0;

  // Sends bytes as they stand; done (may be empty) learns whether they went out by the deadline.
  virtual void Write(std::string bytes, base::Clock::time_point deadline, std::function<void(bool ok)> done) = 0;
  // The same with the caller's bytes, which must stay as they are until done has run; it always
  // runs. Keeps large answers freed by the thread that made them.
  virtual void WriteView(std::string_view bytes, base::Clock::time_point deadline,
                         std::function<void(bool ok)> done) = 0;

  // Ends the exchange once its writes are out. keep_alive: the connection reads the next request,
  // unless the body was left unread or the server is shutting down; otherwise it is closed, after
  // draining what the client still sends.
  virtual void Finish(bool keep_alive) = 0;
  // Write and Finish in one.
  virtual void FinishWith(std::string last, base::Clock::time_point deadline, bool keep_alive) = 0;
  // Ends the connection at once, without draining.
  virtual void Abort() = 0;

  // Called once, from an I/O thread, when the client goes away after its body has been read and
  // before the exchange ends (also when the server cuts the connection at shutdown).
  virtual void OnClientGone(std::function<void()> gone) = 0;

  // The owner's data for the connection, kept until the connection is gone; only from the
  // request hook.
  virtual std::shared_ptr<void>& connection_data() = 0;

  // True once shutdown has begun: answers should then close their connection.
  virtual bool server_stopping() const = 0;
};

struct Hooks {
  // Sees each connection's socket once, before anything is read; false refuses it.
  std::function<bool(int fd)> accept;
  // What a connection counts against for Limits::connections_per_address, from its peer address;
  // empty: it is not counted. Unset: the peer address itself. Called on the accepting thread.
  std::function<std::string(const std::string& peer)> address;
  // The bytes that answer a refusal (empty: close without answering). The connection then ends.
  std::function<std::string(Refusal why, const RequestHead& head)> refusal;
  // Each request, once its head is read, on an I/O thread: it must not block. The exchange is
  // the owner's until it calls Finish or Abort.
  std::function<void(std::shared_ptr<Exchange>)> request;
};

// Connections are served on Limits::threads I/O threads, each connection on one of them.
class Server {
 public:
  Server(const Limits& limits, Hooks hooks);
  ~Server();  // shuts down and stops if still running
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds address:port (an IP address); 0 picks a free port. Errors read "listen tcp A:P: step: why".
  base::Status Listen(std::string_view address, int port);
  int port() const;

  // Accepts and serves on threads of its own. on_error is called once if accepting fails for good;
  // accepting then stops. Passing errors (no descriptors left) are waited out.
  void Serve(std::function<void(const base::Error&)> on_error);

  // Closes the listener, so new connections are refused.
  void StopAccepting();
  // Stops accepting and closes idle connections; exchanges in progress get the grace period, then
  // their connections are cut. The I/O threads keep running, so late calls fail at once.
  void Shutdown();
  // Shuts down if that has not happened, then joins the I/O threads. Exchanges still held fail.
  void Stop();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace tavrin::http
