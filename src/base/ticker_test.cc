// One pending tick for a busy owner with the phase kept, and a wait ended by cancellation.
#include "base/ticker.h"

#include <thread>

#include <gtest/gtest.h>

namespace tavrin::base {
namespace {

using namespace std::chrono_literals;

TEST(TickerTest, BusyOwnerGetsOnePendingTickThenKeepsThePhase) {
  auto ctx = WithCancel(Context::Background());
  Ticker ticker(40ms);
  auto start = Clock::now();
  // Busy for several periods: exactly one tick is pending afterwards, the rest were dropped.
  std::this_thread::sleep_for(130ms);
  ASSERT_TRUE(ticker.Wait(*ctx));
  EXPECT_LT(Clock::now() - start, 160ms);  // served at once, not after another period
  ASSERT_TRUE(ticker.Wait(*ctx));
  // The next tick is the one at 4 periods, on the original phase.
  EXPECT_GE(Clock::now() - start, 160ms);
}

TEST(TickerTest, WaitEndsWhenContextIsCancelled) {
  auto ctx = WithCancel(Context::Background());
  Ticker ticker(1h);
  std::thread canceller([&] { ctx->Cancel(); });
  EXPECT_FALSE(ticker.Wait(*ctx));
  canceller.join();
}

}  // namespace
}  // namespace tavrin::base
