#pragma once

// What the route groups share: the store, the caller behind a token, the clock and change hints.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "server/crypto.h"
#include "server/db.h"
#include "server/http.h"

namespace tavrin::server {

using SystemTime = std::chrono::system_clock::time_point;
using Now = std::function<SystemTime()>;

// Times are stored as Unix milliseconds and answered as RFC 3339.
int64_t ToMillis(SystemTime t);
std::string FormatMillis(int64_t ms);

// The signed-in user behind a request.
struct Caller {
  std::string user_id;
  std::string email;
  std::string display_name;
  std::string session_id;
};

class Accounts;

// What the route groups share. Everything outlives the routes.
struct Services {
  Store* store = nullptr;
  Accounts* accounts = nullptr;
  const SecretBox* secrets = nullptr;
  Now now;
  // Whether the user has a live pairing-broker connection.
  std::function<bool(const std::string& user_id)> connected;
  // Tells the users' agents what changed for them (HintTopic bits); may be unset.
  std::function<void(const std::vector<std::string>& user_ids, unsigned topics)> changed;
  // Peers (load balancers) whose X-Forwarded-For names the client, as CanonicalIp writes them.
  std::vector<std::string> trusted_proxies;
};

// An IP address in one spelling (an IPv4 address mapped into IPv6 as IPv4); empty when the text
// is no address.
std::string CanonicalIp(std::string_view text);

// Who the limits count a request against: its peer, or, when the peer is a trusted proxy, the
// last address in X-Forwarded-For that is not one of those proxies (the last one is written by
// the proxy itself; what comes before it is the client's word). IPv6 clients count by their /64,
// since one host is routinely given a whole /64 to pick addresses from.
std::string ClientAddress(const Services& services, const Request& req);

// Who a connection counts against when it is accepted, before any request names a client: its
// peer, as ClientAddress counts it, or nobody for a trusted proxy, whose connections carry the
// requests of many clients (the proxy limits them by client itself).
std::string ConnectionAddress(const Services& services, const std::string& peer);

// Calls services.changed when set; handlers call it after their change is committed.
void Changed(const Services& services, const std::vector<std::string>& user_ids, unsigned topics);

using AuthedHandler = std::function<Response(const Request&, const Caller&, const Params&)>;

// Wraps a handler that needs a valid bearer access token; others get 401.
Handler Authed(const Services& services, AuthedHandler handler);

// A fresh row ID; throws DbError in the unlikely case the random source fails, which the router
// answers with 500.
std::string MustNewId();

// E-mail addresses are compared trimmed and lowercased; empty when the text is not an address.
std::string NormalizeEmail(std::string_view text);

// A string member's length limit check: the error answer, or nullopt when within bounds.
std::optional<Response> TooLong(const std::string& key, const std::string& value, size_t max);

}  // namespace tavrin::server
