// Every descriptor the helpers make is close-on-exec (and non-blocking when asked); the waker wakes
// a poll from another thread and counts wakes before a drain as one.
#include "base/fd.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace tavrin::base {
namespace {

bool CloseOnExec(int fd) { return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }
bool NonBlocking(int fd) { return (::fcntl(fd, F_GETFL) & O_NONBLOCK) != 0; }

bool Readable(int fd, int timeout_ms) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, timeout_ms) == 1 && (p.revents & POLLIN) != 0;
}

TEST(FdTest, EveryDescriptorIsCloseOnExec) {
  struct Made {
    std::string what;
    std::vector<int> fds;
    bool nonblocking;
  };
  std::vector<Made> made;

  int listener = Socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0) << std::strerror(errno);
  made.push_back({"Socket", {listener}, false});
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&sa), &len), 0);
  int client = Socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  made.push_back({"Socket (client)", {client}, false});
  sockaddr_in from{};
  socklen_t from_len = sizeof from;
  int served = Accept(listener, reinterpret_cast<sockaddr*>(&from), &from_len);
  ASSERT_GE(served, 0) << std::strerror(errno);
  EXPECT_EQ(from.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
  made.push_back({"Accept", {served}, false});

  int pair[2];
  ASSERT_EQ(SocketPair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  made.push_back({"SocketPair", {pair[0], pair[1]}, false});
  int blocking[2];
  ASSERT_EQ(Pipe(blocking), 0);
  made.push_back({"Pipe", {blocking[0], blocking[1]}, false});
  int nonblocking[2];
  ASSERT_EQ(Pipe(nonblocking, /*nonblocking=*/true), 0);
  made.push_back({"Pipe non-blocking", {nonblocking[0], nonblocking[1]}, true});

  for (const Made& m : made) {
    for (int fd : m.fds) {
      SCOPED_TRACE(m.what + " fd " + std::to_string(fd));
      EXPECT_TRUE(CloseOnExec(fd));
      EXPECT_EQ(NonBlocking(fd), m.nonblocking);
      ::close(fd);
    }
  }
}

TEST(FdTest, FailuresReportErrnoAsTheSystemCallDoes) {
  errno = 0;
  EXPECT_EQ(Socket(-1, SOCK_STREAM, 0), -1);
  EXPECT_EQ(errno, EAFNOSUPPORT);
  int pipe_fds[2];
  ASSERT_EQ(Pipe(pipe_fds), 0);
  errno = 0;
  EXPECT_EQ(Accept(pipe_fds[0]), -1);  // not a socket
  EXPECT_EQ(errno, ENOTSOCK);
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
  errno = 0;
  EXPECT_FALSE(SetCloseOnExec(-1));
  EXPECT_EQ(errno, EBADF);
}

TEST(FdTest, WakerWakesAPollOnAnotherThreadUntilDrained) {
  Waker waker;
  ASSERT_GE(waker.fd(), 0);
  EXPECT_TRUE(CloseOnExec(waker.fd()));
  EXPECT_FALSE(Readable(waker.fd(), 0));

  bool woke = false;
  std::thread poller([&] { woke = Readable(waker.fd(), 20000); });
  waker.Wake();
  poller.join();
  EXPECT_TRUE(woke);

  // Many wakes, more than a pipe holds, before one drain: the writers never block, one drain empties it.
  for (int i = 0; i < 100000; i++) waker.Wake();
  EXPECT_TRUE(Readable(waker.fd(), 0));
  waker.Drain();
  EXPECT_FALSE(Readable(waker.fd(), 0));
  waker.Drain();  // nothing to read: returns at once
  waker.Wake();
  EXPECT_TRUE(Readable(waker.fd(), 0));
}

}  // namespace
}  // namespace tavrin::base
