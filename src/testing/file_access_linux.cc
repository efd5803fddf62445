// Linux checks file access against the thread's file-system uid, which setfsuid sets alone.
#include <sys/fsuid.h>
#include <unistd.h>

#include "testing/file_access.h"

namespace tavrin::testing {

AccessFilesAs::AccessFilesAs(uid_t uid) {
  if (::geteuid() != 0) {
    active_ = true;  // permissions apply already
    return;
  }
  previous_ = ::setfsuid(uid);
  // setfsuid answers the previous value whatever happens; an invalid one reads the current.
  active_ = ::setfsuid(static_cast<uid_t>(-1)) == static_cast<int>(uid);
}

AccessFilesAs::~AccessFilesAs() {
  if (previous_ >= 0) ::setfsuid(static_cast<uid_t>(previous_));
}

}  // namespace tavrin::testing
