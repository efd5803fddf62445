// The records of net.inet.tcp.pcblist_n as XNU writes them (get_pcblist_n): xinpgen, then per
// connection xinpcb_n, xsocket_n, two xsockbuf_n, xsockstat_n and xtcpcb_n, then xinpgen again.
// The SDK does not declare them, so the fields read here are declared by their place in the
// kernel's records (laid out under #pragma pack(4) there too). A record only ever grows at its end,
// and older kernels wrote shorter ones, so a field counts when it ends within the record's own
// length, not within our declaration's.
#include "ui/peer_owner_records.h"

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>

namespace tavrin::ui {
namespace {

// Record kinds (xso_kind, xi_kind).
constexpr uint32_t kXsoSocket = 0x001;
constexpr uint32_t kXsoInpcb = 0x010;
// inp_vflag bits.
constexpr uint8_t kInpIpv4 = 0x1;
constexpr uint8_t kInpIpv6 = 0x2;

#pragma pack(push, 4)

// struct xinpgen: the list's opening and closing header.
struct Xinpgen {
  uint32_t xig_len;
  uint32_t xig_count;
};

// struct xinpcb_n up to the local address.
struct XinpcbN {
  uint32_t xi_len;
  uint32_t xi_kind;
  uint64_t xi_inpp;
  uint16_t inp_fport;  // network order
  uint16_t inp_lport;  // network order
  uint64_t inp_ppcb;
  uint64_t inp_gencnt;
  int32_t inp_flags;
  uint32_t inp_flow;
  uint8_t inp_vflag;
  uint8_t inp_ip_ttl;
  uint8_t inp_ip_p;
  // Unions of in6_addr and in_addr_4in6: an IPv4 address is the last four bytes.
  uint32_t inp_dependfaddr[4];
  uint32_t inp_dependladdr[4];
};

// struct xsocket_n up to the owner.
struct XsocketN {
  uint32_t xso_len;
  uint32_t xso_kind;
  uint64_t xso_so;  // zero when the connection has no socket: then the rest is zero too
  int16_t so_type;
  uint32_t so_options;
  int16_t so_linger;
  int16_t so_state;
  uint64_t so_pcb;
  int32_t xso_protocol;
  int32_t xso_family;
  int16_t so_qlen;
  int16_t so_incqlen;
  int16_t so_qlimit;
  int16_t so_timeo;
  uint16_t so_error;
  int32_t so_pgid;
  uint32_t so_oobmark;
  uint32_t so_uid;
};

#pragma pack(pop)

// The kernel's places, so a slip in the declarations above cannot go unnoticed.
static_assert(offsetof(Xinpgen, xig_count) == 4);
static_assert(offsetof(XinpcbN, xi_kind) == 4);
static_assert(offsetof(XinpcbN, inp_fport) == 16 && offsetof(XinpcbN, inp_lport) == 18);
static_assert(offsetof(XinpcbN, inp_vflag) == 44);
static_assert(offsetof(XinpcbN, inp_dependfaddr) == 48 && offsetof(XinpcbN, inp_dependladdr) == 64);
static_assert(offsetof(XsocketN, xso_so) == 8);
static_assert(offsetof(XsocketN, so_uid) == 64);

// A field of type T at offset, when the record is long enough to hold it.
template <class T>
std::optional<T> Field(std::string_view record, size_t offset) {
  if (offset + sizeof(T) > record.size()) return std::nullopt;
  T value;
  std::memcpy(&value, record.data() + offset, sizeof value);
  return value;
}

struct Address {
  uint8_t bytes[16];
};

// Whether the control block is the connection from local to remote, in the family its flags give.
bool SameConnection(std::string_view pcb, const sockaddr_storage& local, const sockaddr_storage& remote) {
  auto vflag = Field<uint8_t>(pcb, offsetof(XinpcbN, inp_vflag));
  auto lport = Field<uint16_t>(pcb, offsetof(XinpcbN, inp_lport));
  auto fport = Field<uint16_t>(pcb, offsetof(XinpcbN, inp_fport));
  auto laddr = Field<Address>(pcb, offsetof(XinpcbN, inp_dependladdr));
  auto faddr = Field<Address>(pcb, offsetof(XinpcbN, inp_dependfaddr));
  if (!vflag || !lport || !fport || !laddr || !faddr) return false;
  if (local.ss_family == AF_INET) {
    const auto& l = reinterpret_cast<const sockaddr_in&>(local);
    const auto& r = reinterpret_cast<const sockaddr_in&>(remote);
    return (*vflag & kInpIpv4) != 0 && *lport == l.sin_port && *fport == r.sin_port &&
           std::memcmp(laddr->bytes + 12, &l.sin_addr, 4) == 0 && std::memcmp(faddr->bytes + 12, &r.sin_addr, 4) == 0;
  }
  if (local.ss_family == AF_INET6) {
    const auto& l = reinterpret_cast<const sockaddr_in6&>(local);
    const auto& r = reinterpret_cast<const sockaddr_in6&>(remote);
    return (*vflag & kInpIpv6) != 0 && *lport == l.sin6_port && *fport == r.sin6_port &&
           std::memcmp(laddr->bytes, &l.sin6_addr, 16) == 0 && std::memcmp(faddr->bytes, &r.sin6_addr, 16) == 0;
  }
  return false;
}

}  // namespace

base::Result<uid_t> OwnerInPcbList(std::string_view list, const sockaddr_storage& local,
                                   const sockaddr_storage& remote) {
  auto header_len = Field<uint32_t>(list, offsetof(Xinpgen, xig_len));
  if (!header_len || *header_len < sizeof(Xinpgen) || *header_len > list.size()) {
    return base::Error("pcblist_n: no list header");
  }
  // Set from a connection's control block until the record that follows it: its socket.
  bool in_match = false;
  bool unowned_match = false;
  for (size_t at = (*header_len + 7) & ~size_t{7}; at + sizeof(Xinpgen) <= list.size();) {
    std::string_view rest = list.substr(at);
    uint32_t len = *Field<uint32_t>(rest, 0);
    // The closing header is no longer than the opening one; a record running past the end was cut.
    if (len <= *header_len || len > rest.size()) break;
    std::string_view record = rest.substr(0, len);
    uint32_t kind = *Field<uint32_t>(record, 4);
    if (kind == kXsoInpcb) {
      in_match = SameConnection(record, local, remote);
    } else if (kind == kXsoSocket && in_match) {
      in_match = false;
      auto so = Field<uint64_t>(record, offsetof(XsocketN, xso_so));
      auto uid = Field<uint32_t>(record, offsetof(XsocketN, so_uid));
      // Without a socket, or a record too short to hold the owner, the kernel named nobody:
      // another control block may still be the live one.
      if (so && *so != 0 && uid) return static_cast<uid_t>(*uid);
      unowned_match = true;
    } else {
      in_match = false;
    }
    at += (size_t{len} + 7) & ~size_t{7};
  }
  if (unowned_match) return base::Error("pcblist_n: the connection's peer has no recorded owner");
  return base::Error("pcblist_n: the connection's peer is not listed");
}

}  // namespace tavrin::ui
