#pragma once

// Mounting the account's SMB shares on this computer, and what became of each mount.

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"

namespace tavrin::nas {

// An SMB share of the account, as the mount manager needs it.
struct Connection {
  std::string id;
  std::string name;
  std::string host;
  std::string share;         // with or without one leading "/"
  std::string smb_username;  // may be empty
  std::string smb_password;  // used only together with a user name
  std::string mount_point;   // may be empty, may begin with "~/"
};

// Mounts shares the platform's way (MountShare) and remembers, for the life of the process,
// which connections it has mounted and where.
class Manager {
 public:
  // settle: the pause after a mount command before the share counts as mounted.
  explicit Manager(base::Duration settle = std::chrono::seconds(1)) : settle_(settle) {}

  // Mounts each connection in order; failures are logged and the next one is tried.
  void MountAll(const base::Context& ctx, const std::vector<Connection>& connections);
  // Mounts at the connection's mount point when CheckedMountPoint and CheckMountFolder allow it
  // (a refusal is of kind kRefused), making it only inside the network drives' folder.
  base::Status Mount(const base::Context& ctx, const Connection& c);

  // Where this process mounted the connection, if it did.
  std::optional<std::string> MountPoint(const std::string& id);
  // Unmounts a share this process mounted and forgets it; nothing to do when it did not mount it.
  base::Status Unmount(const base::Context& ctx, const std::string& id);
  // What became of the last attempt to mount the connection: where it is mounted (only while that
  // directory is still a mount point, see IsMountPoint), else why the mount failed, in plain
  // words; both empty when no attempt has been made.
  struct State {
    std::string mounted_at;
    std::string error;
  };
  State MountState(const std::string& id);
  // Unmounts every share this process mounted; failures are logged.
  void UnmountAll(const base::Context& ctx);

 private:
  friend base::Status TestConnection(const base::Context&, const std::string&, const std::string&, const std::string&,
                                     const std::string&, const std::string&, base::Duration);
  base::Status MountAt(const base::Context& ctx, const Connection& c, const std::string& mount_point);

  const base::Duration settle_;
  base::Mutex mu_;
  std::map<std::string, std::string> mounted_ GUARDED_BY(mu_);   // connection ID -> mount point
  std::map<std::string, std::string> failures_ GUARDED_BY(mu_);  // connection ID -> why its last mount failed
};

// The network drives' folder, relative to the home: shares that name no mount point go inside it.
inline constexpr std::string_view kNasFolder = "Tavrin/NAS";

// The cleaned mount point: mount_point ("~" and "~/" meaning the home), or
// ~/Tavrin/NAS/<Name with " /:\" and a leading "." replaced by "_">.
base::Result<std::string> ResolveMountPoint(const Connection& c);

// The rule every mount point meets, from the page or the server alike, judged on the path alone:
// the resolved mount point when it is allowed (see base::CheckServerPath: inside the home, not
// the home itself, ~/Library or a hidden folder of the home), and not the network drives' folder
// itself; else why not, as an error of kind kRefused.
base::Result<std::string> CheckedMountPoint(const Connection& c);

// What the file system must say of an allowed mount point before anything is made or mounted:
// followed through its symbolic links it still meets the rule; outside the network drives' folder
// it is a folder the person picked, existing and empty (Finder's .DS_Store aside), since the share
// would hide what it holds, unless something is mounted there already. A refusal is of kind
// kRefused; a mount point missing inside the network drives' folder passes, to be made.
base::Status CheckMountFolder(const std::string& mount_point, const std::string& home);

// Why a mount failed, in words for the person who set it up: a NetFS status in its words (see
// NetFsStatusWords), else from the mount program's message the host unreachable, the sign-in
// refused, the share not found, the program missing; else that message itself.
std::string PlainMountError(const base::Error& err, const std::string& host, const std::string& share);

// Escapes the characters that would break an SMB address (space # % / : ? @ and backslash).
std::string SmbUrlEncode(std::string_view text);

// Runs the program bound to the context, in a session of its own (so with no terminal to ask a
// password on), with input on its standard input; a failure carries its trimmed output, with every
// text in secrets replaced so that an echoed password never reaches a log line or an answer.
base::Status RunCmd(const base::Context& ctx, const std::string& program, const std::vector<std::string>& args,
                    const std::vector<std::string>& secrets = {}, const std::string& input = {});

// Mounts the share once at mount_point and unmounts it again (the unmount's result is ignored).
base::Status TestConnection(const base::Context& ctx, const std::string& host, const std::string& share,
                            const std::string& username, const std::string& password, const std::string& mount_point,
                            base::Duration settle = std::chrono::seconds(1));

}  // namespace tavrin::nas
