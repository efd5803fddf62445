// Random bytes from the kernel's generator.
#include <sys/random.h>

#include <cerrno>

#include "base/random.h"

namespace tavrin::base {

Result<std::string> RandomBytes(size_t n) {
  std::string out(n, '\0');
  size_t filled = 0;
  while (filled < n) {
    // Large requests may come back short, and a signal may interrupt the wait for entropy at boot.
    ssize_t got = ::getrandom(out.data() + filled, n - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return ErrnoError("getrandom", errno);
    }
    filled += static_cast<size_t>(got);
  }
  return out;
}

}  // namespace tavrin::base
