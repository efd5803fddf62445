// The parts of base/fs.h that macOS does its own way.
#include <mach-o/dyld.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string_view>

#include "base/fs.h"

namespace tavrin::base {

Result<std::string> ExecutablePath() {
  uint32_t size = 0;
  _NSGetExecutablePath(nullptr, &size);  // fails, giving the size needed with the NUL
  std::string buf(size, '\0');
  if (_NSGetExecutablePath(buf.data(), &size) != 0) return Error("executable path unavailable");
  buf.resize(std::char_traits<char>::length(buf.c_str()));
  if (!buf.empty() && buf[0] == '/') return CleanPath(buf);
  // The path is as we were started; relative to the working directory, which we never change.
  std::string_view rel = buf;
  if (rel.substr(0, 2) == "./") rel.remove_prefix(2);
  char cwd[4096];
  if (::getcwd(cwd, sizeof cwd) == nullptr) return ErrnoError("getwd", errno);
  return JoinPath(cwd, rel);
}

struct timespec ModifiedTime(const struct stat& st) {
  return st.st_mtimespec;
}

// RENAME_EXCL fails with EEXIST as Linux's RENAME_NOREPLACE does (<stdio.h>, macOS 10.12).
int RenameNoReplaceAt(int dir_fd, const std::string& from, const std::string& to) {
  return ::renameatx_np(dir_fd, from.c_str(), dir_fd, to.c_str(), RENAME_EXCL);
}

}  // namespace tavrin::base
