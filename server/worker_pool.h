#pragma once

// A bounded pool of threads that keeps password hashing off the request threads.

#include <cstddef>
#include <deque>
#include <functional>
#include <thread>
#include <vector>

#include "base/mutex.h"

namespace tavrin::server {

// A few threads of their own for slow CPU work (password hashing), so that it never holds up the
// threads that serve requests and the broker. The queue is bounded: a burst beyond it is refused
// rather than left to pile up.
class WorkerPool {
 public:
  WorkerPool(int threads, size_t max_queued);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // False when the queue is full or the pool has stopped; the task is then not run.
  bool Submit(std::function<void()> task);
  // Lets the running tasks finish, drops the queued ones and joins. Idempotent.
  void Stop();

 private:
  void Work();

  const size_t max_queued_;
  base::Mutex mu_;
  base::CondVar cv_;
  std::deque<std::function<void()>> queue_ GUARDED_BY(mu_);
  bool stopped_ GUARDED_BY(mu_) = false;
  std::vector<std::thread> threads_;
};

}  // namespace tavrin::server
