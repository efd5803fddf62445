// The parts of base/fd.h that POSIX alone gives.
#include "base/fd.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace tavrin::base {

bool SetCloseOnExec(int fd) {
  int flags = ::fcntl(fd, F_GETFD);
  return flags >= 0 && ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) == 0;
}

Waker::Waker() {
  int fds[2];
  if (Pipe(fds, /*nonblocking=*/true) != 0) return;
  read_fd_ = fds[0];
  write_fd_ = fds[1];
}

Waker::~Waker() {
  if (read_fd_ >= 0) ::close(read_fd_);
  if (write_fd_ >= 0) ::close(write_fd_);
}

void Waker::Wake() const {
  if (write_fd_ < 0) return;
  char byte = 1;
  // A full pipe already wakes the reader; the byte is not needed then.
  while (::write(write_fd_, &byte, 1) < 0 && errno == EINTR) {
  }
}

void Waker::Drain() const {
  if (read_fd_ < 0) return;
  char buf[256];
  for (;;) {
    ssize_t n = ::read(read_fd_, buf, sizeof buf);
    if (n > 0) continue;
    if (n < 0 && errno == EINTR) continue;
    return;  // empty (EAGAIN), or the write end is gone
  }
}

}  // namespace tavrin::base
