// The account server's address as the user gives it: checked before it is used, tried before it
// is saved, and held for the dashboard's own requests.
#include "ui/server_url.h"

#include <boost/url/parse.hpp>

#include "base/http_client.h"
#include "ui/provider.h"

namespace tavrin::ui {
namespace {

// How long a new address has to answer before Settings refuses it.
constexpr auto kProbeTimeout = std::chrono::seconds(10);

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return out;
}

}  // namespace

base::Result<std::string> CheckServerURL(const std::string& url) {
  auto parsed = boost::urls::parse_absolute_uri(url);
  const std::string scheme = parsed ? Lower(parsed->scheme()) : "";
  // Boost.URL 1.81 reads "http://127.0.0.1.example.org" as the host 127.0.0.1 followed by the path
  // ".example.org", where a path after an authority must start with "/": such a URL is refused, or
  // a remote name would pass for a loopback address.
  if (!parsed || (scheme != "http" && scheme != "https") || !parsed->has_authority() ||
      parsed->encoded_host().empty() || (!parsed->encoded_path().empty() && parsed->encoded_path().front() != '/')) {
    return base::Errorf("invalid server URL \"{}\": give an absolute http:// or https:// address", url);
  }
  if (parsed->has_userinfo()) {
    return base::Errorf("invalid server URL \"{}\": it must not hold a user name or password", url);
  }
  if (parsed->has_query() || parsed->has_fragment()) {
    return base::Errorf("invalid server URL \"{}\": it must not hold a query or a fragment", url);
  }
  if (!base::IsHttpsOrLoopback(url)) {
    return base::Errorf(
        "invalid server URL \"{}\": plain http is only for this computer (localhost, 127.0.0.0/8, ::1); use https",
        url);
  }
  // Paths are appended to the base: no trailing slash.
  std::string base = url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

AccountAddress::AccountAddress(StateProvider& provider) : provider_(provider) { saved_ = provider_.ServerURL(); }

std::string AccountAddress::Get() {
  {
    base::MutexLock lock(mu_);
    if (!saved_.empty()) return saved_;
  }
  return provider_.ServerURL();
}

void AccountAddress::Save(const std::string& url) {
  base::MutexLock lock(mu_);
  saved_ = url;
}

HttpClients::HttpClients()
    : proxied_(std::make_unique<base::HttpClient>()), direct_([] {
        base::HttpClient::Options direct;
        direct.proxy_from_environment = false;
        return std::make_unique<base::HttpClient>(direct);
      }()) {}

HttpClients::~HttpClients() = default;

const base::HttpClient& HttpClients::For(const std::string& url) const {
  return base::IsLoopbackURL(url) ? *direct_ : *proxied_;
}

base::Status ProbeServer(const base::ContextPtr& ctx, const HttpClients& clients, const std::string& base) {
  // Any account server answers GET /me, with 401 when no token comes with it.
  base::HttpRequest req;
  req.url = base + "/me";
  auto bounded = base::WithTimeout(ctx, kProbeTimeout);
  auto resp = clients.For(req.url).Do(*bounded, req);
  if (!resp.ok()) return base::Wrapf(resp.error(), "cannot reach server at {}", base);
  if (resp->status >= 500) return base::Errorf("server at {} answered with status {}", base, resp->status);
  return base::Ok();
}

}  // namespace tavrin::ui
