#pragma once

// Threads that are all joined before their owner goes.

#include <functional>
#include <thread>
#include <vector>

#include "base/mutex.h"

namespace tavrin::base {

// Threads that must all end before their owner goes: Wait (or the destructor) joins every one.
class TaskGroup {
 public:
  TaskGroup() = default;
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  ~TaskGroup() { Wait(); }

  void Go(std::function<void()> task) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    threads_.emplace_back(std::move(task));
  }

  // Joins every task started so far, including tasks started by the tasks being joined.
  void Wait() EXCLUDES(mu_) {
    for (;;) {
      std::vector<std::thread> threads;
      {
        MutexLock lock(mu_);
        threads.swap(threads_);
      }
      if (threads.empty()) return;
      for (auto& t : threads) t.join();
    }
  }

 private:
  Mutex mu_;
  std::vector<std::thread> threads_ GUARDED_BY(mu_);
};

}  // namespace tavrin::base
