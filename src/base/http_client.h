#pragma once

// The agent's outgoing HTTP(S) requests: cancellable through a context, connections kept alive.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/http_headers.h"

namespace tavrin::base {

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  HttpHeaders headers;
  std::string body;  // sent whenever non-empty; POST, PUT and PATCH always send one (maybe empty)
};

struct HttpResponse {
  int status = 0;
  HttpHeaders headers;  // as received, in order
  std::string body;     // empty when the body went to a sink

  // The first value of the header, by case-insensitive name; empty when absent.
  std::string Header(std::string_view name) const;
};

// Receives the answer's status and headers once, before the first body chunk.
using HeadSink = std::function<Status(const HttpResponse& head)>;
// Receives the body in chunks as they arrive.
using BodySink = std::function<Status(std::string_view chunk)>;

// The agent's outgoing HTTP(S) client. Safe for concurrent use; connections are kept alive and
// reused across calls, whichever thread makes them. An HTTP status is never an error here:
// callers decide what a status means.
class HttpClient {
 public:
  struct Options {
    // Covers the whole exchange: connect, headers and body. Zero means no limit of its own.
    Duration timeout{};
    // True: the usual proxy environment variables apply. False: always connect directly.
    bool proxy_from_environment = true;
    bool follow_redirects = true;  // at most 10
    // True: a redirect may only lead to https, so an https address cannot hand over to plain http.
    bool redirect_to_https_only = false;
    std::string user_agent{};  // none sent when empty
  };

  HttpClient();
  explicit HttpClient(Options options);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends the request and buffers the body. Errors: the context's error when it ends first
  // (kCanceled / kDeadlineExceeded), kDeadlineExceeded when the time limit passes, kTransport
  // for any other failure to get an answer.
  Result<HttpResponse> Do(const Context& ctx, const HttpRequest& req) const;

  // Streams the body: on_head (if set) sees status and headers first, then on_body gets each
  // chunk. An error from either aborts the transfer and is returned as is. The returned
  // response has an empty body.
  Result<HttpResponse> Do(const Context& ctx, const HttpRequest& req, const BodySink& on_body,
                          const HeadSink& on_head = nullptr) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// True for an https URL, and for plain http to this computer (localhost, 127.0.0.0/8, ::1), where
// nothing crosses a network.
bool IsHttpsOrLoopback(std::string_view url);

// True when the URL's host is this computer by name or address (localhost, 127.x, [::1]), whatever
// the scheme: such requests go direct, never through a proxy.
bool IsLoopbackURL(std::string_view url);

}  // namespace tavrin::base
