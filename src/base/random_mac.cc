// Random bytes from arc4random, which never fails or blocks (<stdlib.h>).
#include <cstdlib>

#include "base/random.h"

namespace tavrin::base {

Result<std::string> RandomBytes(size_t n) {
  std::string out(n, '\0');
  arc4random_buf(out.data(), n);
  return out;
}

}  // namespace tavrin::base
