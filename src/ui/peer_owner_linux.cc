// The socket's owner through sock_diag: one netlink request names the socket by its exact ends.
#include "ui/peer_owner.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tavrin::ui {
namespace {

class FdCloser {
 public:
  explicit FdCloser(int fd) : fd_(fd) {}
  ~FdCloser() { ::close(fd_); }
  FdCloser(const FdCloser&) = delete;
  FdCloser& operator=(const FdCloser&) = delete;

 private:
  int fd_;
};

// Fills one end of the kernel's socket id: address words and port, both in network order.
void SetEnd(const sockaddr_storage& end, __be32* addr, __be16* port) {
  if (end.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(end);
    std::memcpy(addr, &in.sin_addr, sizeof in.sin_addr);
    *port = in.sin_port;
  } else {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(end);
    std::memcpy(addr, &in6.sin6_addr, sizeof in6.sin6_addr);
    *port = in6.sin6_port;
  }
}

}  // namespace

base::Result<uid_t> SocketOwner(const sockaddr_storage& local, const sockaddr_storage& remote) {
  int nl = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (nl < 0) return base::ErrnoError("netlink socket", errno);
  FdCloser closer(nl);

  struct {
    nlmsghdr header;
    inet_diag_req_v2 body;
  } req{};
  req.header.nlmsg_len = sizeof req;
  req.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  req.header.nlmsg_flags = NLM_F_REQUEST;  // one socket, found by its exact id: no dump
  req.header.nlmsg_seq = 1;
  req.body.sdiag_family = static_cast<__u8>(local.ss_family);
  req.body.sdiag_protocol = IPPROTO_TCP;
  req.body.idiag_states = ~0U;
  SetEnd(local, req.body.id.idiag_src, &req.body.id.idiag_sport);
  SetEnd(remote, req.body.id.idiag_dst, &req.body.id.idiag_dport);
  req.body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  req.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(nl, &req, sizeof req, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
    return base::ErrnoError("sock_diag request", errno);
  }
  alignas(nlmsghdr) char buf[8192];
  ssize_t n;
  do {
    n = ::recv(nl, buf, sizeof buf, 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return base::ErrnoError("sock_diag answer", errno);
  auto left = static_cast<unsigned int>(n);
  for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
    if (h->nlmsg_type == NLMSG_ERROR) {
      if (h->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) break;
      const auto* err = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
      return base::ErrnoError("sock_diag", -err->error);
    }
    if (h->nlmsg_type == SOCK_DIAG_BY_FAMILY && h->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
      return static_cast<uid_t>(static_cast<const inet_diag_msg*>(NLMSG_DATA(h))->idiag_uid);
    }
  }
  return base::Error("sock_diag: no answer for the connection");
}

}  // namespace tavrin::ui
