#pragma once
// One JSON request over real HTTP, for the process-level tests.
#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/http_client.h"
#include "base/http_headers.h"
#include "base/strings.h"

namespace tavrin::testing {

struct JsonAnswer {
  int status = 0;  // 0 when no answer came
  // An empty object when no answer came or it was no JSON, so that value() reads as missing
  // instead of throwing while a process is restarting.
  nlohmann::json body = nlohmann::json::object();
};

inline base::HttpClient::Options CallOptions() {
  base::HttpClient::Options o;
  o.proxy_from_environment = false;
  o.timeout = std::chrono::seconds(30);
  return o;
}

// Sends body as JSON (none when null) with a bearer token when given and the headers given;
// no proxy, 30 s limit.
inline JsonAnswer JsonCall(const std::string& method, const std::string& url, const nlohmann::json& body = nullptr,
                           const std::string& token = "", const base::HttpHeaders& headers = {}) {
  base::HttpClient client(CallOptions());
  base::HttpRequest req;
  req.method = method;
  req.url = url;
  req.headers = headers;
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

// The change token of the dashboard that url points into, from the cookie its page comes with, as
// a browser gets it; empty when there is no page or no cookie.
inline std::string DashboardToken(const std::string& url) {
  std::string origin = url.substr(0, url.find('/', url.find("://") + 3));
  std::string prefix = "tavrin-token-" + origin.substr(origin.rfind(':') + 1) + "=";
  base::HttpClient client(CallOptions());
  base::HttpRequest req;
  req.url = origin + "/";
  auto r = client.Do(*base::Context::Background(), req);
  if (!r.ok()) return "";
  for (const auto& [name, value] : r->headers.fields()) {
    if (base::EqualFold(name, "Set-Cookie") && value.rfind(prefix, 0) == 0) {
      return value.substr(prefix.size(), value.find(';') - prefix.size());
    }
  }
  return "";
}

// A JsonCall to the dashboard: a change carries the page's token, fetched first, as the page's do.
inline JsonAnswer DashboardCall(const std::string& method, const std::string& url,
                                const nlohmann::json& body = nullptr) {
  base::HttpHeaders headers;
  if (method != "GET" && method != "HEAD") headers.Add("X-Tavrin-Token", DashboardToken(url));
  return JsonCall(method, url, body, "", headers);
}

}  // namespace tavrin::testing
