#pragma once

// Descriptors that no program we start inherits by accident: every one is close-on-exec from its
// creation on Linux, and right after it on macOS, which cannot say so at creation (the gap leaks
// nothing there: base/subprocess spawns with every descriptor closed by default).

#include <sys/socket.h>

namespace tavrin::base {

// socket(2), accept(2), socketpair(2) and pipe(2) with close-on-exec descriptors; as they do, -1
// and errno on failure, nothing left open.
int Socket(int domain, int type, int protocol);
int Accept(int listener, sockaddr* address = nullptr, socklen_t* length = nullptr);
int SocketPair(int domain, int type, int protocol, int fds[2]);
// Both ends also non-blocking when asked.
int Pipe(int fds[2], bool nonblocking = false);

// Marks a descriptor close-on-exec, e.g. one received over a socket; false (errno set) on failure.
bool SetCloseOnExec(int fd);

// Wakes a thread that polls fd(): Wake(), from any thread, leaves fd() readable until the polling
// thread calls Drain(). Wakes that come before the drain count as one. A waker whose pipe could not
// be made has fd() -1 and does nothing.
class Waker {
 public:
  Waker();
  ~Waker();
  Waker(const Waker&) = delete;
  Waker& operator=(const Waker&) = delete;

  int fd() const { return read_fd_; }
  void Wake() const;
  void Drain() const;

 private:
  int read_fd_ = -1;
  int write_fd_ = -1;
};

}  // namespace tavrin::base
