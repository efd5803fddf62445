#pragma once

// Which local user is at the other end of a loopback connection.

#include <sys/socket.h>
#include <sys/types.h>

#include "base/error.h"

namespace tavrin::ui {

// The user owning the other end of fd, a TCP connection accepted from this computer, as the
// kernel records it. An error when the kernel cannot say (the peer is already gone, another host).
base::Result<uid_t> PeerOwner(int fd);

// The user owning this computer's TCP socket bound to local and connected to remote, both
// AF_INET or both AF_INET6. Each system asks its kernel in its own way (peer_owner_linux.cc,
// peer_owner_mac.cc).
base::Result<uid_t> SocketOwner(const sockaddr_storage& local, const sockaddr_storage& remote);

}  // namespace tavrin::ui
