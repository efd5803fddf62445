// Mounts with the SMB mount program, where no system call mounts a share without asking.
#include "nas/mount.h"

#include <fmt/format.h>

#include "nas/manager.h"

namespace tavrin::nas {

base::Status MountShare(const base::Context& ctx, const std::string& mount_point, const Connection& c) {
  std::string share = c.share;
  if (!share.empty() && share[0] == '/') share.erase(0, 1);
  std::string address;
  std::vector<std::string> secrets;
  if (!c.smb_username.empty() && !c.smb_password.empty()) {
    std::string password = SmbUrlEncode(c.smb_password);
    address = fmt::format("//{}:{}@{}/{}", SmbUrlEncode(c.smb_username), password, c.host, share);
    secrets = {password, c.smb_password};
  } else if (!c.smb_username.empty()) {
    address = fmt::format("//{}@{}/{}", SmbUrlEncode(c.smb_username), c.host, share);
  } else {
    address = fmt::format("//{}/{}", c.host, share);
  }
  return RunCmd(ctx, "mount_smbfs", {address, mount_point}, secrets);
}

}  // namespace tavrin::nas
