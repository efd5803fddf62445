// What the platforms' mounts share: share addresses that read back as what was meant, NetFS's
// statuses (with the values of macOS's headers) in words, and what counts as a mount point.
#include "nas/mount.h"

#include <boost/url/parse.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace tavrin::nas {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST(SmbUrlTest, AddressesReadBackAsTheHostUserAndShareGiven) {
  struct Case {
    std::string host, share, user;
    std::string want;                     // the exact address
    std::string want_host, want_port;     // as a URL parser reads the address back
    std::vector<std::string> want_parts;  // the path's parts, decoded
  } cases[] = {
      {"nas.local", "Photos", "", "smb://nas.local/Photos", "nas.local", "", {"Photos"}},
      {"nas.local", "/Photos", "", "smb://nas.local/Photos", "nas.local", "", {"Photos"}},
      {"nas.local",
       "Fotos Ünï €",
       "",
       "smb://nas.local/Fotos%20%C3%9Cn%C3%AF%20%E2%82%AC",
       "nas.local",
       "",
       {"Fotos Ünï €"}},
      {"nas.local", "[]{}|^<>\"", "", "smb://nas.local/%5B%5D%7B%7D%7C%5E%3C%3E%22", "nas.local", "", {"[]{}|^<>\""}},
      {"nas.local", "100% #1?x=y", "", "smb://nas.local/100%25%20%231%3Fx%3Dy", "nas.local", "", {"100% #1?x=y"}},
      {"nas.local",
       "Tom's (old)+;,!$&*@:\\",
       "",
       "smb://nas.local/Tom%27s%20%28old%29%2B%3B%2C%21%24%26%2A%40%3A%5C",
       "nas.local",
       "",
       {"Tom's (old)+;,!$&*@:\\"}},
      {"nas.local",
       "media/sub dir/x",
       "",
       "smb://nas.local/media/sub%20dir/x",
       "nas.local",
       "",
       {"media", "sub dir", "x"}},
      {"nas.local", "//media//sub/", "", "smb://nas.local/media/sub", "nas.local", "", {"media", "sub"}},
      {"nas.local", "a.b/..c/~d", "", "smb://nas.local/a.b/..c/~d", "nas.local", "", {"a.b", "..c", "~d"}},
      {"nas.local", "s", "ann@corp:x", "smb://ann%40corp%3Ax@nas.local/s", "nas.local", "", {"s"}},
      {"nas.local", "s", "CORP;ann", "smb://CORP;ann@nas.local/s", "nas.local", "", {"s"}},
      {"nas.local", "s", "Jörg K/x", "smb://J%C3%B6rg%20K%2Fx@nas.local/s", "nas.local", "", {"s"}},
      {"nas.local:4455", "s", "", "smb://nas.local:4455/s", "nas.local", "4455", {"s"}},
      {"192.168.1.20", "s", "", "smb://192.168.1.20/s", "192.168.1.20", "", {"s"}},
      {"192.168.1.20:445", "s", "ann", "smb://ann@192.168.1.20:445/s", "192.168.1.20", "445", {"s"}},
      {"nas-büro.local", "s", "", "smb://nas-b%C3%BCro.local/s", "nas-büro.local", "", {"s"}},
      {"[fe80::1]", "s", "", "smb://[fe80::1]/s", "[fe80::1]", "", {"s"}},
      {"fe80::1", "s", "", "smb://[fe80::1]/s", "[fe80::1]", "", {"s"}},
      {"[FE80:0:0::1]:4455", "s", "ann", "smb://ann@[fe80::1]:4455/s", "[fe80::1]", "4455", {"s"}},
      {"::ffff:192.0.2.1", "s", "", "smb://[::ffff:192.0.2.1]/s", "[::ffff:192.0.2.1]", "", {"s"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host + " " + c.share + " " + c.user);
    auto url = SmbUrl(c.host, c.share, c.user);
    ASSERT_TRUE(url.ok()) << url.error().message();
    EXPECT_EQ(*url, c.want);

    auto parsed = boost::urls::parse_uri(*url);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->scheme(), "smb");
    EXPECT_EQ(parsed->host(), c.want_host);
    EXPECT_EQ(parsed->port(), c.want_port);
    EXPECT_EQ(parsed->user(), c.user);
    EXPECT_FALSE(parsed->has_password());
    EXPECT_FALSE(parsed->has_query());
    EXPECT_FALSE(parsed->has_fragment());
    std::vector<std::string> parts;
    for (auto part : parsed->segments()) parts.emplace_back(part);
    EXPECT_EQ(parts, c.want_parts);
  }
}

TEST(SmbUrlTest, RefusesWhatNoAddressCarriesFaithfully) {
  struct Case {
    std::string host, share, user, why;
  } cases[] = {
      {"", "s", "", "no host"},
      {"nas local", "s", "", "not a host name"},
      {"evil.example/x", "s", "", "not a host name"},
      {"ann@nas.local", "s", "", "not a host name"},
      {"nas.local#x", "s", "", "not a host name"},
      {"nas%2Elocal", "s", "", "not a host name"},
      {"[fe80::1", "s", "", "no \"]\""},
      {"[fe80::1]x", "s", "", "text after"},
      {"[nas.local]", "s", "", "not an IPv6 address"},
      {"fe80::1%en0", "s", "", "not an IPv6 address"},
      {"[fe80::1%25en0]", "s", "", "not an IPv6 address"},
      {"fe80::1:445:x", "s", "", "not an IPv6 address"},
      {"nas.local:", "s", "", "not a port"},
      {"nas.local:0", "s", "", "not a port"},
      {"nas.local:65536", "s", "", "not a port"},
      {"nas.local:99999", "s", "", "not a port"},
      {"nas.local:44x", "s", "", "not a port"},
      {"nas.local", "", "", "no share"},
      {"nas.local", "//", "", "no share"},
      {"nas.local", "media/../admin$", "", "\"..\""},
      {"nas.local", "..", "", "\"..\""},
      {"nas.local", "./media", "", "\".\""},
      {"nas.local", "a\nb", "", "control character"},
      {"nas.local", "s", "ann\tx", "control character"},
      {"nas\x7f.local", "s", "", "control character"},
  };
  for (const auto& c : cases) {
    auto url = SmbUrl(c.host, c.share, c.user);
    ASSERT_FALSE(url.ok()) << c.host << " " << c.share << " -> " << *url;
    EXPECT_THAT(url.error().message(), StartsWith("invalid share address: ")) << c.host << " " << c.share;
    EXPECT_THAT(url.error().message(), HasSubstr(c.why)) << c.host << " " << c.share;
  }
}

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

TEST(IsMountPointTest, OnlyTheRootOrAnotherDeviceCounts) {
  testing::TempDir dir;
  EXPECT_TRUE(IsMountPoint("/"));
  EXPECT_FALSE(IsMountPoint(dir.path()));
  testing::WriteFile(dir.Join("full/.DS_Store"), "x");
  testing::WriteFile(dir.Join("full/photo.jpg"), "x");
  EXPECT_FALSE(IsMountPoint(dir.Join("full")));
  EXPECT_FALSE(IsMountPoint(dir.Join("full/")));
  EXPECT_FALSE(IsMountPoint(dir.Join("full/photo.jpg")));
  EXPECT_FALSE(IsMountPoint(dir.Join("missing")));
}

}  // namespace
}  // namespace tavrin::nas
