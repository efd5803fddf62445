#pragma once

// Requests, responses and routing as the route handlers see them, apart from the sockets.

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/http_headers.h"
#include "base/json.h"
#include "http/file_body.h"

namespace tavrin::server {

using Headers = base::HttpHeaders;

// A request as the handlers see it: path and query already decoded, the whole body read.
struct Request {
  std::string method;
  std::string path;                          // decoded, e.g. "/folders/abc"
  std::vector<std::string> segments;         // path split at "/", decoded, no empty ones
  std::map<std::string, std::string> query;  // decoded; the first value of a repeated key
  Headers headers;
  std::string body;
  std::string remote;  // peer address, for the log

  // First value of a header by case-insensitive name; empty when absent.
  std::string Header(std::string_view name) const;
};

struct Response;
// Hands a deferred answer to the server; may be called from any thread, once.
using Respond = std::function<void(Response)>;

struct Response {
  int status = 200;
  Headers headers;
  std::string body;
  // Sent instead of body when set: the file, read a piece at a time as the client takes it.
  std::shared_ptr<const http::OpenFile> file;
  // Set when the answer is worked out on other threads (password hashing): the server calls it
  // once with the Respond to send the answer through, and the headers set here are added to it.
  std::function<void(Respond)> deferred;
};

// An answer that start hands to other threads; once it has handed respond on, it must not throw.
Response Deferred(std::function<void(Respond)> start);

// A JSON answer (EncodeJSON's bytes, one trailing newline).
Response JsonResponse(int status, const base::Json& body);
Response JsonResponse(int status, const base::OrderedJson& body);
// {"error": message}: every refusal the agent and page show to the user.
Response ErrorResponse(int status, std::string_view message);
Response NoContent();

// Reads a request body that must be a JSON object; the error is ready to send.
using BodyResult = std::pair<base::Json, std::optional<Response>>;
BodyResult ParseObject(const Request& req);

// Member access that reports wrong types: nullopt plus an error answer in *err.
// Required: a string that is present (may be empty when allow_empty).
std::optional<std::string> RequiredString(const base::Json& obj, const std::string& key, Response* err,
                                          bool allow_empty = false);
// Optional: absent or null gives the fallback; present must be a string.
std::optional<std::string> OptionalString(const base::Json& obj, const std::string& key, Response* err,
                                          std::string fallback = "");

// Path parameters captured by "{name}" segments, in order.
using Params = std::vector<std::string>;
using Handler = std::function<Response(const Request&, const Params&)>;

// Method and segment-pattern routing. A path that matches with another method answers 405.
class Router {
 public:
  // pattern: "/folders/{id}/paths" — "{...}" matches one segment.
  void Add(std::string method, std::string_view pattern, Handler handler);
  Response Dispatch(const Request& req) const;

 private:
  struct Route {
    std::string method;
    std::vector<std::string> segments;  // "" stands for a parameter
    Handler handler;
  };
  std::vector<Route> routes_;
};

}  // namespace tavrin::server
