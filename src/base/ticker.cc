// The ticker's wait, dropping the ticks that fell due while the owner was busy.
#include "base/ticker.h"

namespace tavrin::base {

Ticker::Ticker(Duration period) : period_(period), next_(Clock::now() + period) {}

bool Ticker::Wait(const Context& ctx) {
  if (ctx.WaitUntil(next_)) return false;
  auto now = Clock::now();
  // Skip every tick that fell due while nobody waited, keeping the one pending tick just served.
  auto missed = (now - next_) / period_;
  next_ += period_ * (missed + 1);
  return true;
}

}  // namespace tavrin::base
