#pragma once

// Tests that act as many clients connect from loopback addresses of their own. Linux answers on
// all of 127/8; macOS only on 127.0.0.1 and the aliases lo0 has been given, so there such tests
// skip unless the aliases are set up (sudo ifconfig lo0 alias 127.0.3.1, and so on).

namespace tavrin::testing {

// True when a socket can be bound to an address of 127/8 other than 127.0.0.1.
bool LoopbackRangeUsable();

inline constexpr char kNoLoopbackRange[] =
    "this system answers only 127.0.0.1 on loopback (macOS: give lo0 aliases of 127/8 to run it)";

}  // namespace tavrin::testing
