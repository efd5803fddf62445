// Atomic file writes, directories, the home path, path cleaning, and the checks on paths and folder
// names that come from the account server; what differs by system is in fs_linux.cc and fs_mac.cc.
#include "base/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <vector>

namespace tavrin::base {
namespace {

Status WriteAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return ErrnoError("write " + path, errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

// Directories of the operating system on either platform; a server-given folder never goes there.
constexpr std::string_view kSystemDirs[] = {"/System",  "/Library", "/bin",  "/sbin", "/usr",  "/etc",         "/var",
                                            "/private", "/dev",     "/proc", "/sys",  "/boot", "/Applications"};

// True when path is dir or lies below it; both cleaned.
bool Within(std::string_view path, std::string_view dir) {
  if (dir == "/") return true;
  return path.substr(0, dir.size()) == dir && (path.size() == dir.size() || path[dir.size()] == '/');
}

}  // namespace

Result<std::string> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return ErrnoError("open " + path, errno);
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return ErrnoError("read " + path, err);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

Status WriteFile(const std::string& path, std::string_view data, mode_t mode) {
  // An existing file keeps the permission bits the user may have chosen; a new one gets exactly
  // `mode`, whatever the umask.
  mode_t final_mode = mode;
  struct stat existing {};
  if (::stat(path.c_str(), &existing) == 0 && S_ISREG(existing.st_mode)) final_mode = existing.st_mode & 07777;

  // The temporary file sits in the same directory, so the rename stays within one file system and
  // replaces the old content in one step. mkstemp creates it 0600: nothing is readable by others
  // before the mode is set.
  const std::string clean = CleanPath(path);
  auto slash = clean.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : clean.substr(0, slash));
  const std::string base = slash == std::string::npos ? clean : clean.substr(slash + 1);
  std::string tmp = JoinPath(dir, "." + base + ".tmp-XXXXXX");
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  // Named after the file itself: to the caller this is the file that could not be opened.
  if (fd < 0) return ErrnoError("open " + path, errno);
  auto fail = [&](Error err) -> Status {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return err;
  };
  if (::fchmod(fd, final_mode) != 0) return fail(ErrnoError("chmod " + tmp, errno));
  if (Status st = WriteAll(fd, data, tmp); !st.ok()) return fail(st.error());
  if (::fsync(fd) != 0) return fail(ErrnoError("fsync " + tmp, errno));
  int closed = ::close(fd);
  fd = -1;
  if (closed != 0) return fail(ErrnoError("close " + tmp, errno));
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(ErrnoError("rename " + tmp + " " + path, errno));
  // The rename itself lasts only once the directory is on disk; failing that is not the write's failure.
  if (int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    (void)::fsync(dfd);
    ::close(dfd);
  }
  return Ok();
}

Status MkdirAll(const std::string& path, mode_t mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    return ErrnoError("mkdir " + path, ENOTDIR);
  }
  std::string clean = CleanPath(path);
  auto slash = clean.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    if (Status parent = MkdirAll(clean.substr(0, slash), mode); !parent.ok()) return parent;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    int err = errno;
    // Someone else may have made it meanwhile; that is as good.
    if (err == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Ok();
    return ErrnoError("mkdir " + path, err);
  }
  if (::chmod(path.c_str(), mode) != 0) return ErrnoError("chmod " + path, errno);
  return Ok();
}

Result<int> OpenDirBelow(const std::string& root, const std::string& dir) {
  if (!PathWithin(dir, root, false)) return Error(dir + " is not below " + root, ErrorKind::kRefused);
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return ErrnoError("open " + root, errno);
  std::string_view rest = std::string_view(dir).substr(std::min(dir.size(), root.size()));
  while (!rest.empty()) {
    while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
    std::string part(rest.substr(0, rest.find('/')));
    rest.remove_prefix(part.size());
    if (part.empty()) break;
    int next = ::openat(fd, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    int err = errno;
    struct stat st {};
    bool link = next < 0 && ::fstatat(fd, part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
    ::close(fd);
    if (link) return Error(part + " in " + dir + " is a symbolic link", ErrorKind::kRefused);
    if (next < 0) {
      Error e = ErrnoError("open " + dir, err);
      return err == ENOENT || err == ENOTDIR ? Error(e.message(), ErrorKind::kNotFound) : e;
    }
    fd = next;
  }
  return fd;
}

Result<std::string> HomeDir() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return Error("$HOME is not defined");
  return std::string(home);
}

bool IsExecutableFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  return !S_ISDIR(st.st_mode) && (st.st_mode & 0111) != 0;
}

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path[0] == '/';
  std::vector<std::string_view> parts;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(pos, end - pos);
    pos = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);  // a relative path may climb above its start
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  return out.empty() ? "." : out;
}

std::string JoinPathList(std::initializer_list<std::string_view> parts) {
  std::string joined;
  for (std::string_view p : parts) {
    if (p.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += p;
  }
  return joined.empty() ? "" : CleanPath(joined);
}

namespace {

std::string Norm(std::string_view p, bool ignore_case) {
  std::string s = CleanPath(p);
  if (ignore_case) std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

}  // namespace

bool PathWithin(std::string_view path, std::string_view dir, bool ignore_case) {
  return Within(Norm(path, ignore_case), Norm(dir, ignore_case));
}

Status CheckFolderName(std::string_view label) {
  if (label.empty() || label == "." || label == ".." || label.find('/') != std::string_view::npos ||
      label.find('\0') != std::string_view::npos) {
    return Error("a folder name cannot be empty, \".\" or \"..\", or contain \"/\"");
  }
  return Ok();
}

Result<std::string> FreeFolderPath(std::string_view base_dir, std::string_view label,
                                   const std::vector<std::string>& taken, bool ignore_case) {
  if (Status named = CheckFolderName(label); !named.ok()) return named.error();
  for (const auto& t : taken) {
    if (PathWithin(base_dir, t, ignore_case)) return Error("the folder would lie inside the synced folder " + t);
  }
  for (int n = 1; n < 1000; n++) {
    std::string name = n == 1 ? std::string(label) : std::string(label) + " (" + std::to_string(n) + ")";
    std::string path = JoinPath(base_dir, name);
    bool clash = std::any_of(taken.begin(), taken.end(), [&](const std::string& t) {
      return PathWithin(path, t, ignore_case) || PathWithin(t, path, ignore_case);
    });
    if (!clash) return path;
  }
  return Error("no free folder name for " + std::string(label));
}

Status CheckServerPath(std::string_view path, std::string_view home, ServerPathUse use, bool ignore_case) {
  auto norm = [ignore_case](std::string_view p) { return Norm(p, ignore_case); };
  // A NUL would cut the path short where the system reads it, past what was checked here.
  if (path.find('\0') != std::string_view::npos) return Error("contains a NUL byte");
  if (path.empty() || path[0] != '/') return Error("not an absolute path");
  if (home.empty() || home[0] != '/') return Error("the home directory is unknown");
  const std::string p = norm(path);
  const std::string h = norm(home);
  if (p == "/") return Error("the root directory");
  if (p == h) return Error("the home directory itself");
  if (Within(p, norm(JoinPath(home, "Library")))) return Error("inside ~/Library");
  const bool in_home = h != "/" && Within(p, h);
  if (use == ServerPathUse::kMountPoint) {
    if (!in_home) return Error("outside the home directory");
    // Programs keep their keys, settings and what they start in the hidden folders of the home: a
    // share mounted there would hand them to whoever serves it.
    for (size_t pos = h.size(); pos < p.size() && pos != std::string::npos; pos = p.find('/', pos + 1)) {
      if (p[pos + 1] == '.')
        return Error("inside the hidden folder ~" + p.substr(h.size(), p.find('/', pos + 1) - h.size()));
    }
  }
  bool home_is_system = h == "/";
  for (std::string_view dir : kSystemDirs) home_is_system = home_is_system || h == norm(dir);
  // macOS keeps some homes below a system directory (root's in /var/root); what lies in them is the user's.
  if (in_home && !home_is_system) return Ok();
  for (std::string_view dir : kSystemDirs) {
    if (Within(p, norm(dir))) return Error("inside the system directory " + std::string(dir));
  }
  return Ok();
}

}  // namespace tavrin::base
