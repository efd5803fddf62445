// The user behind a loopback connection, for one of our own and for another user's.
#include "ui/peer_owner.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "testing/other_user.h"

namespace tavrin::ui {
namespace {

TEST(PeerOwner, TheKernelNamesTheUserOfTheOtherEnd) {
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  ASSERT_EQ(::fcntl(listener, F_SETFD, FD_CLOEXEC), 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&sa), &len), 0);
  const int port = ntohs(sa.sin_port);

  struct Case {
    const char* name;
    uid_t client;
  };
  const Case cases[] = {{"own user", ::geteuid()}, {"nobody", testing::kNobody}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int client = testing::ConnectAs(c.client, port);
    ASSERT_GE(client, 0);
    sockaddr_in from{};
    socklen_t from_len = sizeof from;
    int served = ::accept(listener, reinterpret_cast<sockaddr*>(&from), &from_len);
    ASSERT_GE(served, 0);
    ASSERT_EQ(::fcntl(served, F_SETFD, FD_CLOEXEC), 0);
    auto owner = PeerOwner(served);
    ASSERT_TRUE(owner.ok()) << owner.error().message();
    EXPECT_EQ(*owner, c.client);
    ::close(served);
    ::close(client);
  }
  ::close(listener);
}

}  // namespace
}  // namespace tavrin::ui
