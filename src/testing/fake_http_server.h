#pragma once

// A scripted HTTP server that records what it is sent: the peer for tests of HTTP clients.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/http_headers.h"

namespace tavrin::testing {

using Headers = base::HttpHeaders;

// One request as the fake server received it.
struct RecordedRequest {
  std::string method;
  std::string target;  // path and query as sent (absolute form when sent to a proxy)
  Headers headers;
  std::string body;

  std::string Path() const;  // target without the query
  // The first value of the header, by case-insensitive name; empty when absent.
  std::string Header(std::string_view name) const;
};

struct FakeResponse {
  FakeResponse() = default;
  FakeResponse(int status, std::string body = {}, std::string content_type = "application/json",  // NOLINT
               Headers headers = {})
      : status(status), body(std::move(body)), content_type(std::move(content_type)), headers(std::move(headers)) {}

  int status = 200;
  std::string body;
  std::string content_type = "application/json";  // left out when empty
  Headers headers;
};

using FakeHandler = std::function<FakeResponse(const RecordedRequest&)>;

// An HTTP/1.1 server on 127.0.0.1 with an ephemeral port, for tests that need a peer to talk to.
// It records every request in order and answers from a script; anything unscripted gets 404.
// Each connection is served on its own thread, so a handler may block without holding up other
// connections. Keep-alive is honoured.
//
// The destructor closes the listener and every connection and joins all threads. A thread that
// is inside a handler is joined only after that handler returns: a test whose handler blocks must
// unblock it before the server goes away.
class FakeHttpServer {
 public:
  FakeHttpServer();
  // Listens on the given port of 127.0.0.1: a test that stood a server down brings it back at the
  // same address.
  explicit FakeHttpServer(int port);
  ~FakeHttpServer();
  FakeHttpServer(const FakeHttpServer&) = delete;
  FakeHttpServer& operator=(const FakeHttpServer&) = delete;

  // Scripts the answer to method (or "*" for any) on path. The path is matched without the
  // query; one ending in "*" matches every path that starts with what precedes it, the longest
  // such prefix winning over shorter ones and an exact match winning over all. A later call for
  // the same method and path replaces the handler; this may happen while the server runs.
  void Handle(const std::string& method, const std::string& path, FakeHandler handler);

  std::vector<RecordedRequest> Requests() const;
  void ClearRequests();

  int port() const;
  std::string base_url() const;  // "http://127.0.0.1:PORT"
  // TCP connections accepted so far.
  int ConnectionCount() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tavrin::testing
