// A forked child switches to the other uid, connects, and hands the socket back over a pair.
#include "testing/other_user.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/fd.h"

namespace tavrin::testing {
namespace {

// One byte carrying one descriptor.
struct FdMessage {
  FdMessage() {
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
  }
  FdMessage(const FdMessage&) = delete;
  FdMessage& operator=(const FdMessage&) = delete;

  char byte = 0;
  iovec iov{&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr msg{};
};

// Runs in the forked child of a threaded process: system calls only.
[[noreturn]] void ConnectAndSend(uid_t uid, int port, int channel) {
  if (::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(2);
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) ::_exit(3);
  FdMessage message;
  msghdr& msg = message.msg;
  cmsghdr* cm = CMSG_FIRSTHDR(&msg);
  cm->cmsg_level = SOL_SOCKET;
  cm->cmsg_type = SCM_RIGHTS;
  cm->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(cm), &fd, sizeof fd);
  ::_exit(::sendmsg(channel, &msg, 0) == 1 ? 0 : 4);
}

}  // namespace

int ConnectAs(uid_t uid, int port) {
  int pair[2];
  if (base::SocketPair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) return -1;
  pid_t pid = ::fork();
  if (pid == 0) ConnectAndSend(uid, port, pair[1]);
  ::close(pair[1]);
  int fd = -1;
  if (pid > 0) {
    FdMessage message;
    msghdr& msg = message.msg;
    // The child ends either way, so this read ends too.
    if (::recvmsg(pair[0], &msg, 0) == 1) {
      cmsghdr* cm = CMSG_FIRSTHDR(&msg);
      if (cm != nullptr && cm->cmsg_type == SCM_RIGHTS) std::memcpy(&fd, CMSG_DATA(cm), sizeof fd);
    }
    // Not in the call (Linux alone has MSG_CMSG_CLOEXEC): the programs tests start get every
    // descriptor closed anyway.
    if (fd >= 0) base::SetCloseOnExec(fd);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  ::close(pair[0]);
  return fd;
}

}  // namespace tavrin::testing
