#include "ui/background.h"

#include <chrono>
#include <thread>

namespace tavrin::ui {

Background::~Background() { EndAndWait(); }

void Background::Go(std::function<void(const base::ContextPtr&)> work) {
  // Bounded so that a peer that never answers cannot keep the task forever.
  auto ctx = base::WithTimeout(ctx_, std::chrono::seconds(60));
  {
    base::MutexLock lock(mu_);
    running_++;
  }
  std::thread([this, ctx, work = std::move(work)]() mutable {
    work(ctx);
    work = nullptr;  // nothing of the task may outlive the count
    ctx.reset();
    base::MutexLock lock(mu_);
    if (--running_ == 0) cv_.NotifyAll();
  }).detach();
}

void Background::EndAndWait() {
  ctx_->Cancel();
  base::MutexLock lock(mu_);
  while (running_ != 0) cv_.Wait(mu_);
}

}  // namespace tavrin::ui
