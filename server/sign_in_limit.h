#pragma once

// Throttles password guessing and account creation: attempts per key (an account, a client
// address, the pair of both) in sliding windows.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/mutex.h"

namespace tavrin::server {

// One count an attempt goes against: at most `limit` attempts under `key` within `window`. A key
// keeps the window it was first counted with.
struct Quota {
  std::string key;
  size_t limit = 0;
  std::chrono::milliseconds window{0};
};

// Attempts (sign-ins, registrations) per key in a sliding window. An attempt is counted when it
// starts, before its password is hashed, so that a burst of concurrent attempts cannot slip past
// the limit while the hashes run; a success may take its count back.
class SignInLimit {
 public:
  // Counts one attempt at now_ms against every quota, or none when one of them is already at its
  // limit: then the time until that one frees.
  std::optional<std::chrono::milliseconds> Reserve(const std::vector<Quota>& quotas, int64_t now_ms);
  // Takes back the attempt that Reserve counted at at_ms.
  void Forgive(const std::vector<Quota>& quotas, int64_t at_ms);

 private:
  struct Times {
    int64_t window_ms = 0;
    std::deque<int64_t> at;
  };
  static void Expire(Times& times, int64_t now_ms);

  base::Mutex mu_;
  std::unordered_map<std::string, Times> attempts_ GUARDED_BY(mu_);
  size_t sweep_at_ GUARDED_BY(mu_) = 1024;
};

}  // namespace tavrin::server
