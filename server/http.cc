// Request headers, JSON answers and errors, JSON body checks, and the method and pattern router.
#include "server/http.h"

#include <strings.h>

#include <fmt/format.h>

namespace tavrin::server {

std::string Request::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (k.size() == name.size() && strncasecmp(k.data(), name.data(), k.size()) == 0) return v;
  }
  return "";
}

namespace {

template <typename J>
Response MakeJson(int status, const J& body) {
  Response r;
  r.status = status;
  r.headers.Add("Content-Type", "application/json");
  r.body = base::EncodeJSON(body) + "\n";
  return r;
}

const char* TypeName(const base::Json& v) {
  if (v.is_object()) return "an object";
  if (v.is_array()) return "an array";
  if (v.is_string()) return "a string";
  if (v.is_boolean()) return "a boolean";
  if (v.is_number()) return "a number";
  return "null";
}

}  // namespace

Response JsonResponse(int status, const base::Json& body) { return MakeJson(status, body); }
Response JsonResponse(int status, const base::OrderedJson& body) { return MakeJson(status, body); }

Response ErrorResponse(int status, std::string_view message) {
  base::OrderedJson body;
  body["error"] = std::string(message);
  return MakeJson(status, body);
}

Response Deferred(std::function<void(Respond)> start) {
  Response r;
  r.deferred = std::move(start);
  return r;
}

Response NoContent() {
  Response r;
  r.status = 204;
  return r;
}

BodyResult ParseObject(const Request& req) {
  if (req.body.empty()) return {base::Json(), ErrorResponse(400, "request body must be a JSON object")};
  auto parsed = base::ParseJSON(req.body);
  if (!parsed) return {base::Json(), ErrorResponse(400, "malformed JSON in request body")};
  if (!parsed->is_object()) return {base::Json(), ErrorResponse(400, "request body must be a JSON object")};
  return {std::move(*parsed), std::nullopt};
}

std::optional<std::string> RequiredString(const base::Json& obj, const std::string& key, Response* err,
                                          bool allow_empty) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) {
    *err = ErrorResponse(400, fmt::format("missing \"{}\"", key));
    return std::nullopt;
  }
  if (!it->is_string()) {
    *err = ErrorResponse(400, fmt::format("\"{}\" must be a string, not {}", key, TypeName(*it)));
    return std::nullopt;
  }
  auto value = it->get<std::string>();
  if (value.empty() && !allow_empty) {
    *err = ErrorResponse(400, fmt::format("\"{}\" must not be empty", key));
    return std::nullopt;
  }
  return value;
}

std::optional<std::string> OptionalString(const base::Json& obj, const std::string& key, Response* err,
                                          std::string fallback) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return fallback;
  if (!it->is_string()) {
    *err = ErrorResponse(400, fmt::format("\"{}\" must be a string, not {}", key, TypeName(*it)));
    return std::nullopt;
  }
  return it->get<std::string>();
}

void Router::Add(std::string method, std::string_view pattern, Handler handler) {
  Route route{std::move(method), {}, std::move(handler)};
  size_t start = 1;
  while (start <= pattern.size()) {
    size_t end = pattern.find('/', start);
    if (end == std::string_view::npos) end = pattern.size();
    std::string_view seg = pattern.substr(start, end - start);
    if (!seg.empty()) route.segments.emplace_back(seg.front() == '{' ? "" : std::string(seg));
    start = end + 1;
  }
  routes_.push_back(std::move(route));
}

Response Router::Dispatch(const Request& req) const {
  std::vector<std::string> allowed;
  for (const auto& route : routes_) {
    if (route.segments.size() != req.segments.size()) continue;
    Params params;
    bool match = true;
    for (size_t i = 0; i < route.segments.size() && match; i++) {
      if (route.segments[i].empty()) {
        params.push_back(req.segments[i]);
      } else {
        match = route.segments[i] == req.segments[i];
      }
    }
    if (!match) continue;
    if (route.method == req.method) return route.handler(req, params);
    allowed.push_back(route.method);
  }
  if (allowed.empty()) return ErrorResponse(404, "not found");
  Response r = ErrorResponse(405, "method not allowed");
  r.headers.Add("Allow", fmt::format("{}", fmt::join(allowed, ", ")));
  return r;
}

}  // namespace tavrin::server
