#pragma once

// The lines the code under test logged, for tests that check them.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "logging/log.h"

// Header only: include it from tests whose binary links tavrin_logging.
namespace tavrin::testing {

// The messages logged from its construction on, without the date and time in front. The logger's
// fan-out cannot be removed again, so one appender is installed for the life of the process and
// each LogCapture reads from its own starting point.
class LogCapture {
 public:
  LogCapture() : start_(Sink().Size()) {}

  std::vector<std::string> Messages() const { return Sink().Since(start_); }

  // True when a message holding the text has been logged.
  bool Contains(const std::string& text) const {
    for (const auto& m : Messages()) {
      if (m.find(text) != std::string::npos) return true;
    }
    return false;
  }

  // Waits until a message holding the text has been logged; false when the deadline passes.
  bool WaitFor(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const {
    return Sink().WaitUntil(std::chrono::steady_clock::now() + timeout, [&] { return Contains(text); });
  }

  // How many messages hold the text.
  int Count(const std::string& text) const {
    int n = 0;
    for (const auto& m : Messages()) n += m.find(text) != std::string::npos ? 1 : 0;
    return n;
  }

 private:
  class Appender : public logging::LogAppender {
   public:
    void AppendLog(std::string line) override {
      // "YYYY/MM/DD HH:MM:SS message": keep the message.
      if (line.size() >= 20 && line[4] == '/' && line[7] == '/' && line[10] == ' ' && line[19] == ' ') {
        line.erase(0, 20);
      }
      {
        base::MutexLock lock(mu_);
        lines_.push_back(std::move(line));
      }
      cv_.NotifyAll();
    }
    size_t Size() const {
      base::MutexLock lock(mu_);
      return lines_.size();
    }
    std::vector<std::string> Since(size_t start) const {
      base::MutexLock lock(mu_);
      return std::vector<std::string>(lines_.begin() + static_cast<std::ptrdiff_t>(std::min(start, lines_.size())),
                                      lines_.end());
    }
    template <typename Pred>
    bool WaitUntil(std::chrono::steady_clock::time_point deadline, Pred pred) const {
      for (;;) {
        size_t seen = Size();  // taken before the check, so a line logged in between is not missed
        if (pred()) return true;
        base::MutexLock lock(mu_);
        while (lines_.size() == seen && cv_.WaitUntil(mu_, deadline)) {
        }
        if (lines_.size() == seen) break;  // the deadline passed without a new line
      }
      return pred();
    }

   private:
    mutable base::Mutex mu_;
    mutable base::CondVar cv_;
    std::vector<std::string> lines_ GUARDED_BY(mu_);
  };

  static Appender& Sink() {
    static Appender* appender = [] {
      auto* a = new Appender();  // lives as long as the logger that holds it
      logging::InstallFanOut(std::make_shared<logging::UiLogWriter>(a));
      return a;
    }();
    return *appender;
  }

  size_t start_;
};

}  // namespace tavrin::testing
