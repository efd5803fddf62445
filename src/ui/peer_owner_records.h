#pragma once

// macOS lists its TCP connections through the net.inet.tcp.pcblist_n sysctl; the records are
// kernel-private, so their layout is read here from the bytes, and tested wherever the tests run.

#include <sys/socket.h>
#include <sys/types.h>

#include <string_view>

#include "base/error.h"

namespace tavrin::ui {

// The owner of the socket bound to local and connected to remote, as the list records it. The list
// is the sysctl's answer: a header, per connection its records one after the other, each starting
// with its own length and kind and padded to 8 bytes (the protocol control block first, its socket
// next, then the socket's buffers, statistics and TCP state), and a closing header.
base::Result<uid_t> OwnerInPcbList(std::string_view list, const sockaddr_storage& local,
                                   const sockaddr_storage& remote);

}  // namespace tavrin::ui
