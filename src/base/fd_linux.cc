// Linux creates descriptors close-on-exec in the same call, so none can leak in between.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/fd.h"

namespace tavrin::base {

int Socket(int domain, int type, int protocol) { return ::socket(domain, type | SOCK_CLOEXEC, protocol); }

int Accept(int listener, sockaddr* address, socklen_t* length) {
  return ::accept4(listener, address, length, SOCK_CLOEXEC);
}

int SocketPair(int domain, int type, int protocol, int fds[2]) {
  return ::socketpair(domain, type | SOCK_CLOEXEC, protocol, fds);
}

int Pipe(int fds[2], bool nonblocking) { return ::pipe2(fds, O_CLOEXEC | (nonblocking ? O_NONBLOCK : 0)); }

}  // namespace tavrin::base
