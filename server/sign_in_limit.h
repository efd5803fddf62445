#pragma once

// Throttles password guessing: failed sign-ins per account and per client address.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace tavrin::server {

// Failed sign-ins per key (an account, a client address) in a sliding window. An attempt is
// counted when it starts, before its password is checked, so that a burst of concurrent attempts
// cannot slip past the limit while the hashes run; a success takes its count back.
class SignInLimit {
 public:
  SignInLimit(size_t limit, std::chrono::milliseconds window);

  // Counts one attempt at now_ms against every key, or none when one of them is already at the
  // limit: then the time until it frees.
  std::optional<std::chrono::milliseconds> Reserve(const std::vector<std::string>& keys, int64_t now_ms);
  // Takes back the attempt that Reserve counted at at_ms.
  void Forgive(const std::vector<std::string>& keys, int64_t at_ms);

 private:
  void Expire(std::deque<int64_t>& times, int64_t now_ms) const;

  const size_t limit_;
  const int64_t window_ms_;
  std::mutex mu_;  // guards the members below
  std::unordered_map<std::string, std::deque<int64_t>> failures_;
  size_t sweep_at_ = 1024;
};

}  // namespace tavrin::server
