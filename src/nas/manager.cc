// Mounting SMB shares: mount points resolved and checked, the mount itself (MountShare), the
// mount program run with the password kept out of errors, failures in plain words, unmounting.
#include "nas/manager.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <initializer_list>

#include "base/fs.h"
#include "base/strings.h"
#include "base/subprocess.h"
#include "logging/log.h"
#include "nas/mount.h"

namespace tavrin::nas {
namespace {

constexpr char kRedacted[] = "*****";

std::string TrimSpace(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return "";
  return std::string(s.substr(b, s.find_last_not_of(ws) - b + 1));
}

void ReplaceAll(std::string& s, const std::string& from, const std::string& to) {
  if (from.empty()) return;
  for (size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size())) {
    s.replace(pos, from.size(), to);
  }
}

base::Error Refused(std::string why) { return base::Error(std::move(why), base::ErrorKind::kRefused); }

// The path with every symbolic link resolved as far as it exists, the missing rest appended: what
// the system would make and mount on.
std::string RealPath(const std::string& path) {
  std::string head = base::CleanPath(path);
  std::string rest;
  for (;;) {
    char buf[PATH_MAX];
    if (::realpath(head.c_str(), buf) != nullptr) return base::JoinPath(buf, rest);
    size_t slash = head.rfind('/');
    if (slash == std::string::npos || head == "/") return path;
    rest = base::JoinPath(head.substr(slash + 1), rest);
    head = slash == 0 ? "/" : head.substr(0, slash);
  }
}

// Nothing in it but what Finder writes into every folder it shows.
bool IsEmptyFolder(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return false;
  bool empty = true;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name != "." && name != ".." && name != ".DS_Store") {
      empty = false;
      break;
    }
  }
  ::closedir(d);
  return empty;
}

base::Status CheckPath(const std::string& path, const std::string& home) {
  if (auto st = base::CheckServerPath(path, home, base::ServerPathUse::kMountPoint); !st.ok()) {
    return Refused(st.error().message());
  }
  if (base::PathWithin(base::JoinPath(home, kNasFolder), path))
    return Refused("the network drives' folder or a folder holding it");
  return base::Ok();
}

}  // namespace

std::string SmbUrlEncode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Bytes of multi-byte UTF-8 characters are never among the eight, so a byte walk is a code point walk.
  for (char ch : text) {
    switch (ch) {
      case ' ':
      case '#':
      case '%':
      case '/':
      case ':':
      case '?':
      case '@':
      case '\\':
        out += fmt::format("%{:02X}", static_cast<unsigned char>(ch));
        break;
      default:
        out += ch;
    }
  }
  return out;
}

base::Result<std::string> ResolveMountPoint(const Connection& c) {
  std::string mp = c.mount_point;
  if (mp.empty()) {
    std::string name = c.name;
    for (char& ch : name) {
      if (ch == ' ' || ch == '/' || ch == ':' || ch == '\\') ch = '_';
    }
    // Neither hidden nor "." or "..", which would name the folder itself or its parent.
    if (!name.empty() && name[0] == '.') name[0] = '_';
    mp = "~/" + std::string(kNasFolder) + "/" + name;
  }
  if (mp == "~" || mp.rfind("~/", 0) == 0) {
    auto home = base::HomeDir();
    if (!home.ok()) return home.error();
    mp = base::JoinPath(*home, mp.substr(1));
  }
  return base::CleanPath(mp);
}

base::Result<std::string> CheckedMountPoint(const Connection& c) {
  auto mp = ResolveMountPoint(c);
  if (!mp.ok()) return mp.error();
  auto home = base::HomeDir();
  if (!home.ok()) return home.error();
  if (auto st = CheckPath(*mp, *home); !st.ok()) return st.error();
  return mp;
}

base::Status CheckMountFolder(const std::string& mount_point, const std::string& home) {
  // A link on the way (a synced folder may hold one) leads the mount wherever it points.
  const std::string real = RealPath(mount_point);
  const std::string real_home = RealPath(home);
  if (auto st = CheckPath(real, real_home); !st.ok()) {
    return Refused(fmt::format("it leads to {}: {}", real, st.error().message()));
  }
  const bool ours = base::PathWithin(real, base::JoinPath(real_home, kNasFolder));
  struct stat st {};
  if (::stat(mount_point.c_str(), &st) != 0) {
    if (errno == ENOENT && !ours) {
      return Refused("no such folder: pick an empty folder, or leave the mount point out for one in ~/" +
                     std::string(kNasFolder));
    }
    return base::Ok();  // made, or its failure told, by the mount
  }
  if (!ours && S_ISDIR(st.st_mode) && !IsMountPoint(mount_point) && !IsEmptyFolder(mount_point)) {
    return Refused("the folder is not empty: the share would hide what it holds");
  }
  return base::Ok();
}

base::Status RunCmd(const base::Context& ctx, const std::string& program, const std::vector<std::string>& args,
                    const std::vector<std::string>& secrets, const std::string& input) {
  base::SubprocessOptions opts;
  opts.program = program;
  opts.args = args;
  opts.output = base::OutputMode::kCapture;
  // A mount program that finds a terminal asks for the password there, whoever sits at it, and
  // waits; without one it reads its standard input.
  opts.new_session = true;
  if (!input.empty()) opts.input = input;
  auto run = base::Run(ctx, opts);
  base::Status failure = run.ok() ? base::ExitStatusError(run->status) : base::Status(run.error());
  if (failure.ok()) return base::Ok();
  std::string output = run.ok() ? TrimSpace(run->output) : "";
  for (const auto& secret : secrets) ReplaceAll(output, secret, kRedacted);
  // The kind is kept so that a caller can still tell a cancellation.
  std::string text = program + ": " + failure.error().message();
  if (!output.empty()) text += " — " + output;
  return base::Error(text, failure.error().kind());
}

base::Status Manager::Mount(const base::Context& ctx, const Connection& c) {
  auto mp = CheckedMountPoint(c);
  if (!mp.ok()) {
    if (!base::Is(mp.error(), base::ErrorKind::kRefused)) return mp.error();
    auto resolved = ResolveMountPoint(c);
    return base::Wrapf(mp.error(), "mount point {} refused", resolved.ok() ? *resolved : c.mount_point);
  }
  {
    base::MutexLock lock(mu_);
    if (mounted_.count(c.id) > 0) return base::Ok();
  }
  auto home = base::HomeDir();
  if (!home.ok()) return home.error();
  if (auto st = CheckMountFolder(*mp, *home); !st.ok()) return base::Wrapf(st.error(), "mount point {} refused", *mp);
  return MountAt(ctx, c, *mp);
}

base::Status Manager::MountAt(const base::Context& ctx, const Connection& c, const std::string& mount_point) {
  {
    base::MutexLock lock(mu_);
    if (mounted_.count(c.id) > 0) return base::Ok();
  }
  // Only a mount point counts: a folder that merely holds files (Finder's .DS_Store) is mounted on.
  if (IsMountPoint(mount_point)) {
    TLOG("[nas] {} already mounted at {}", base::Quote(c.name), mount_point);
  } else {
    if (auto st = base::MkdirAll(mount_point, 0750); !st.ok()) {
      return base::Wrapf(st.error(), "create mount point {}", mount_point);
    }
    TLOG("[nas] mounting {} → {}", base::Quote(c.name), mount_point);
    if (auto st = MountShare(ctx, mount_point, c); !st.ok()) return base::Wrapf(st.error(), "mount");
    // The share is mounted either way; the pause only gives it time to show its files.
    (void)ctx.Sleep(settle_);
    TLOG("[nas] mounted {} at {}", base::Quote(c.name), mount_point);
  }
  base::MutexLock lock(mu_);
  mounted_[c.id] = mount_point;
  return base::Ok();
}

void Manager::MountAll(const base::Context& ctx, const std::vector<Connection>& connections) {
  for (const auto& c : connections) {
    base::Status st = Mount(ctx, c);
    if (!st.ok()) TLOG("[nas] mount {} failed: {}", base::Quote(c.name), st.error().message());
    base::MutexLock lock(mu_);
    if (st.ok()) {
      failures_.erase(c.id);
    } else if (!ctx.Done()) {
      failures_[c.id] = PlainMountError(st.error(), c.host, c.share);
    }
  }
}

Manager::State Manager::MountState(const std::string& id) {
  std::string mount_point;
  {
    base::MutexLock lock(mu_);
    if (auto it = mounted_.find(id); it != mounted_.end()) {
      mount_point = it->second;
    } else if (auto failed = failures_.find(id); failed != failures_.end()) {
      return {"", failed->second};
    } else {
      return {};
    }
  }
  // A share unmounted behind this process's back leaves a plain directory on the parent's device.
  // Looked at outside the lock: a stat of a share whose server went away can block until the
  // network gives up.
  if (IsMountPoint(mount_point)) return {mount_point, ""};
  return {"", "The share is no longer mounted at " + mount_point};
}

std::string PlainMountError(const base::Error& err, const std::string& host, const std::string& share) {
  if (auto status = NetFsStatusOf(err)) return NetFsStatusWords(*status, host, share);
  const std::string& text = err.message();
  auto has = [&](std::initializer_list<std::string_view> words) {
    return std::any_of(words.begin(), words.end(),
                       [&](std::string_view w) { return text.find(w) != std::string::npos; });
  };
  if (base::Is(err, base::ErrorKind::kNotFound) && has({"executable file not found"})) {
    return "The mount program (mount_smbfs) is not installed on this computer";
  }
  if (has({"Authentication error", "Permission denied", "rejected the connection", "Logon failure", "LOGON_FAILURE"})) {
    return "The server refused the sign-in: check the user name and password";
  }
  if (has({"No route to host", "Host is down", "Network is unreachable", "Operation timed out", "Connection refused",
           "Unknown host", "nodename nor servname", "server connection failed"})) {
    return "Can't reach " + host + ": the host is unreachable";
  }
  if (has({"share does not exist", "No such share", "BAD_NETWORK_NAME", "unable to find share"})) {
    return "The share \"" + share + "\" was not found on " + host;
  }
  return text;
}

std::optional<std::string> Manager::MountPoint(const std::string& id) {
  base::MutexLock lock(mu_);
  auto it = mounted_.find(id);
  if (it == mounted_.end()) return std::nullopt;
  return it->second;
}

base::Status Manager::Unmount(const base::Context& ctx, const std::string& id) {
  std::string mp;
  {
    base::MutexLock lock(mu_);
    auto it = mounted_.find(id);
    if (it == mounted_.end()) return base::Ok();
    mp = it->second;
    mounted_.erase(it);
  }
  if (auto st = RunCmd(ctx, "diskutil", {"unmount", mp}); !st.ok()) return base::Wrapf(st.error(), "unmount {}", mp);
  TLOG("[nas] unmounted {}", mp);
  return base::Ok();
}

void Manager::UnmountAll(const base::Context& ctx) {
  std::vector<std::string> ids;
  {
    base::MutexLock lock(mu_);
    for (const auto& [id, mp] : mounted_) ids.push_back(id);
  }
  for (const auto& id : ids) {
    if (auto st = Unmount(ctx, id); !st.ok()) TLOG("[nas] {}", st.error().message());
  }
}

base::Status TestConnection(const base::Context& ctx, const std::string& host, const std::string& share,
                            const std::string& username, const std::string& password, const std::string& mount_point,
                            base::Duration settle) {
  Manager probe(settle);
  // The dashboard's own probe directory, outside the home directory; no server gave it.
  Connection c{"test", "test", host, share, username, password, mount_point};
  if (auto st = probe.MountAt(ctx, c, base::CleanPath(mount_point)); !st.ok()) return st;
  (void)RunCmd(ctx, "diskutil", {"unmount", mount_point});
  return base::Ok();
}

}  // namespace tavrin::nas
