#include "ui/log_buffer.h"

#include <vector>

#include "base/json.h"

namespace tavrin::ui {
namespace {

constexpr std::size_t kLogLines = 500;

}  // namespace

void LogBuffer::Append(std::string line) {
  base::MutexLock lock(mu_);
  lines_.push_back(std::move(line));
  while (lines_.size() > kLogLines) lines_.pop_front();
  gen_++;
}

void LogBuffer::HandleLogs(Request&, ResponseWriter& w) {
  std::shared_ptr<const std::string> body;
  std::vector<std::string> lines;
  std::uint64_t gen;
  {
    base::MutexLock lock(mu_);
    gen = gen_;
    if (cache_ && cache_gen_ == gen) {
      body = cache_;
    } else {
      lines.assign(lines_.begin(), lines_.end());
    }
  }
  if (!body) {
    // Encoded outside the lock, so logging never waits for an answer being built.
    auto encoded = std::make_shared<const std::string>(base::EncodeJSON(base::Json{{"lines", lines}}) + "\n");
    base::MutexLock lock(mu_);
    if (gen_ == gen) {
      cache_ = encoded;
      cache_gen_ = gen;
    }
    body = std::move(encoded);
  }
  w.Header().Set("Content-Type", "application/json");
  (void)w.Write(*body);
}

}  // namespace tavrin::ui
