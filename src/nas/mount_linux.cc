// Mounts with the SMB mount program, where no system call mounts a share without asking.
#include "nas/mount.h"

#include <fmt/format.h>

#include "nas/manager.h"

namespace tavrin::nas {

base::Status MountShare(const base::Context& ctx, const std::string& mount_point, const Connection& c) {
  std::string share = c.share;
  if (!share.empty() && share[0] == '/') share.erase(0, 1);
  if (c.smb_username.empty()) return RunCmd(ctx, "mount_smbfs", {fmt::format("//{}/{}", c.host, share), mount_point});
  // Every user of this computer can read a command line (ps), so the address names the user only.
  // Asked for the password with no terminal to ask on, the program reads it from its standard
  // input, which only this process writes.
  std::string address = fmt::format("//{}@{}/{}", SmbUrlEncode(c.smb_username), c.host, share);
  if (c.smb_password.empty()) return RunCmd(ctx, "mount_smbfs", {address, mount_point});
  return RunCmd(ctx, "mount_smbfs", {address, mount_point}, {c.smb_password}, c.smb_password + "\n");
}

}  // namespace tavrin::nas
