#pragma once

// Cancellation and deadlines that a task hands down to everything it waits on.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <thread>

#include "base/error.h"
#include "base/mutex.h"

namespace tavrin::base {

using Clock = std::chrono::steady_clock;
using Duration = Clock::duration;

class Context;
using ContextPtr = std::shared_ptr<Context>;

// Cancellation for a task and everything it waits on. A context is cancelled once, with a cause;
// cancelling a context cancels all contexts derived from it. A deadline cancels it with
// "context deadline exceeded" when it passes.
class Context : public std::enable_shared_from_this<Context> {
 public:
  using CallbackId = std::uint64_t;

  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  static ContextPtr Background();

  // Cancels with the cause; the default cause is "context canceled". Later calls change nothing.
  void Cancel() EXCLUDES(mu_);
  void Cancel(Error cause) EXCLUDES(mu_);

  bool Done() const EXCLUDES(mu_);
  // Why the context ended: "context canceled", "context deadline exceeded", or none while running.
  std::optional<Error> Err() const EXCLUDES(mu_);
  std::optional<Clock::time_point> Deadline() const { return deadline_; }

  // Waits for the duration; false when the context ended first.
  bool Sleep(Duration d) const;
  // Waits until the context ends or the time point passes; true when the context ended.
  bool WaitUntil(Clock::time_point until) const EXCLUDES(mu_);
  // Waits until the context ends.
  void Wait() const EXCLUDES(mu_);

  // Runs cb once when the context ends, on the cancelling thread, outside the context's lock;
  // at once (on this thread) if it has already ended. Returns an id for RemoveOnCancel.
  CallbackId OnCancel(std::function<void()> cb) EXCLUDES(mu_);
  // After this returns the callback is not running and never will, so what it uses may go.
  void RemoveOnCancel(CallbackId id) EXCLUDES(mu_);

 private:
  friend ContextPtr WithCancel(const ContextPtr& parent);
  friend ContextPtr WithDeadline(const ContextPtr& parent, Clock::time_point deadline);
  Context() = default;
  void Attach(const ContextPtr& parent);
  void CheckDeadline() const EXCLUDES(mu_);

  mutable Mutex mu_;
  mutable CondVar cv_;
  std::optional<Error> err_ GUARDED_BY(mu_);
  std::map<CallbackId, std::function<void()>> callbacks_ GUARDED_BY(mu_);
  CallbackId next_id_ GUARDED_BY(mu_) = 1;
  CallbackId running_ GUARDED_BY(mu_) = 0;  // the callback that Cancel is running, 0 for none
  std::thread::id runner_ GUARDED_BY(mu_);
  // Set before the context is shared, constant after.
  std::optional<Clock::time_point> deadline_;
  std::weak_ptr<Context> parent_;
  CallbackId parent_registration_ = 0;
};

ContextPtr WithCancel(const ContextPtr& parent);
ContextPtr WithDeadline(const ContextPtr& parent, Clock::time_point deadline);
ContextPtr WithTimeout(const ContextPtr& parent, Duration timeout);

// Removes an OnCancel registration when it goes out of scope.
class CancelRegistration {
 public:
  CancelRegistration(const ContextPtr& ctx, std::function<void()> cb) : ctx_(ctx), id_(ctx->OnCancel(std::move(cb))) {}
  ~CancelRegistration() { ctx_->RemoveOnCancel(id_); }
  CancelRegistration(const CancelRegistration&) = delete;
  CancelRegistration& operator=(const CancelRegistration&) = delete;

 private:
  ContextPtr ctx_;
  Context::CallbackId id_;
};

// The errors a context ends with.
Error CanceledError();
Error DeadlineExceededError();

}  // namespace tavrin::base
