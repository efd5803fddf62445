#pragma once

// Which local user is at the other end of a loopback connection.

#include <sys/types.h>

#include "base/error.h"

namespace tavrin::ui {

// The user owning the other end of fd, a TCP connection accepted from this computer, as the
// kernel records it. An error when the kernel cannot say (the peer is already gone, another host).
base::Result<uid_t> PeerOwner(int fd);

}  // namespace tavrin::ui
