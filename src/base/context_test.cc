#include "base/context.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

namespace tavrin::base {
namespace {

using namespace std::chrono_literals;

TEST(ContextTest, CancelReachesChildrenWithCauseAndRunsCallbacksOnce) {
  auto root = Context::Background();
  auto child = WithCancel(root);
  auto grandchild = WithCancel(child);
  std::atomic<int> calls{0};
  grandchild->OnCancel([&] { calls++; });

  EXPECT_FALSE(grandchild->Done());
  EXPECT_FALSE(grandchild->Err().has_value());
  root->Cancel(Error("quit chosen"));
  root->Cancel();

  ASSERT_TRUE(grandchild->Done());
  EXPECT_EQ(grandchild->Err()->message(), "quit chosen");
  EXPECT_EQ(calls.load(), 1);
  // A callback registered after the end runs at once.
  grandchild->OnCancel([&] { calls++; });
  EXPECT_EQ(calls.load(), 2);
}

TEST(ContextTest, CancellingAChildLeavesTheParentRunning) {
  auto root = Context::Background();
  auto child = WithCancel(root);
  child->Cancel();
  EXPECT_TRUE(child->Done());
  EXPECT_TRUE(Is(*child->Err(), ErrorKind::kCanceled));
  EXPECT_EQ(child->Err()->message(), "context canceled");
  EXPECT_FALSE(root->Done());
}

TEST(ContextTest, DeadlineCancelsAndWakesCallbacksWithoutPolling) {
  auto root = Context::Background();
  auto ctx = WithTimeout(root, 50ms);
  std::atomic<bool> woke{false};
  ctx->OnCancel([&] { woke = true; });
  ctx->Wait();
  // Callbacks run on the timer thread right after the waiters are released.
  for (auto until = Clock::now() + 10s; !woke && Clock::now() < until;) std::this_thread::yield();
  EXPECT_TRUE(woke.load());
  EXPECT_EQ(ctx->Err()->message(), "context deadline exceeded");
  EXPECT_TRUE(Is(*ctx->Err(), ErrorKind::kDeadlineExceeded));
  EXPECT_FALSE(root->Done());
}

TEST(ContextTest, ChildKeepsTheEarlierDeadline) {
  auto root = Context::Background();
  auto outer = WithTimeout(root, 50ms);
  auto inner = WithTimeout(outer, 1h);
  ASSERT_TRUE(inner->Deadline().has_value());
  EXPECT_EQ(*inner->Deadline(), *outer->Deadline());
  inner->Wait();
  EXPECT_TRUE(Is(*inner->Err(), ErrorKind::kDeadlineExceeded));
}

TEST(ContextTest, SleepIsInterruptedByCancel) {
  auto ctx = WithCancel(Context::Background());
  std::thread canceller([&] {
    std::this_thread::sleep_for(20ms);
    ctx->Cancel();
  });
  EXPECT_FALSE(ctx->Sleep(1h));
  canceller.join();
  EXPECT_TRUE(ctx->Sleep(0ms) == false);
}

TEST(ContextTest, SleepCompletesWhenNotCancelled) {
  auto ctx = WithCancel(Context::Background());
  EXPECT_TRUE(ctx->Sleep(5ms));
}

TEST(ContextTest, RemovedCallbackDoesNotRun) {
  auto ctx = WithCancel(Context::Background());
  bool ran = false;
  {
    CancelRegistration reg(ctx, [&] { ran = true; });
  }
  ctx->Cancel();
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace tavrin::base
