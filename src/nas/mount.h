#pragma once

// Mounting one share at a mount point, the platform's way: NetFS on macOS (mount_mac.cc), the SMB
// mount program elsewhere (mount_linux.cc). What both rely on is shared (mount.cc): the share's
// smb:// address, NetFS statuses in words, and whether a folder is a mount point.

#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace tavrin::nas {

struct Connection;

// Mounts the connection's share exactly at mount_point, an existing directory, signing in as
// smb_username with smb_password (the password only together with a user name). Never shows a
// sign-in window. Ending ctx ends a mount still under way, with ctx's error.
base::Status MountShare(const base::Context& ctx, const std::string& mount_point, const Connection& c);

// The address "smb://[user@]host[:port]/share[/sub/path]". host is a name, an IPv4 address or an
// IPv6 address (bracketed or not), optionally followed by ":port"; share may start with "/" and
// its "/" separate the parts of a sub-path. Every character but letters, digits and "-._~" is
// percent-encoded (";" of a user name too is kept, for the "DOMAIN;user" form), so the address
// reads back as the same host, user and share parts wherever it is parsed. No password: the
// caller hands it over apart. An error for what no address can carry faithfully.
base::Result<std::string> SmbUrl(std::string_view host, std::string_view share, std::string_view user = {});

// Statuses of NetFSMountURLAsync and of its completion that have words of their own, with macOS's
// values: errno values (<sys/errno.h>), NetFS.h's own, the NetAuth errors NetFS.h lists and
// userCanceledErr. Written out so that they are tested on Linux too; mount_mac.cc checks the
// ones the SDK defines against it.
enum class NetFsStatus : int {
  kPermissionDenied = 1,              // EPERM
  kNoSuchEntry = 2,                   // ENOENT: the share (the mount point exists already)
  kAccessDenied = 13,                 // EACCES
  kBusy = 16,                         // EBUSY
  kExists = 17,                       // EEXIST
  kNotDirectory = 20,                 // ENOTDIR
  kInvalidArgument = 22,              // EINVAL
  kNetworkDown = 50,                  // ENETDOWN
  kNetworkUnreachable = 51,           // ENETUNREACH
  kConnectionReset = 54,              // ECONNRESET
  kTimedOut = 60,                     // ETIMEDOUT
  kConnectionRefused = 61,            // ECONNREFUSED
  kHostDown = 64,                     // EHOSTDOWN
  kHostUnreachable = 65,              // EHOSTUNREACH
  kAuthentication = 80,               // EAUTH
  kNeedAuthenticator = 81,            // ENEEDAUTH
  kCanceled = 89,                     // ECANCELED
  kUserCanceled = -128,               // userCanceledErr
  kPasswordNeedsChange = -5045,       // ENETFSPWDNEEDSCHANGE
  kPasswordPolicy = -5046,            // ENETFSPWDPOLICY
  kAccountRestricted = -5999,         // ENETFSACCOUNTRESTRICTED
  kNoSharesAvailable = -5998,         // ENETFSNOSHARESAVAIL
  kNoAuthMechanism = -5997,           // ENETFSNOAUTHMECHSUPP
  kNoProtocolVersion = -5996,         // ENETFSNOPROTOVERSSUPP
  kNetAuthNoShares = -6003,           // kNetAuthErrorNoSharesAvailable
  kNetAuthGuestNotSupported = -6004,  // kNetAuthErrorGuestNotSupported
  kNetAuthAlreadyClosed = -6005,      // kNetAuthErrorAlreadyClosed
  kNetAuthInternal = -6600,           // kNetAuthErrorInternal
  kNetAuthMountFailed = -6602,        // kNetAuthErrorMountFailed
};

// A NetFS status in words for the person who set up the share, naming its host and share.
std::string NetFsStatusWords(int status, std::string_view host, std::string_view share);

// The error a failed NetFS mount ends with: "NetFS status 80 (EAUTH)". It carries the status up to
// PlainMountError, which puts it into words; NetFsStatusOf reads it back, wrapped or not.
base::Error NetFsError(int status);
std::optional<int> NetFsStatusOf(const base::Error& err);

// Whether something is mounted on the directory: it sits on another device than its parent, or it
// is the root. What it holds says nothing (Finder writes .DS_Store into any folder it shows).
bool IsMountPoint(const std::string& dir);

}  // namespace tavrin::nas
