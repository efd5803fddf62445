#pragma once
// One JSON request over real HTTP, for the process-level tests.
#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/http_client.h"

namespace tavrin::testing {

struct JsonAnswer {
  int status = 0;  // 0 when no answer came
  // An empty object when no answer came or it was no JSON, so that value() reads as missing
  // instead of throwing while a process is restarting.
  nlohmann::json body = nlohmann::json::object();
};

// Sends body as JSON (none when null) with a bearer token when given; no proxy, 30 s limit.
inline JsonAnswer JsonCall(const std::string& method, const std::string& url, const nlohmann::json& body = nullptr,
                           const std::string& token = "") {
  base::HttpClient::Options o;
  o.proxy_from_environment = false;
  o.timeout = std::chrono::seconds(30);
  base::HttpClient client(o);
  base::HttpRequest req;
  req.method = method;
  req.url = url;
  if (!body.is_null()) {
    req.body = body.dump();
    req.headers.Add("Content-Type", "application/json");
  }
  if (!token.empty()) req.headers.Add("Authorization", "Bearer " + token);
  auto r = client.Do(*base::Context::Background(), req);
  if (!r.ok()) return {};
  JsonAnswer answer{r->status};
  if (auto parsed = nlohmann::json::parse(r->body, nullptr, false); !parsed.is_discarded()) answer.body = parsed;
  return answer;
}

}  // namespace tavrin::testing
