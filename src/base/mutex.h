#pragma once

// A mutex, its scoped lock and a condition variable that clang's thread-safety analysis can follow
// (std::mutex carries no annotations in libstdc++). Fields name their lock with GUARDED_BY(mu_),
// and the clang build of the unit tests (-Wthread-safety, scripts/test) rejects any access
// without it. g++ compiles them to plain std::mutex and std::condition_variable.
//
//   base::Mutex mu_;
//   std::vector<Item> items_ GUARDED_BY(mu_);
//   base::CondVar cv_;
//
//   base::MutexLock lock(mu_);
//   while (items_.empty()) cv_.Wait(mu_);
//
// Waits take the condition as a loop around Wait rather than a predicate: the analysis checks a
// lambda as a function of its own, without the caller's locks, so a predicate reading guarded
// fields would be rejected.

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "base/thread_annotations.h"

namespace tavrin::base {

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() ACQUIRE() { mu_.lock(); }
  void Unlock() RELEASE() { mu_.unlock(); }

 private:
  friend class CondVar;
  std::mutex mu_;
};

// Holds the mutex from construction to the end of the scope. Unlock and Lock let go of it for a
// stretch inside the scope (a callback, a wait for another thread) and take it back.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.Lock(); }
  ~MutexLock() RELEASE() {
    if (held_) mu_.Unlock();
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void Unlock() RELEASE() {
    mu_.Unlock();
    held_ = false;
  }
  void Lock() ACQUIRE() {
    mu_.Lock();
    held_ = true;
  }

 private:
  Mutex& mu_;
  bool held_ = true;
};

// A condition variable for base::Mutex. The caller holds the mutex; a wait lets go of it while
// blocked and holds it again when it returns. Wakeups may be spurious: wait in a loop on the
// condition.
class CondVar {
 public:
  CondVar() = default;
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;

  void Wait(Mutex& mu) REQUIRES(mu) {
    std::unique_lock<std::mutex> lock(mu.mu_, std::adopt_lock);
    cv_.wait(lock);
    lock.release();  // the caller's MutexLock owns it again
  }

  // False when the time point passed before a notification.
  template <class Clock, class Duration>
  bool WaitUntil(Mutex& mu, const std::chrono::time_point<Clock, Duration>& until) REQUIRES(mu) {
    std::unique_lock<std::mutex> lock(mu.mu_, std::adopt_lock);
    bool notified = cv_.wait_until(lock, until) == std::cv_status::no_timeout;
    lock.release();
    return notified;
  }

  template <class Rep, class Period>
  bool WaitFor(Mutex& mu, const std::chrono::duration<Rep, Period>& d) REQUIRES(mu) {
    return WaitUntil(mu, std::chrono::steady_clock::now() + d);
  }

  void NotifyOne() { cv_.notify_one(); }
  void NotifyAll() { cv_.notify_all(); }

 private:
  std::condition_variable cv_;
};

}  // namespace tavrin::base
