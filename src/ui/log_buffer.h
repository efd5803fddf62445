#pragma once

// The last lines of the log, for the log view.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>

#include "base/mutex.h"
#include "ui/http.h"

namespace tavrin::ui {

class LogBuffer {
 public:
  // Adds one line, dropping the oldest beyond 500; callable from any task. Never logs.
  void Append(std::string line);
  // GET /ui/logs: {"lines":[...]}.
  void HandleLogs(Request& r, ResponseWriter& w);

 private:
  base::Mutex mu_;
  std::deque<std::string> lines_ GUARDED_BY(mu_);
  // The log view polls far more often than lines arrive: the encoded answer is kept until the
  // buffer changes.
  std::uint64_t gen_ GUARDED_BY(mu_) = 0;
  std::shared_ptr<const std::string> cache_ GUARDED_BY(mu_);
  std::uint64_t cache_gen_ GUARDED_BY(mu_) = 0;
};

}  // namespace tavrin::ui
