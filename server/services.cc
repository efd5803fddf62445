// The bearer-token wrapper for routes, time formats, row IDs, and e-mail and length checks.
#include "server/services.h"

#include <cctype>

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
