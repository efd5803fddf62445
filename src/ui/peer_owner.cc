// Both ends of a loopback connection are sockets of this kernel: the peer's owner is the owner of
// the socket with the connection's ends swapped.
#include "ui/peer_owner.h"

#include <netinet/in.h>

#include <cerrno>

namespace tavrin::ui {

base::Result<uid_t> PeerOwner(int fd) {
  sockaddr_storage local{};
  sockaddr_storage peer{};
  socklen_t len = sizeof local;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) {
    return base::ErrnoError("getsockname", errno);
  }
  len = sizeof peer;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) {
    return base::ErrnoError("getpeername", errno);
  }
  if (local.ss_family != peer.ss_family || (local.ss_family != AF_INET && local.ss_family != AF_INET6)) {
    return base::Error("not a TCP/IP connection");
  }
  return SocketOwner(peer, local);
}

}  // namespace tavrin::ui
