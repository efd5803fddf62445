#pragma once

// A one-way latch for tests that hold a handler until the test lets it go.

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace tavrin::testing {

class Gate {
 public:
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // False when the limit passed first.
  bool Wait(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Opens the gate when the test leaves, so that a server's destructor never joins a handler that
// still waits on it.
struct OpenOnExit {
  Gate& gate;
  ~OpenOnExit() { gate.Open(); }
};

}  // namespace tavrin::testing
