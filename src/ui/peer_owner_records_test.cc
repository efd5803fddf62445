// The connection list of macOS, built byte for byte as XNU's get_pcblist_n writes it: each record
// at its place in the kernel's layout, never through the parser's own declarations.
#include "ui/peer_owner_records.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tavrin::ui {
namespace {

// Sizes of the records the current kernel writes; each is padded to 8 bytes in the list.
constexpr uint32_t kXinpgenLen = 24;
constexpr uint32_t kXinpcbLen = 104;
constexpr uint32_t kXsocketLen = 104;
constexpr uint32_t kXsockbufLen = 32;
constexpr uint32_t kXsockstatLen = 136;
constexpr uint32_t kXtcpcbLen = 204;

struct End {
  int family;
  const char* addr;
  uint16_t port;
};

struct Connection {
  End local;
  End remote;
  uint32_t uid;
  // The kernel writes a socket record with only its length and kind for a control block without a
  // socket, and for a flow of the user-space network stack.
  bool has_socket = true;
  uint32_t pcb_len = kXinpcbLen;
  uint32_t socket_len = kXsocketLen;
};

// Writes value at offset, as much of it as falls within the record.
template <class T>
void Put(std::string& record, size_t offset, T value) {
  char bytes[sizeof(T)];
  std::memcpy(bytes, &value, sizeof value);
  for (size_t i = 0; i < sizeof bytes && offset + i < record.size(); ++i) record[offset + i] = bytes[i];
}

std::string Record(uint32_t len, uint32_t kind) {
  std::string record(len, '\0');
  Put(record, 0, len);
  Put(record, 4, kind);
  return record;
}

void Append(std::string& list, std::string record) {
  record.resize((record.size() + 7) & ~size_t{7}, '\0');
  list += record;
}

// in6_addr, or in_addr_4in6 with the IPv4 address in its last four bytes.
void PutAddress(std::string& record, size_t offset, const End& end) {
  unsigned char bytes[16] = {};
  if (end.family == AF_INET) {
    ASSERT_EQ(::inet_pton(AF_INET, end.addr, bytes + 12), 1);
  } else {
    ASSERT_EQ(::inet_pton(AF_INET6, end.addr, bytes), 1);
  }
  for (size_t i = 0; i < sizeof bytes; ++i) Put(record, offset + i, bytes[i]);
}

std::string Header(size_t count) {
  std::string header = Record(kXinpgenLen, static_cast<uint32_t>(count));  // xig_count where kinds are
  Put(header, 8, uint64_t{0x1234});                                        // xig_gen
  Put(header, 16, uint64_t{0x5678});                                       // xig_sogen
  return header;
}

std::string PcbList(const std::vector<Connection>& connections) {
  std::string list = Header(connections.size());
  uint64_t handle = 0xffffff8012340000;
  for (const auto& c : connections) {
    const uint8_t vflag = c.local.family == AF_INET ? 0x1 : 0x2;  // INP_IPV4, INP_IPV6
    std::string pcb = Record(c.pcb_len, 0x010);                   // XSO_INPCB
    Put(pcb, 8, c.has_socket ? handle : 0);                       // xi_inpp
    Put(pcb, 16, htons(c.remote.port));                           // inp_fport
    Put(pcb, 18, htons(c.local.port));                            // inp_lport
    Put(pcb, 44, vflag);                                          // inp_vflag
    Put(pcb, 46, uint8_t{IPPROTO_TCP});                           // inp_ip_p
    PutAddress(pcb, 48, c.remote);                                // inp_dependfaddr
    PutAddress(pcb, 64, c.local);                                 // inp_dependladdr
    Append(list, pcb);

    std::string socket = Record(c.socket_len, 0x001);  // XSO_SOCKET
    if (c.has_socket) {
      Put(socket, 8, handle + 0x100);            // xso_so
      Put(socket, 16, int16_t{SOCK_STREAM});     // so_type
      Put(socket, 36, int32_t{IPPROTO_TCP});     // xso_protocol
      Put(socket, 40, int32_t{c.local.family});  // xso_family
      Put(socket, 64, c.uid);                    // so_uid
      Put(socket, 68, int32_t{4242});            // so_last_pid
    }
    Append(list, socket);
    Append(list, Record(kXsockbufLen, 0x002));   // XSO_RCVBUF
    Append(list, Record(kXsockbufLen, 0x004));   // XSO_SNDBUF
    Append(list, Record(kXsockstatLen, 0x008));  // XSO_STATS
    Append(list, Record(kXtcpcbLen, 0x020));     // XSO_TCPCB
    handle += 0x1000;
  }
  Append(list, Header(connections.size()));
  return list;
}

sockaddr_storage Sockaddr(const End& end) {
  sockaddr_storage ss{};
  if (end.family == AF_INET) {
    auto& in = reinterpret_cast<sockaddr_in&>(ss);
    in.sin_family = AF_INET;
    in.sin_port = htons(end.port);
    EXPECT_EQ(::inet_pton(AF_INET, end.addr, &in.sin_addr), 1);
  } else {
    auto& in6 = reinterpret_cast<sockaddr_in6&>(ss);
    in6.sin6_family = AF_INET6;
    in6.sin6_port = htons(end.port);
    EXPECT_EQ(::inet_pton(AF_INET6, end.addr, &in6.sin6_addr), 1);
  }
  return ss;
}

// The browser's end of a dashboard connection, the dashboard's own end, and unrelated ones.
const End kBrowser{AF_INET, "127.0.0.1", 52000};
const End kDashboard{AF_INET, "127.0.0.1", 18080};
const Connection kPeer{kBrowser, kDashboard, 501};
const Connection kServed{kDashboard, kBrowser, 777};  // our own socket: the ends the other way round
const Connection kOtherA{{AF_INET, "127.0.0.1", 52001}, kDashboard, 502};
const Connection kOtherB{{AF_INET, "192.168.1.20", 52000}, {AF_INET, "192.168.1.1", 18080}, 503};

TEST(PeerOwnerRecords, PairsEachControlBlockWithTheSocketAfterIt) {
  struct Case {
    const char* name;
    std::vector<Connection> list;
  };
  const Case cases[] = {
      {"alone", {kPeer}},
      {"first", {kPeer, kServed, kOtherA, kOtherB}},
      {"between", {kOtherA, kPeer, kServed, kOtherB}},
      {"last", {kServed, kOtherA, kOtherB, kPeer}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto owner = OwnerInPcbList(PcbList(c.list), Sockaddr(kBrowser), Sockaddr(kDashboard));
    ASSERT_TRUE(owner.ok()) << owner.error().message();
    EXPECT_EQ(*owner, 501U);
  }
  auto absent = OwnerInPcbList(PcbList({kServed, kOtherA, kOtherB}), Sockaddr(kBrowser), Sockaddr(kDashboard));
  ASSERT_FALSE(absent.ok());
  EXPECT_EQ(absent.error().message(), "pcblist_n: the connection's peer is not listed");
}

TEST(PeerOwnerRecords, MatchesTheFamilyTheKernelMarks) {
  const End v6_browser{AF_INET6, "::1", 52000};
  const End v6_dashboard{AF_INET6, "::1", 18080};
  // Same ports, and the IPv6 addresses end in the IPv4 ones' bytes: only the marks tell them apart.
  const End v6_like_browser{AF_INET6, "::7f00:1", 52000};
  const End v6_like_dashboard{AF_INET6, "::7f00:1", 18080};
  const Connection v6_peer{v6_browser, v6_dashboard, 601};
  const Connection v6_lookalike{v6_like_browser, v6_like_dashboard, 602};
  const Connection v4_peer{kBrowser, kDashboard, 501};

  struct Case {
    const char* name;
    std::vector<Connection> list;
    End local;
    End remote;
    int64_t want;  // -1: not listed
  };
  const Case cases[] = {
      {"IPv6", {kOtherA, v6_peer, kServed}, v6_browser, v6_dashboard, 601},
      {"IPv4 among IPv6 look-alikes", {v6_lookalike, v4_peer, v6_peer}, kBrowser, kDashboard, 501},
      {"an IPv6 record is not an IPv4 connection", {v6_lookalike}, kBrowser, kDashboard, -1},
      {"an IPv4 record is not an IPv6 connection", {v4_peer}, v6_like_browser, v6_like_dashboard, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto owner = OwnerInPcbList(PcbList(c.list), Sockaddr(c.local), Sockaddr(c.remote));
    if (c.want < 0) {
      EXPECT_FALSE(owner.ok());
    } else {
      ASSERT_TRUE(owner.ok()) << owner.error().message();
      EXPECT_EQ(*owner, static_cast<uid_t>(c.want));
    }
  }
}

TEST(PeerOwnerRecords, ReadsFieldsWithinEachRecordsOwnLength) {
  auto peer_with = [](uint32_t pcb_len, uint32_t socket_len) {
    Connection c = kPeer;
    c.pcb_len = pcb_len;
    c.socket_len = socket_len;
    return c;
  };
  struct Case {
    const char* name;
    std::vector<Connection> list;
    int64_t want;  // -1: an error
  };
  // The control block's addresses end at 80, the socket's owner at 68; the kernels before
  // so_gencnt and the later fields wrote 76-byte sockets.
  const Case cases[] = {
      {"shortest that holds the fields", {kOtherA, peer_with(80, 68), kOtherB}, 501},
      {"older kernel's socket", {kOtherA, peer_with(kXinpcbLen, 76), kOtherB}, 501},
      {"longer records of a later kernel", {peer_with(136, 160), kOtherA}, 501},
      {"a longer socket among others", {kOtherA, peer_with(kXinpcbLen, 160), kOtherB}, 501},
      {"control block without the local address", {peer_with(79, kXsocketLen)}, -1},
      {"socket without the owner", {peer_with(kXinpcbLen, 67)}, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto owner = OwnerInPcbList(PcbList(c.list), Sockaddr(kBrowser), Sockaddr(kDashboard));
    if (c.want < 0) {
      EXPECT_FALSE(owner.ok());
    } else {
      ASSERT_TRUE(owner.ok()) << owner.error().message();
      EXPECT_EQ(*owner, static_cast<uid_t>(c.want));
    }
  }
  // Longer records shift what follows: the connection after them is still read at its place.
  Connection after = kOtherA;
  auto owner = OwnerInPcbList(PcbList({peer_with(136, 160), after}), Sockaddr(after.local), Sockaddr(after.remote));
  ASSERT_TRUE(owner.ok()) << owner.error().message();
  EXPECT_EQ(*owner, 502U);
}

TEST(PeerOwnerRecords, AConnectionWithoutASocketHasNoOwner) {
  Connection unowned = kPeer;
  unowned.has_socket = false;  // so_uid reads 0 there: it must not pass for root
  auto owner = OwnerInPcbList(PcbList({kOtherA, unowned, kOtherB}), Sockaddr(kBrowser), Sockaddr(kDashboard));
  ASSERT_FALSE(owner.ok());
  EXPECT_EQ(owner.error().message(), "pcblist_n: the connection's peer has no recorded owner");
  // A stale entry for the same ends does not hide the live one listed after it.
  owner = OwnerInPcbList(PcbList({unowned, kOtherA, kPeer}), Sockaddr(kBrowser), Sockaddr(kDashboard));
  ASSERT_TRUE(owner.ok()) << owner.error().message();
  EXPECT_EQ(*owner, 501U);
}

TEST(PeerOwnerRecords, ACutListYieldsOnlyWhatItHoldsWhole) {
  const std::string full = PcbList({kOtherA, kPeer, kOtherB});
  const size_t header = kXinpgenLen;
  const size_t connection = kXinpcbLen + kXsocketLen + 2 * kXsockbufLen + kXsockstatLen + ((kXtcpcbLen + 7) & ~7U);
  const size_t peer_socket = header + connection + kXinpcbLen;  // where the peer's socket record starts
  struct Case {
    const char* name;
    size_t size;
    int64_t want;  // -1: an error
  };
  const Case cases[] = {
      {"empty", 0, -1},
      {"inside the header", 12, -1},
      {"inside the peer's control block", header + connection + 40, -1},
      {"inside the peer's socket, before its owner", peer_socket + 60, -1},
      {"inside the peer's socket, after its owner", peer_socket + 80, -1},
      {"right after the peer's socket", peer_socket + kXsocketLen, 501},
      {"without the closing header", full.size() - kXinpgenLen, 501},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto owner = OwnerInPcbList(std::string_view(full).substr(0, c.size), Sockaddr(kBrowser), Sockaddr(kDashboard));
    if (c.want < 0) {
      EXPECT_FALSE(owner.ok());
    } else {
      ASSERT_TRUE(owner.ok()) << owner.error().message();
      EXPECT_EQ(*owner, static_cast<uid_t>(c.want));
    }
  }
}

}  // namespace
}  // namespace tavrin::ui
