// What both platforms' mounts share: the smb:// address, NetFS statuses in words, and the test
// for a mount point.
#include "nas/mount.h"

#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <vector>

#include <boost/url/encode.hpp>
#include <boost/url/ipv6_address.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <boost/url/url.hpp>
#include <fmt/args.h>
#include <fmt/format.h>

namespace tavrin::nas {
namespace {

constexpr std::string_view kNetFsStatusPrefix = "NetFS status ";

base::Error BadAddress(std::string_view why) { return base::Errorf("invalid share address: {}", why); }

bool HasControl(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char ch) {
    auto b = static_cast<unsigned char>(ch);
    return b < 0x20 || b == 0x7f;
  });
}

// Letters, digits, "-._~", and the bytes of non-ASCII names (a Bonjour name may be UTF-8), which
// the address carries percent-encoded.
bool IsHostName(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char ch) {
    auto b = static_cast<unsigned char>(ch);
    return b >= 0x80 || boost::urls::unreserved_chars(ch);
  });
}

struct StatusText {
  int status;
  const char* name;   // as macOS's headers spell it, for the log
  const char* words;  // with {host} and {share}
};

constexpr char kSignInRefused[] = "The server refused the sign-in: check the user name and password";
constexpr char kUnreachable[] = "Can't reach {host}: the host is unreachable";
constexpr char kCanceledWords[] = "The mount was cancelled before it finished";

// The names follow <sys/errno.h> and NetFS.h; the words are what the dashboard shows.
constexpr StatusText kStatusTexts[] = {
    {1, "EPERM", "{host} refused access to the share \"{share}\": check the user name and password"},
    {2, "ENOENT", "The share \"{share}\" was not found on {host}"},
    {13, "EACCES", "{host} refused access to the share \"{share}\": check the user name and password"},
    {16, "EBUSY", "Something else is already mounted at the mount point"},
    {17, "EEXIST", "The share \"{share}\" is already mounted elsewhere on this computer"},
    {20, "ENOTDIR", "The mount point is not a folder"},
    {22, "EINVAL", "The address of the share \"{share}\" on {host} is not valid"},
    {50, "ENETDOWN", "Can't reach {host}: this computer is not connected to a network"},
    {51, "ENETUNREACH", kUnreachable},
    {54, "ECONNRESET", "{host} closed the connection during the mount"},
    {60, "ETIMEDOUT", "Can't reach {host}: it did not answer in time"},
    {61, "ECONNREFUSED", "Can't reach {host}: it refused the connection (is file sharing on?)"},
    {64, "EHOSTDOWN", kUnreachable},
    {65, "EHOSTUNREACH", kUnreachable},
    {80, "EAUTH", kSignInRefused},
    {81, "ENEEDAUTH", "{host} asks for a sign-in: set a user name and password"},
    {89, "ECANCELED", kCanceledWords},
    {-128, "userCanceledErr", kCanceledWords},
    {-5045, "ENETFSPWDNEEDSCHANGE", "The password must be changed on {host} before the share can be mounted"},
    {-5046, "ENETFSPWDPOLICY", "{host} refused the new password: it does not meet the server's rules"},
    {-5999, "ENETFSACCOUNTRESTRICTED",
     "The account may not sign in to {host} now (it is locked or limited to certain times)"},
    {-5998, "ENETFSNOSHARESAVAIL", "{host} has no shares available to this user"},
    {-5997, "ENETFSNOAUTHMECHSUPP", "{host} offers no sign-in method that this computer supports"},
    {-5996, "ENETFSNOPROTOVERSSUPP",
     "{host} speaks no version of the file sharing protocol that this computer supports"},
    {-6003, "kNetAuthErrorNoSharesAvailable", "{host} has no shares available to this user"},
    {-6004, "kNetAuthErrorGuestNotSupported", "{host} does not allow guests: set a user name and password"},
    {-6005, "kNetAuthErrorAlreadyClosed", "The connection to {host} closed before the mount finished"},
    {-6600, "kNetAuthErrorInternal", "The system's network file service failed while mounting \"{share}\""},
    {-6602, "kNetAuthErrorMountFailed", "The share \"{share}\" on {host} could not be mounted"},
};

const StatusText* FindStatus(int status) {
  for (const auto& s : kStatusTexts) {
    if (s.status == status) return &s;
  }
  return nullptr;
}

}  // namespace

base::Result<std::string> SmbUrl(std::string_view host, std::string_view share, std::string_view user) {
  if (host.empty()) return BadAddress("no host");
  if (HasControl(host) || HasControl(share) || HasControl(user)) return BadAddress("control character");

  boost::urls::url url;
  url.set_scheme("smb");
  if (!user.empty()) url.set_encoded_user(boost::urls::encode(user, boost::urls::unreserved_chars + ';'));

  std::string_view name = host;
  std::optional<std::string_view> port;
  if (!host.empty() && host.front() == '[') {
    size_t close = host.find(']');
    if (close == std::string_view::npos) return BadAddress("no \"]\" after the IPv6 address");
    name = host.substr(1, close - 1);
    std::string_view rest = host.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return BadAddress("text after the IPv6 address");
      port = rest.substr(1);
    }
  } else if (std::count(host.begin(), host.end(), ':') == 1) {
    port = host.substr(host.find(':') + 1);
    name = host.substr(0, host.find(':'));
  }
  // Two colons or more without brackets can only be an IPv6 address, which has no port then.
  if (name.find(':') != std::string_view::npos || host.front() == '[') {
    auto ip = boost::urls::parse_ipv6_address(name);
    // Zone IDs ("fe80::1%en0") are refused with the rest: Boost.URL cannot read them back.
    if (!ip) return BadAddress(fmt::format("\"{}\" is not an IPv6 address", name));
    url.set_host_ipv6(*ip);
  } else if (IsHostName(name)) {
    url.set_encoded_host(boost::urls::encode(name, boost::urls::unreserved_chars));
  } else {
    return BadAddress(fmt::format("\"{}\" is not a host name", host));
  }
  if (port) {
    unsigned number = 0;
    auto [end, ec] = std::from_chars(port->data(), port->data() + port->size(), number);
    if (port->empty() || ec != std::errc() || end != port->data() + port->size() || number == 0 || number > 65535) {
      return BadAddress(fmt::format("\"{}\" is not a port", *port));
    }
    url.set_port_number(static_cast<std::uint16_t>(number));
  }

  std::string path;
  for (size_t pos = 0; pos <= share.size();) {
    size_t slash = std::min(share.find('/', pos), share.size());
    std::string_view part = share.substr(pos, slash - pos);
    pos = slash + 1;
    if (part.empty()) continue;  // a leading, doubled or trailing "/" names nothing
    // Resolved by whoever reads the address, "." and ".." would name another share.
    if (part == "." || part == "..") return BadAddress(fmt::format("\"{}\" in the share", part));
    path += '/';
    path += boost::urls::encode(part, boost::urls::unreserved_chars);
  }
  if (path.empty()) return BadAddress("no share");
  url.set_encoded_path(path);
  return std::string(url.buffer());
}

std::string NetFsStatusWords(int status, std::string_view host, std::string_view share) {
  const StatusText* s = FindStatus(status);
  if (s == nullptr)
    return fmt::format("The share \"{}\" on {} could not be mounted (NetFS status {})", share, host, status);
  return fmt::format(fmt::runtime(s->words), fmt::arg("host", host), fmt::arg("share", share));
}

base::Error NetFsError(int status) {
  const StatusText* s = FindStatus(status);
  if (s == nullptr) return base::Error(fmt::format("{}{}", kNetFsStatusPrefix, status));
  return base::Error(fmt::format("{}{} ({})", kNetFsStatusPrefix, status, s->name));
}

std::optional<int> NetFsStatusOf(const base::Error& err) {
  const base::Error* root = &err;
  while (root->cause() != nullptr) root = root->cause();
  std::string_view text = root->message();
  if (text.substr(0, kNetFsStatusPrefix.size()) != kNetFsStatusPrefix) return std::nullopt;
  text.remove_prefix(kNetFsStatusPrefix.size());
  int status = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), status);
  if (ec != std::errc() || end == text.data()) return std::nullopt;
  return status;
}

bool IsMountPoint(const std::string& dir) {
  struct stat self {};
  struct stat parent {};
  // The kernel's "..", not the text's: from a mount's root it leads to the folder it covers.
  if (::stat(dir.c_str(), &self) != 0 || !S_ISDIR(self.st_mode) || ::stat((dir + "/..").c_str(), &parent) != 0) {
    return false;
  }
  return self.st_dev != parent.st_dev || self.st_ino == parent.st_ino;
}

}  // namespace tavrin::nas
