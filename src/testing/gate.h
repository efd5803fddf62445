#pragma once

// A one-way latch for tests that hold a handler until the test lets it go.

#include <chrono>

#include "base/mutex.h"

namespace tavrin::testing {

class Gate {
 public:
  void Open() {
    base::MutexLock lock(mu_);
    open_ = true;
    cv_.NotifyAll();
  }
  // False when the limit passed first.
  bool Wait(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    auto until = std::chrono::steady_clock::now() + limit;
    base::MutexLock lock(mu_);
    while (!open_ && cv_.WaitUntil(mu_, until)) {
    }
    return open_;
  }

 private:
  base::Mutex mu_;
  base::CondVar cv_;
  bool open_ GUARDED_BY(mu_) = false;
};

// Opens the gate when the test leaves, so that a server's destructor never joins a handler that
// still waits on it.
struct OpenOnExit {
  Gate& gate;
  ~OpenOnExit() { gate.Open(); }
};

}  // namespace tavrin::testing
