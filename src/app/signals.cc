// Shutdown signals through sigwait; a wake signal ends the task when the context ends otherwise.
#include "app/signals.h"

#include <csignal>
#include <future>
#include <memory>

#include "logging/log.h"

namespace tavrin::app {
namespace {

// Wakes the signal task when the context ends for another reason (menu-bar quit, updater restart).
constexpr int kWakeSignal = SIGUSR2;

sigset_t ShutdownSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, kWakeSignal);
  return set;
}

}  // namespace

void BlockShutdownSignals() {
  sigset_t set = ShutdownSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void StartSignalTask(base::TaskGroup& tasks, const base::ContextPtr& ctx, std::atomic<bool>* signalled) {
  auto started = std::make_shared<std::promise<pthread_t>>();
  auto thread_id = started->get_future();
  tasks.Go([ctx, started, signalled] {
    started->set_value(pthread_self());
    sigset_t set = ShutdownSet();
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) != 0) continue;
      if (sig == SIGINT || sig == SIGTERM) {
        TLOG("[main] shutdown signal");
        if (signalled != nullptr) *signalled = true;
        ctx->Cancel();
        return;
      }
      if (ctx->Done()) return;
    }
  });
  pthread_t thread = thread_id.get();
  ctx->OnCancel([thread] { pthread_kill(thread, kWakeSignal); });
}

}  // namespace tavrin::app
