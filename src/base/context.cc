// Cancellation, callbacks and waits of contexts, and the process-wide thread that fires deadlines.
#include "base/context.h"

#include <queue>
#include <thread>
#include <vector>

namespace tavrin::base {
namespace {

// One thread for the whole process cancels contexts whose deadline has passed, so that waiters
// blocked in I/O are woken through OnCancel even when nobody polls the context.
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    static DeadlineTimer* timer = new DeadlineTimer();  // never destroyed: lives with the process
    return *timer;
  }

  void Add(Clock::time_point when, std::weak_ptr<Context> ctx) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    queue_.push(Entry{when, std::move(ctx)});
    if (!started_) {
      started_ = true;
      std::thread([this] { Loop(); }).detach();
    }
    cv_.NotifyOne();
  }

 private:
  struct Entry {
    Clock::time_point when;
    std::weak_ptr<Context> ctx;
    bool operator>(const Entry& o) const { return when > o.when; }
  };

  void Loop() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    for (;;) {
      if (queue_.empty()) {
        cv_.Wait(mu_);
        continue;
      }
      auto when = queue_.top().when;
      if (Clock::now() < when) {
        cv_.WaitUntil(mu_, when);
        continue;
      }
      auto ctx = queue_.top().ctx.lock();
      queue_.pop();
      if (!ctx) continue;
      lock.Unlock();
      ctx->Cancel(DeadlineExceededError());
      ctx.reset();
      lock.Lock();
    }
  }

  Mutex mu_;
  CondVar cv_;
  std::priority_queue<Entry, std::vector<Entry>, std::greater<>> queue_ GUARDED_BY(mu_);
  bool started_ GUARDED_BY(mu_) = false;
};

}  // namespace

Error CanceledError() { return Error("context canceled", ErrorKind::kCanceled); }
Error DeadlineExceededError() { return Error("context deadline exceeded", ErrorKind::kDeadlineExceeded); }

Context::~Context() {
  if (auto parent = parent_.lock()) parent->RemoveOnCancel(parent_registration_);
}

ContextPtr Context::Background() { return ContextPtr(new Context()); }

void Context::Cancel() { Cancel(CanceledError()); }

void Context::Cancel(Error cause) {
  MutexLock lock(mu_);
  if (err_) return;
  err_ = std::move(cause);
  cv_.NotifyAll();
  // One callback at a time, each taken from the map only at its turn: one removed before then
  // never runs, and RemoveOnCancel can wait for the one under way.
  runner_ = std::this_thread::get_id();
  while (!callbacks_.empty()) {
    {
      auto node = callbacks_.extract(callbacks_.begin());
      running_ = node.key();
      lock.Unlock();
      node.mapped()();
    }  // the callback and what it holds go before the lock is taken again
    lock.Lock();
    running_ = 0;
    cv_.NotifyAll();
  }
}

void Context::CheckDeadline() const {
  // The timer thread cancels on time; this closes the gap for callers that look a moment earlier.
  if (deadline_ && Clock::now() >= *deadline_) {
    const_cast<Context*>(this)->Cancel(DeadlineExceededError());
  }
}

bool Context::Done() const {
  CheckDeadline();
  MutexLock lock(mu_);
  return err_.has_value();
}

std::optional<Error> Context::Err() const {
  CheckDeadline();
  MutexLock lock(mu_);
  return err_;
}

bool Context::WaitUntil(Clock::time_point until) const {
  if (deadline_ && *deadline_ < until) until = *deadline_;
  {
    MutexLock lock(mu_);
    while (!err_ && cv_.WaitUntil(mu_, until)) {
    }
    if (err_) return true;
  }
  return Done();
}

bool Context::Sleep(Duration d) const { return !WaitUntil(Clock::now() + d); }

void Context::Wait() const {
  MutexLock lock(mu_);
  while (!err_) cv_.Wait(mu_);
}

Context::CallbackId Context::OnCancel(std::function<void()> cb) {
  {
    MutexLock lock(mu_);
    if (!err_) {
      CallbackId id = next_id_++;
      callbacks_.emplace(id, std::move(cb));
      return id;
    }
  }
  cb();
  return 0;
}

void Context::RemoveOnCancel(CallbackId id) {
  if (id == 0) return;  // it ran at once in OnCancel
  MutexLock lock(mu_);
  callbacks_.erase(id);
  // The caller may free what the callback uses as soon as this returns, so a run under way on
  // another thread is waited for; a callback that removes itself is not.
  while (running_ == id && runner_ != std::this_thread::get_id()) cv_.Wait(mu_);
}

void Context::Attach(const ContextPtr& parent) {
  parent_ = parent;
  std::weak_ptr<Context> self = weak_from_this();
  parent_registration_ = parent->OnCancel([self, parent_weak = std::weak_ptr<Context>(parent)] {
    auto child = self.lock();
    auto p = parent_weak.lock();
    if (child && p) child->Cancel(p->Err().value_or(CanceledError()));
  });
}

ContextPtr WithCancel(const ContextPtr& parent) {
  ContextPtr ctx(new Context());
  ctx->deadline_ = parent->Deadline();
  ctx->Attach(parent);
  return ctx;
}

ContextPtr WithDeadline(const ContextPtr& parent, Clock::time_point deadline) {
  ContextPtr ctx(new Context());
  auto inherited = parent->Deadline();
  ctx->deadline_ = inherited && *inherited < deadline ? *inherited : deadline;
  ctx->Attach(parent);
  DeadlineTimer::Get().Add(*ctx->deadline_, ctx);
  return ctx;
}

ContextPtr WithTimeout(const ContextPtr& parent, Duration timeout) {
  return WithDeadline(parent, Clock::now() + timeout);
}

}  // namespace tavrin::base
