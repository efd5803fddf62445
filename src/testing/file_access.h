#pragma once

// The tests of files that cannot be written run as root here, and root writes anywhere. While an
// AccessFilesAs lives, the file permission checks of this thread are those of another user, so
// that the modes a test sets count; other threads and everything else stay as they were.

#include <sys/types.h>

namespace tavrin::testing {

class AccessFilesAs {
 public:
  explicit AccessFilesAs(uid_t uid);
  ~AccessFilesAs();
  AccessFilesAs(const AccessFilesAs&) = delete;
  AccessFilesAs& operator=(const AccessFilesAs&) = delete;

  // False when file permissions still do not apply to this thread: running as root where the
  // system has no switch for one thread (macOS, whose pthread_setugid_np is deprecated). The
  // test skips then.
  bool active() const { return active_; }

 private:
  bool active_ = false;
  int previous_ = -1;  // the file-system uid to go back to; -1: nothing was changed
};

inline constexpr char kRootIgnoresModes[] = "running as root, and file modes cannot be made to count for one thread";

}  // namespace tavrin::testing
