#pragma once

// A periodic tick for the agent's loops that never piles up missed ticks.

#include "base/context.h"

namespace tavrin::base {

// Fires every period, counted from construction. At most one tick is pending: ticks that fall due
// while the owner is busy are dropped, and the schedule keeps its phase.
class Ticker {
 public:
  explicit Ticker(Duration period);

  // Waits for the next tick; false when the context ended first. Returns at once if a tick is pending.
  bool Wait(const Context& ctx);

 private:
  Duration period_;
  Clock::time_point next_;
};

}  // namespace tavrin::base
