// Cancellation reaching children, deadlines firing without polling, and callbacks run once, removed
// safely while running, or removing themselves.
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

// Whoever removes a callback frees what it uses next (a pipe closed, a buffer gone), so removal
// on another thread must neither return during the callback's run nor let a later one start.
TEST(ContextTest, RemovalDuringCancelWaitsForTheRunningCallbackAndDropsTheRest) {
  auto ctx = WithCancel(Context::Background());
  std::atomic<bool> first_started{false}, first_finished{false}, second_removed{false}, second_ran{false};
  auto first = ctx->OnCancel([&] {
    first_started = true;
    for (auto until = Clock::now() + 10s; !second_removed && Clock::now() < until;) std::this_thread::yield();
    // Widens the window in which a removal that does not wait would return.
    std::this_thread::sleep_for(100ms);
    first_finished = true;
  });
  auto second = ctx->OnCancel([&] { second_ran = true; });
  std::thread canceller([&] { ctx->Cancel(); });
  for (auto until = Clock::now() + 10s; !first_started && Clock::now() < until;) std::this_thread::yield();
  ASSERT_TRUE(first_started.load());

  ctx->RemoveOnCancel(second);
  second_removed = true;
  ctx->RemoveOnCancel(first);
  EXPECT_TRUE(first_finished.load());
  canceller.join();
  EXPECT_FALSE(second_ran.load());
}

TEST(ContextTest, CallbackMayRemoveItself) {
  auto ctx = WithCancel(Context::Background());
  std::atomic<Context::CallbackId> id{0};
  bool ran = false;
  id = ctx->OnCancel([&] {
    ctx->RemoveOnCancel(id);
    ran = true;
  });
  ctx->Cancel();
  EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace tavrin::base
