// NetFS's statuses, with the values of macOS's headers, in words.
#include "nas/mount.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tavrin::nas {
namespace {

// The values as NetFS.h (ENETFS*, the NetAuth errors it lists, userCanceledErr) and macOS's
// <sys/errno.h> define them, not as Linux numbers its errno values.
TEST(NetFsStatusTest, StatusesInWords) {
  struct Case {
    int status;
    std::string want;
  } cases[] = {
      {-5045, "The password must be changed on nas.local before the share can be mounted"},
      {-5046, "nas.local refused the new password: it does not meet the server's rules"},
      {-5999, "The account may not sign in to nas.local now (it is locked or limited to certain times)"},
      {-5998, "nas.local has no shares available to this user"},
      {-6003, "nas.local has no shares available to this user"},
      {-5997, "nas.local offers no sign-in method that this computer supports"},
      {-5996, "nas.local speaks no version of the file sharing protocol that this computer supports"},
      {-6004, "nas.local does not allow guests: set a user name and password"},
      {-6005, "The connection to nas.local closed before the mount finished"},
      {-6600, "The system's network file service failed while mounting \"Photos\""},
      {-6602, "The share \"Photos\" on nas.local could not be mounted"},
      {-128, "The mount was cancelled before it finished"},
      {89, "The mount was cancelled before it finished"},                                          // ECANCELED
      {2, "The share \"Photos\" was not found on nas.local"},                                      // ENOENT
      {80, "The server refused the sign-in: check the user name and password"},                    // EAUTH
      {81, "nas.local asks for a sign-in: set a user name and password"},                          // ENEEDAUTH
      {13, "nas.local refused access to the share \"Photos\": check the user name and password"},  // EACCES
      {1, "nas.local refused access to the share \"Photos\": check the user name and password"},   // EPERM
      {60, "Can't reach nas.local: it did not answer in time"},                                    // ETIMEDOUT
      {61, "Can't reach nas.local: it refused the connection (is file sharing on?)"},              // ECONNREFUSED
      {64, "Can't reach nas.local: the host is unreachable"},                                      // EHOSTDOWN
      {65, "Can't reach nas.local: the host is unreachable"},                                      // EHOSTUNREACH
      {51, "Can't reach nas.local: the host is unreachable"},                                      // ENETUNREACH
      {50, "Can't reach nas.local: this computer is not connected to a network"},                  // ENETDOWN
      {54, "nas.local closed the connection during the mount"},                                    // ECONNRESET
      {17, "The share \"Photos\" is already mounted elsewhere on this computer"},                  // EEXIST
      {16, "Something else is already mounted at the mount point"},                                // EBUSY
      {20, "The mount point is not a folder"},                                                     // ENOTDIR
      {22, "The address of the share \"Photos\" on nas.local is not valid"},                       // EINVAL
      {110, "The share \"Photos\" on nas.local could not be mounted (NetFS status 110)"},          // Linux's ETIMEDOUT
      {-36, "The share \"Photos\" on nas.local could not be mounted (NetFS status -36)"},
  };
  for (const auto& c : cases) EXPECT_EQ(NetFsStatusWords(c.status, "nas.local", "Photos"), c.want) << c.status;
  // Braces in a name are the name's, not placeholders.
  EXPECT_EQ(NetFsStatusWords(2, "h", "{host}"), "The share \"{host}\" was not found on h");
}

TEST(NetFsStatusTest, TheErrorCarriesItsStatusThroughWrapping) {
  EXPECT_EQ(NetFsError(80).message(), "NetFS status 80 (EAUTH)");
  EXPECT_EQ(NetFsError(-5045).message(), "NetFS status -5045 (ENETFSPWDNEEDSCHANGE)");
  EXPECT_EQ(NetFsError(4242).message(), "NetFS status 4242");
  for (int status : {80, -5045, -6602, 4242}) {
    EXPECT_EQ(NetFsStatusOf(NetFsError(status)), status);
    EXPECT_EQ(NetFsStatusOf(base::Wrapf(base::Wrapf(NetFsError(status), "mount"), "test")), status);
  }
  EXPECT_EQ(NetFsStatusOf(base::Error("mount_smbfs: exit status 68")), std::nullopt);
  EXPECT_EQ(NetFsStatusOf(base::Error("NetFS status x")), std::nullopt);
  // Only the innermost error speaks for the status: a context text of the same form does not.
  EXPECT_EQ(NetFsStatusOf(base::Wrapf(base::Error("permission denied"), "NetFS status 80")), std::nullopt);
}

}  // namespace
}  // namespace tavrin::nas
