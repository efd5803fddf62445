// The parts of base/fs.h that Linux does its own way.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/fs.h"

namespace tavrin::base {

Result<std::string> ExecutablePath() {
  std::string buf(4096, '\0');
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  if (n < 0) return ErrnoError("readlink /proc/self/exe", errno);
  buf.resize(static_cast<size_t>(n));
  return buf;
}

struct timespec ModifiedTime(const struct stat& st) {
  return st.st_mtim;
}

int RenameNoReplaceAt(int dir_fd, const std::string& from, const std::string& to) {
  return ::renameat2(dir_fd, from.c_str(), dir_fd, to.c_str(), RENAME_NOREPLACE);
}

}  // namespace tavrin::base
