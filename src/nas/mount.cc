// NetFS statuses in words, shared so that Linux tests them with macOS's values.
#include "nas/mount.h"

#include <charconv>

#include <fmt/args.h>
#include <fmt/format.h>

namespace tavrin::nas {
namespace {

constexpr std::string_view kNetFsStatusPrefix = "NetFS status ";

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

}  // namespace tavrin::nas
