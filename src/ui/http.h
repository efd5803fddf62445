#pragma once

// What a dashboard handler sees of HTTP: a request already read whole and a writer for the answer.
// The server behind it (net.cc) is the only place that knows the wire.

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/http_headers.h"
#include <nlohmann/json_fwd.hpp>

namespace tavrin::ui {

struct Request {
  std::string method;
  std::string target;     // as sent
  std::string path;       // percent-decoded
  std::string raw_path;   // as sent
  std::string raw_query;  // after "?", as sent; empty when there is none
  base::HttpHeaders headers;
  std::string body;
  // Set instead of body for a streamed request: fills up to size bytes and returns how many, 0 at
  // the end of the body; an error when the client stops sending or goes away.
  std::function<base::Result<std::size_t>(char* data, std::size_t size)> read_body;
  // Ends when the client goes away, when the answer's time is up, when the server gives up on
  // requests at shutdown, and once the handler has returned.
  base::ContextPtr ctx;
  // What the route's "{name}" parts matched of the path, by name; set by the router.
  std::vector<std::pair<std::string, std::string>> params;

  std::string Header(std::string_view name) const { return headers.Get(name); }
  // The first value of a query parameter, decoded ("+" is a space); empty when absent.
  std::string Query(std::string_view key) const;
  // What the route's "{name}" matched; empty when it has no such part.
  std::string Param(std::string_view name) const;
};

// Shaped like the usual response writer: headers, then a status once, then body bytes. Headers
// changed after the status has been written do not reach the client.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual base::HttpHeaders& Header() = 0;
  virtual void WriteHeader(int code) = 0;
  // Writes status 200 first when no status was written. Fails once the client is gone.
  virtual base::Status Write(std::string_view data) = 0;
  // Sends what has been written so far without waiting for the handler to finish.
  virtual void Flush() {}
};

using Handler = std::function<void(Request&, ResponseWriter&)>;

// JSON answer: "Content-Type: application/json", the status (200 unless one was written before),
// EncodeJSON's bytes and one newline.
void WriteJson(ResponseWriter& w, const nlohmann::json& value);
void WriteJson(ResponseWriter& w, const nlohmann::ordered_json& value);
void WriteJsonStatus(ResponseWriter& w, int code, const nlohmann::json& value);

// Plain-text error answer: the status, "text/plain; charset=utf-8", "X-Content-Type-Options:
// nosniff" and the message followed by one newline.
void WriteError(ResponseWriter& w, int code, std::string_view message);

// The non-empty "/"-separated segments of a path, in order.
std::vector<std::string> SplitPath(std::string_view path);

// The first JSON value of a body, as a JSON decoder reading a stream would take it: trailing
// bytes after it are ignored.
base::Result<nlohmann::json> DecodeFirstJSON(std::string_view body);

// The page's body as a JSON object; anything else is relayed as null.
nlohmann::json BodyObject(std::string_view body);

// Decodes a body into a record of text fields, the way decoding into a struct of strings does:
// the body must be a JSON object or null; a listed key matches exactly or else case-insensitively;
// a missing key or null leaves the field empty; any other type is an error. Other keys are ignored.
base::Result<std::vector<std::string>> DecodeTextFields(std::string_view body, const std::vector<std::string>& keys);

}  // namespace tavrin::ui
