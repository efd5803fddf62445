// Hex encoding; the secure random bytes come from random_linux.cc (getrandom) or random_mac.cc
// (arc4random).
#include "base/random.h"

namespace tavrin::base {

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
