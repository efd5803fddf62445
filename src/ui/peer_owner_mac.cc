// The socket's owner from the kernel's list of TCP connections (net.inet.tcp.pcblist_n), read
// whole and searched by OwnerInPcbList: macOS has no query for one connection.
#include "ui/peer_owner.h"

#include <sys/sysctl.h>
#include <sys/types.h>

#include <cerrno>
#include <string>

#include "ui/peer_owner_records.h"

namespace tavrin::ui {
namespace {

constexpr char kPcbList[] = "net.inet.tcp.pcblist_n";
constexpr int kAttempts = 3;

}  // namespace

base::Result<uid_t> SocketOwner(const sockaddr_storage& local, const sockaddr_storage& remote) {
  // The size asked first already leaves room for an eighth more connections; a list that grew
  // past it anyway fails with ENOMEM and is asked for again.
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    size_t len = 0;
    if (::sysctlbyname(kPcbList, nullptr, &len, nullptr, 0) != 0) {
      return base::ErrnoError("sysctl net.inet.tcp.pcblist_n", errno);
    }
    len += len / 4 + 4096;
    std::string list(len, '\0');
    if (::sysctlbyname(kPcbList, list.data(), &len, nullptr, 0) == 0) {
      list.resize(len);
      return OwnerInPcbList(list, local, remote);
    }
    if (errno != ENOMEM) return base::ErrnoError("sysctl net.inet.tcp.pcblist_n", errno);
  }
  return base::Error("sysctl net.inet.tcp.pcblist_n: the list kept outgrowing its buffer");
}

}  // namespace tavrin::ui
