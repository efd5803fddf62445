// Both ends of a loopback connection are sockets of this kernel: the peer's owner is looked up by
// the connection's addresses and ports, with the ends swapped.
#include "ui/peer_owner.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#ifdef __linux__
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#endif

#ifdef __APPLE__
#include <sys/socketvar.h>
#include <sys/sysctl.h>
// After the socket headers, which it needs first.
#include <netinet/in_pcb.h>

#include <vector>
#endif

namespace tavrin::ui {
namespace {

struct Ends {
  sockaddr_storage local{};
  sockaddr_storage peer{};
};

base::Result<Ends> ConnectionEnds(int fd) {
  Ends ends;
  socklen_t len = sizeof ends.local;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ends.local), &len) != 0) {
    return base::ErrnoError("getsockname", errno);
  }
  len = sizeof ends.peer;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ends.peer), &len) != 0) {
    return base::ErrnoError("getpeername", errno);
  }
  if (ends.local.ss_family != ends.peer.ss_family ||
      (ends.local.ss_family != AF_INET && ends.local.ss_family != AF_INET6)) {
    return base::Error("not a TCP/IP connection");
  }
  return ends;
}

#ifdef __linux__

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

base::Result<uid_t> PeerOwner(int fd) {
  auto ends = ConnectionEnds(fd);
  if (!ends.ok()) return ends.error();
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
  req.body.sdiag_family = static_cast<__u8>(ends->local.ss_family);
  req.body.sdiag_protocol = IPPROTO_TCP;
  req.body.idiag_states = ~0U;
  // The peer's socket has our ends the other way round.
  SetEnd(ends->peer, req.body.id.idiag_src, &req.body.id.idiag_sport);
  SetEnd(ends->local, req.body.id.idiag_dst, &req.body.id.idiag_dport);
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

#elif defined(__APPLE__)

bool SameEnd(const sockaddr_storage& end, const xinpcb_n& pcb, bool local) {
  const uint16_t port = local ? pcb.inp_lport : pcb.inp_fport;
  if (end.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(end);
    const in_addr& addr =
        local ? pcb.inp_dependladdr.inp46_local.ia46_addr4 : pcb.inp_dependfaddr.inp46_foreign.ia46_addr4;
    return (pcb.inp_vflag & INP_IPV4) != 0 && in.sin_port == port && in.sin_addr.s_addr == addr.s_addr;
  }
  const auto& in6 = reinterpret_cast<const sockaddr_in6&>(end);
  const in6_addr& addr = local ? pcb.inp_dependladdr.inp6_local : pcb.inp_dependfaddr.inp6_foreign;
  return (pcb.inp_vflag & INP_IPV6) != 0 && in6.sin6_port == port &&
         std::memcmp(&in6.sin6_addr, &addr, sizeof addr) == 0;
}

}  // namespace

base::Result<uid_t> PeerOwner(int fd) {
  auto ends = ConnectionEnds(fd);
  if (!ends.ok()) return ends.error();
  size_t len = 0;
  if (::sysctlbyname("net.inet.tcp.pcblist_n", nullptr, &len, nullptr, 0) != 0) {
    return base::ErrnoError("sysctl net.inet.tcp.pcblist_n", errno);
  }
  // Room for connections opened since the size was asked.
  len += len / 4 + 4096;
  std::vector<char> buf(len);
  if (::sysctlbyname("net.inet.tcp.pcblist_n", buf.data(), &len, nullptr, 0) != 0) {
    return base::ErrnoError("sysctl net.inet.tcp.pcblist_n", errno);
  }
  // A header, then per connection a run of records (socket, buffers, pcb, ...) each starting
  // with its length and kind, each padded to 8 bytes; a closing header ends the list.
  const char* p = buf.data();
  const char* end = buf.data() + len;
  if (len < sizeof(xinpgen)) return base::Error("pcblist_n: short answer");
  p += reinterpret_cast<const xinpgen*>(p)->xig_len;
  const xsocket_n* sock = nullptr;
  while (p + sizeof(xinpgen) <= end) {
    const auto* rec = reinterpret_cast<const xinpgen*>(p);  // xig_len and the kind's place
    uint32_t rec_len = rec->xig_len;
    if (rec_len <= sizeof(xinpgen) || p + rec_len > end) break;  // the closing header, or garbage
    uint32_t kind = reinterpret_cast<const xsocket_n*>(p)->xso_kind;
    if (kind == XSO_SOCKET && rec_len >= sizeof(xsocket_n)) {
      sock = reinterpret_cast<const xsocket_n*>(p);
    } else if (kind == XSO_INPCB && rec_len >= sizeof(xinpcb_n) && sock != nullptr) {
      const auto& pcb = *reinterpret_cast<const xinpcb_n*>(p);
      if (SameEnd(ends->peer, pcb, true) && SameEnd(ends->local, pcb, false)) return static_cast<uid_t>(sock->so_uid);
    }
    p += (rec_len + 7) & ~7U;
  }
  return base::Error("pcblist_n: the connection's peer is not listed");
}

#else

}  // namespace

base::Result<uid_t> PeerOwner(int) { return base::Error("the peer's owner cannot be looked up here"); }

#endif

}  // namespace tavrin::ui
