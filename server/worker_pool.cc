// The worker threads and their bounded queue.
#include "server/worker_pool.h"

#include <algorithm>

namespace tavrin::server {

WorkerPool::WorkerPool(int threads, size_t max_queued) : max_queued_(max_queued) {
  for (int i = 0; i < std::max(1, threads); i++) threads_.emplace_back([this] { Work(); });
}

WorkerPool::~WorkerPool() { Stop(); }

bool WorkerPool::Submit(std::function<void()> task) {
  {
    base::MutexLock lock(mu_);
    if (stopped_ || queue_.size() >= max_queued_) return false;
    queue_.push_back(std::move(task));
  }
  cv_.NotifyOne();
  return true;
}

void WorkerPool::Stop() {
  std::deque<std::function<void()>> dropped;
  {
    base::MutexLock lock(mu_);
    stopped_ = true;
    dropped.swap(queue_);
  }
  cv_.NotifyAll();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  // Destroyed outside the lock: a dropped task's captures may end a connection.
  dropped.clear();
}

void WorkerPool::Work() {
  for (;;) {
    std::function<void()> task;
    {
      base::MutexLock lock(mu_);
      while (!stopped_ && queue_.empty()) cv_.Wait(mu_);
      if (stopped_) return;
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    task();
  }
}

}  // namespace tavrin::server
