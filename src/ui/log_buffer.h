#pragma once

// The last lines of the log, for the log view.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "ui/http.h"

namespace tavrin::ui {

class LogBuffer {
 public:
  // Adds one line, dropping the oldest beyond 500; callable from any task. Never logs.
  void Append(std::string line);
  // GET /ui/logs: {"lines":[...]}.
  void HandleLogs(Request& r, ResponseWriter& w);

 private:
  std::mutex mu_;  // guards lines_, gen_, cache_, cache_gen_
  std::deque<std::string> lines_;
  // The log view polls far more often than lines arrive: the encoded answer is kept until the
  // buffer changes.
  std::uint64_t gen_ = 0;
  std::shared_ptr<const std::string> cache_;
  std::uint64_t cache_gen_ = 0;
};

}  // namespace tavrin::ui
