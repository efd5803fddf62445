// The lock bookkeeping that the analysis takes on trust: a wait lets go of the mutex and holds it
// again, and a MutexLock unlocked inside its scope neither keeps nor drops the mutex twice.
// A fault here deadlocks (ctest's timeout) or unlocks twice (ThreadSanitizer's report).
#include "base/mutex.h"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

namespace tavrin::base {
namespace {

using namespace std::chrono_literals;

TEST(MutexTest, WaitLetsGoOfTheMutexAndHoldsItAgain) {
  Mutex mu;
  CondVar cv;
  bool ready = false;
  int after_wait = 0;
  std::thread notifier;
  {
    MutexLock lock(mu);
    // Can take the mutex only while the wait below has let go of it.
    notifier = std::thread([&] {
      MutexLock inner(mu);
      ready = true;
      cv.NotifyAll();
    });
    while (!ready) cv.Wait(mu);
    after_wait++;
    EXPECT_FALSE(cv.WaitFor(mu, 10ms)) << "nobody notifies a second time";
    after_wait++;
  }
  notifier.join();
  // The scope's end let go of the mutex exactly once: another thread can take it again.
  std::thread([&] {
    MutexLock lock(mu);
    after_wait++;
  }).join();
  MutexLock lock(mu);
  EXPECT_EQ(after_wait, 3);
}

TEST(MutexTest, UnlockInsideTheScopeLetsOthersIn) {
  Mutex mu;
  int taken = 0;
  {
    MutexLock lock(mu);
    lock.Unlock();
    std::thread([&] {
      MutexLock inner(mu);
      taken++;
    }).join();
    lock.Lock();
    taken++;
  }
  {
    MutexLock lock(mu);
    lock.Unlock();
  }  // ends unlocked: the destructor must not unlock again
  std::thread([&] {
    MutexLock lock(mu);
    taken++;
  }).join();
  MutexLock lock(mu);
  EXPECT_EQ(taken, 3);
}

}  // namespace
}  // namespace tavrin::base
