#pragma once

// tavrin-server in a process of its own, for the tests that must kill it or measure it apart from
// the test's own memory and descriptors.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/mutex.h"
#include "base/subprocess.h"
#include "testing/build_paths.h"
#include "testing/eventually.h"

namespace tavrin::server {

class ServerProcess {
 public:
  // args: the command line after the program name; the listening line is read from its output.
  explicit ServerProcess(std::vector<std::string> args) {
    base::SubprocessOptions o;
    o.program = testing::kServerPath;
    o.args = std::move(args);
    o.output = base::OutputMode::kCallback;
    o.on_output = [this](std::string_view text) {
      base::MutexLock lock(mu_);
      output_ += text;
    };
    auto p = base::Subprocess::Start(std::move(o));
    if (!p.ok()) {
      ADD_FAILURE() << p.error().message();
      return;
    }
    process_ = *p;
  }

  // "http://127.0.0.1:PORT" once it listens; empty if it did not in time.
  std::string WaitForUrl() {
    std::string url;
    testing::Eventually(
        [&] {
          base::MutexLock lock(mu_);
          size_t at = output_.find("listening on ");
          if (at == std::string::npos) return false;
          url = output_.substr(at + 13, output_.find(' ', at + 13) - at - 13);
          return true;
        },
        std::chrono::seconds(30));
    return url;
  }
  uint16_t WaitForPort() {
    std::string url = WaitForUrl();
    return url.empty() ? 0 : static_cast<uint16_t>(std::stoi(url.substr(url.rfind(':') + 1)));
  }

  bool started() const { return process_ != nullptr; }
  base::Subprocess& process() { return *process_; }
  std::string Output() {
    base::MutexLock lock(mu_);
    return output_;
  }

 private:
  base::Mutex mu_;
  std::string output_ GUARDED_BY(mu_);
  std::shared_ptr<base::Subprocess> process_;
};

}  // namespace tavrin::server
