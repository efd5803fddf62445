#pragma once

// Threads that are all joined before their owner goes.

#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace tavrin::base {

// Threads that must all end before their owner goes: Wait (or the destructor) joins every one.
class TaskGroup {
 public:
  TaskGroup() = default;
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  ~TaskGroup() { Wait(); }

  void Go(std::function<void()> task) {
    std::lock_guard lock(mu_);
    threads_.emplace_back(std::move(task));
  }

  // Joins every task started so far, including tasks started by the tasks being joined.
  void Wait() {
    for (;;) {
      std::vector<std::thread> threads;
      {
        std::lock_guard lock(mu_);
        threads.swap(threads_);
      }
      if (threads.empty()) return;
      for (auto& t : threads) t.join();
    }
  }

 private:
  std::mutex mu_;
  std::vector<std::thread> threads_;
};

}  // namespace tavrin::base
