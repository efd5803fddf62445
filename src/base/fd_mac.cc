// macOS has no SOCK_CLOEXEC, accept4 or pipe2: the flags are set right after the call.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <initializer_list>

#include "base/fd.h"

namespace tavrin::base {
namespace {

// Closes what was made when a flag cannot be set, keeping that call's errno.
int Fail(std::initializer_list<int> fds) {
  int err = errno;
  for (int fd : fds) ::close(fd);
  errno = err;
  return -1;
}

bool SetNonBlocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

}  // namespace

int Socket(int domain, int type, int protocol) {
  int fd = ::socket(domain, type, protocol);
  if (fd < 0) return -1;
  if (!SetCloseOnExec(fd)) return Fail({fd});
  return fd;
}

int Accept(int listener, sockaddr* address, socklen_t* length) {
  int fd = ::accept(listener, address, length);
  if (fd < 0) return -1;
  if (!SetCloseOnExec(fd)) return Fail({fd});
  return fd;
}

int SocketPair(int domain, int type, int protocol, int fds[2]) {
  if (::socketpair(domain, type, protocol, fds) != 0) return -1;
  if (!SetCloseOnExec(fds[0]) || !SetCloseOnExec(fds[1])) return Fail({fds[0], fds[1]});
  return 0;
}

int Pipe(int fds[2], bool nonblocking) {
  if (::pipe(fds) != 0) return -1;
  for (int fd : {fds[0], fds[1]}) {
    if (!SetCloseOnExec(fd) || (nonblocking && !SetNonBlocking(fd))) return Fail({fds[0], fds[1]});
  }
  return 0;
}

}  // namespace tavrin::base
