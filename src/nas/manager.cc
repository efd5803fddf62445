#include "nas/manager.h"

#include <dirent.h>

#include "base/fs.h"
#include "base/strings.h"
#include "base/subprocess.h"
#include "logging/log.h"

namespace tavrin::nas {
namespace {

constexpr char kRedacted[] = "*****";

// True when the directory can be listed and holds at least one entry.
bool hasEntries(const std::string& dir) {
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return false;
  bool any = false;
  while (dirent* e = readdir(d)) {
    std::string_view name = e->d_name;
    if (name != "." && name != "..") {
      any = true;
      break;
    }
  }
  closedir(d);
  return any;
}

std::string trimSpace(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return "";
  return std::string(s.substr(b, s.find_last_not_of(ws) - b + 1));
}

void replaceAll(std::string& s, const std::string& from, const std::string& to) {
  if (from.empty()) return;
  for (size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size())) {
    s.replace(pos, from.size(), to);
  }
}

}  // namespace

std::string smbURLEncode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Bytes of multi-byte UTF-8 characters are never among the eight, so a byte walk is a code point walk.
  for (char ch : text) {
    switch (ch) {
      case ' ': case '#': case '%': case '/': case ':': case '?': case '@': case '\\':
        out += fmt::format("%{:02X}", static_cast<unsigned char>(ch));
        break;
      default:
        out += ch;
    }
  }
  return out;
}

base::Result<std::string> resolveMountPoint(const Connection& c) {
  std::string mp = c.MountPoint;
  if (mp.empty()) {
    std::string name = c.Name;
    for (char& ch : name) {
      if (ch == ' ' || ch == '/' || ch == ':' || ch == '\\') ch = '_';
    }
    mp = "~/Tavrin/NAS/" + name;
  }
  if (mp.rfind("~/", 0) == 0) {
    auto home = base::HomeDir();
    if (!home.ok()) return home.error();
    mp = base::JoinPath(*home, mp.substr(2));
  }
  return base::CleanPath(mp);
}

base::Status runCmd(const base::Context& ctx, const std::string& program, const std::vector<std::string>& args,
                    const std::vector<std::string>& secrets) {
  base::SubprocessOptions opts;
  opts.program = program;
  opts.args = args;
  opts.output = base::OutputMode::kCapture;
  auto run = base::Run(ctx, opts);
  base::Status failure = run.ok() ? base::ExitStatusError(run->status) : base::Status(run.error());
  if (failure.ok()) return base::Ok();
  std::string output = run.ok() ? trimSpace(run->output) : "";
  for (const auto& secret : secrets) replaceAll(output, secret, kRedacted);
  // The kind is kept so that a caller can still tell a cancellation.
  return base::Error(program + ": " + failure.error().message() + " — " + output, failure.error().kind());
}


base::Status mountDarwin(const base::Context& ctx, const std::string& mountPoint, const Connection& c) {
  std::string share = c.Share;
  if (!share.empty() && share[0] == '/') share.erase(0, 1);
  std::string address;
  std::vector<std::string> secrets;
  if (!c.SMBUsername.empty() && !c.SMBPassword.empty()) {
    std::string password = smbURLEncode(c.SMBPassword);
    address = fmt::format("//{}:{}@{}/{}", smbURLEncode(c.SMBUsername), password, c.Host, share);
    secrets = {password, c.SMBPassword};
  } else if (!c.SMBUsername.empty()) {
    address = fmt::format("//{}@{}/{}", smbURLEncode(c.SMBUsername), c.Host, share);
  } else {
    address = fmt::format("//{}/{}", c.Host, share);
  }
  return runCmd(ctx, "mount_smbfs", {address, mountPoint}, secrets);
}

base::Status Manager::Mount(const base::Context& ctx, const Connection& c) {
  auto mp = resolveMountPoint(c);
  if (!mp.ok()) return mp.error();
  auto home = base::HomeDir();
  if (!home.ok()) return home.error();
  if (auto st = base::CheckServerPath(*mp, *home, base::ServerPathUse::kMountPoint); !st.ok()) {
    return base::Wrapf(st.error(), "mount point {} refused", *mp);
  }
  return mountAt(ctx, c, *mp);
}

base::Status Manager::mountAt(const base::Context& ctx, const Connection& c, const std::string& mountPoint) {
  {
    std::lock_guard lock(mu_);
    if (mounted_.count(c.ID) > 0) return base::Ok();
  }
  if (hasEntries(mountPoint)) {
    TLOG("[nas] {} already mounted at {}", base::Quote(c.Name), mountPoint);
  } else {
    if (auto st = base::MkdirAll(mountPoint, 0750); !st.ok()) {
      return base::Wrapf(st.error(), "create mount point {}", mountPoint);
    }
    TLOG("[nas] mounting {} → {}", base::Quote(c.Name), mountPoint);
    if (auto st = mountDarwin(ctx, mountPoint, c); !st.ok()) return base::Wrapf(st.error(), "mount");
    // The share is mounted either way; the pause only gives it time to show its files.
    (void)ctx.Sleep(settle_);
    TLOG("[nas] mounted {} at {}", base::Quote(c.Name), mountPoint);
  }
  std::lock_guard lock(mu_);
  mounted_[c.ID] = mountPoint;
  return base::Ok();
}

void Manager::MountAll(const base::Context& ctx, const std::vector<Connection>& connections) {
  for (const auto& c : connections) {
    if (auto st = Mount(ctx, c); !st.ok()) TLOG("[nas] mount {} failed: {}", base::Quote(c.Name), st.error().message());
  }
}

std::optional<std::string> Manager::MountPoint(const std::string& id) {
  std::lock_guard lock(mu_);
  auto it = mounted_.find(id);
  if (it == mounted_.end()) return std::nullopt;
  return it->second;
}

base::Status Manager::Unmount(const base::Context& ctx, const std::string& id) {
  std::string mp;
  {
    std::lock_guard lock(mu_);
    auto it = mounted_.find(id);
    if (it == mounted_.end()) return base::Ok();
    mp = it->second;
    mounted_.erase(it);
  }
  if (auto st = runCmd(ctx, "diskutil", {"unmount", mp}); !st.ok()) return base::Wrapf(st.error(), "unmount {}", mp);
  TLOG("[nas] unmounted {}", mp);
  return base::Ok();
}

void Manager::UnmountAll(const base::Context& ctx) {
  std::vector<std::string> ids;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, mp] : mounted_) ids.push_back(id);
  }
  for (const auto& id : ids) {
    if (auto st = Unmount(ctx, id); !st.ok()) TLOG("[nas] {}", st.error().message());
  }
}

base::Status TestConnection(const base::Context& ctx, const std::string& host, const std::string& share,
                            const std::string& username, const std::string& password, const std::string& mountPoint,
                            base::Duration settle) {
  Manager probe(settle);
  // The dashboard's own probe directory, outside the home directory; no server gave it.
  Connection c{"test", "test", host, share, username, password, mountPoint};
  if (auto st = probe.mountAt(ctx, c, base::CleanPath(mountPoint)); !st.ok()) return st;
  (void)runCmd(ctx, "diskutil", {"unmount", mountPoint});
  return base::Ok();
}

}  // namespace tavrin::nas
