#include "ui/background.h"

#include <chrono>
#include <thread>

namespace tavrin::ui {

Background::~Background() { EndAndWait(); }

void Background::Go(std::function<void(const base::ContextPtr&)> work) {
  // Bounded so that a peer that never answers cannot keep the task forever.
  auto ctx = base::WithTimeout(ctx_, std::chrono::seconds(60));
  {
    std::lock_guard lock(mu_);
    running_++;
  }
  std::thread([this, ctx, work = std::move(work)]() mutable {
    work(ctx);
    work = nullptr;  // nothing of the task may outlive the count
    ctx.reset();
    std::lock_guard lock(mu_);
    if (--running_ == 0) cv_.notify_all();
  }).detach();
}

void Background::EndAndWait() {
  ctx_->Cancel();
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return running_ == 0; });
}

}  // namespace tavrin::ui
