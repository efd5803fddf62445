// macOS has no supported way to change the file permission checks of one thread alone: as root,
// the tests that need them skip.
#include <unistd.h>

#include "testing/file_access.h"

namespace tavrin::testing {

AccessFilesAs::AccessFilesAs(uid_t) : active_(::geteuid() != 0) {}

AccessFilesAs::~AccessFilesAs() = default;

}  // namespace tavrin::testing
