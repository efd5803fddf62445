#pragma once

// SIGINT and SIGTERM as the application's shutdown, taken on a task of their own.

#include <pthread.h>

#include <atomic>

#include "base/context.h"
#include "base/task_group.h"

namespace tavrin::app {

// Takes SIGINT and SIGTERM away from their default action for the whole run. Must be called on the
// main thread before any other thread exists, so every thread inherits the blocked mask.
void BlockShutdownSignals();

// The signal task: the first SIGINT or SIGTERM logs "[main] shutdown signal", sets *signalled (when
// given) and cancels ctx; later ones change nothing. The task also ends when ctx is cancelled some
// other way.
void StartSignalTask(base::TaskGroup& tasks, const base::ContextPtr& ctx, std::atomic<bool>* signalled = nullptr);

}  // namespace tavrin::app
