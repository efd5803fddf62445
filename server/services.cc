// The bearer-token wrapper for routes, time formats, row IDs, and e-mail and length checks.
#include "server/services.h"

#include <arpa/inet.h>
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include <fmt/format.h>

#include "base/json.h"
#include "server/auth.h"

namespace tavrin::server {

int64_t ToMillis(SystemTime t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

std::string FormatMillis(int64_t ms) { return base::FormatRFC3339(SystemTime(std::chrono::milliseconds(ms))); }

Handler Authed(const Services& services, AuthedHandler handler) {
  Accounts* accounts = services.accounts;
  return [accounts, handler = std::move(handler)](const Request& req, const Params& params) {
    std::string auth = req.Header("Authorization");
    constexpr std::string_view kBearer = "Bearer ";
    if (auth.size() <= kBearer.size() || strncasecmp(auth.c_str(), kBearer.data(), kBearer.size()) != 0) {
      Response r = ErrorResponse(401, "missing bearer token");
      r.headers.Add("WWW-Authenticate", "Bearer");
      return r;
    }
    auto who = accounts->Authenticate(std::string_view(auth).substr(kBearer.size()));
    if (auto* refusal = std::get_if<Response>(&who)) {
      refusal->headers.Add("WWW-Authenticate", "Bearer");
      return *refusal;
    }
    return handler(req, std::get<Caller>(who), params);
  };
}

namespace {

std::string_view Trimmed(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

}  // namespace

std::string CanonicalIp(std::string_view text) {
  std::string ip(Trimmed(text));
  // Brackets and a zone are not part of the address.
  if (ip.size() > 2 && ip.front() == '[' && ip.back() == ']') ip = ip.substr(1, ip.size() - 2);
  if (auto zone = ip.find('%'); zone != std::string::npos) ip.resize(zone);
  char out[INET6_ADDRSTRLEN] = {};
  in_addr v4{};
  if (::inet_pton(AF_INET, ip.c_str(), &v4) == 1) return ::inet_ntop(AF_INET, &v4, out, sizeof out);
  in6_addr v6{};
  if (::inet_pton(AF_INET6, ip.c_str(), &v6) != 1) return "";
  if (IN6_IS_ADDR_V4MAPPED(&v6)) {
    std::memcpy(&v4, &v6.s6_addr[12], 4);
    return ::inet_ntop(AF_INET, &v4, out, sizeof out);
  }
  return ::inet_ntop(AF_INET6, &v6, out, sizeof out);
}

namespace {

// IPv6 by its /64; IPv4 as it is.
std::string Counted(const std::string& ip) {
  in6_addr v6{};
  if (ip.find(':') == std::string::npos || ::inet_pton(AF_INET6, ip.c_str(), &v6) != 1) return ip;
  std::fill(std::begin(v6.s6_addr) + 8, std::end(v6.s6_addr), 0);
  char out[INET6_ADDRSTRLEN] = {};
  return std::string(::inet_ntop(AF_INET6, &v6, out, sizeof out)) + "/64";
}

}  // namespace

std::string ClientAddress(const Services& services, const Request& req) {
  std::string peer = CanonicalIp(req.remote);
  if (peer.empty()) return req.remote;
  const auto& proxies = services.trusted_proxies;
  auto trusted = [&](const std::string& a) { return std::find(proxies.begin(), proxies.end(), a) != proxies.end(); };
  if (!trusted(peer)) return Counted(peer);
  // Every X-Forwarded-For field, as one list in order.
  std::vector<std::string> hops;
  for (const auto& [name, value] : req.headers) {
    if (strcasecmp(name.c_str(), "X-Forwarded-For") != 0) continue;
    for (size_t start = 0; start <= value.size();) {
      size_t comma = std::min(value.find(',', start), value.size());
      hops.push_back(value.substr(start, comma - start));
      start = comma + 1;
    }
  }
  for (auto it = hops.rbegin(); it != hops.rend(); ++it) {
    std::string hop = CanonicalIp(*it);
    // Not an address: no trusted proxy wrote it, so the proxy before it is the last one known.
    if (hop.empty()) break;
    if (!trusted(hop)) return Counted(hop);
  }
  return Counted(peer);
}

std::string ConnectionAddress(const Services& services, const std::string& peer) {
  std::string ip = CanonicalIp(peer);
  if (ip.empty()) return peer;
  const auto& proxies = services.trusted_proxies;
  if (std::find(proxies.begin(), proxies.end(), ip) != proxies.end()) return "";
  return Counted(ip);
}

void Changed(const Services& services, const std::vector<std::string>& user_ids, unsigned topics) {
  if (services.changed && !user_ids.empty()) services.changed(user_ids, topics);
}

std::string MustNewId() {
  auto id = NewId();
  if (!id) throw DbError(id.error().message());
  return *id;
}

std::string NormalizeEmail(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  if (text.size() > 254) return "";
  size_t at = text.find('@');
  if (at == 0 || at == std::string_view::npos || at + 1 == text.size() || text.find('@', at + 1) != text.npos) {
    return "";
  }
  std::string out;
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7f) return "";
    out += static_cast<char>(std::tolower(u));
  }
  return out;
}

std::optional<Response> TooLong(const std::string& key, const std::string& value, size_t max) {
  if (value.size() <= max) return std::nullopt;
  return ErrorResponse(400, fmt::format("\"{}\" is longer than {} bytes", key, max));
}

}  // namespace tavrin::server
