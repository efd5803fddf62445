#pragma once

// A bounded pool of threads that keeps password hashing off the request threads.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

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
  std::mutex mu_;  // guards queue_ and stopped_
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  bool stopped_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace tavrin::server
