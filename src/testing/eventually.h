#pragma once
// The one condition wait of the tests: a test waits for what it expects to happen, never for a
// fixed time, so that a busy machine makes it slower, not flaky.
#include <chrono>
#include <thread>

namespace tavrin::testing {

// Generous: the machine may be busy building while the tests run.
inline constexpr std::chrono::milliseconds kEventuallyDeadline = std::chrono::seconds(20);
// Short, so that a condition met at once costs the test next to nothing.
inline constexpr std::chrono::milliseconds kEventuallyPoll = std::chrono::milliseconds(10);

// Polls pred until it holds or the deadline passes; the last answer of pred.
template <typename Pred>
bool Eventually(Pred&& pred, std::chrono::milliseconds deadline = kEventuallyDeadline,
                std::chrono::milliseconds poll = kEventuallyPoll) {
  for (auto until = std::chrono::steady_clock::now() + deadline; std::chrono::steady_clock::now() < until;) {
    if (pred()) return true;
    std::this_thread::sleep_for(poll);
  }
  return pred();
}

}  // namespace tavrin::testing
