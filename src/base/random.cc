// Secure random bytes from getrandom or arc4random, and hex encoding.
#include "base/random.h"

#include <cerrno>
#include <cstdlib>

#ifdef __linux__
#include <sys/random.h>
#endif

namespace tavrin::base {

Result<std::string> RandomBytes(size_t n) {
  std::string out(n, '\0');
#ifdef __APPLE__
  arc4random_buf(out.data(), n);
#else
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
#endif
  return out;
}

std::string HexEncode(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 0x0f];
  }
  return out;
}

}  // namespace tavrin::base
