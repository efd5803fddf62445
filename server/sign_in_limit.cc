// The sliding window of sign-in attempts per key, and the sweep that keeps the table bounded.
#include "server/sign_in_limit.h"

#include <algorithm>

namespace tavrin::server {

SignInLimit::SignInLimit(size_t limit, std::chrono::milliseconds window) : limit_(limit), window_ms_(window.count()) {}

void SignInLimit::Expire(std::deque<int64_t>& times, int64_t now_ms) const {
  while (!times.empty() && times.front() + window_ms_ <= now_ms) times.pop_front();
}

std::optional<std::chrono::milliseconds> SignInLimit::Reserve(const std::vector<std::string>& keys, int64_t now_ms) {
  std::lock_guard lock(mu_);
  // Attempts under ever new names must not grow the table without end: drop the quiet keys once
  // it has doubled since the last sweep.
  if (failures_.size() >= sweep_at_) {
    for (auto it = failures_.begin(); it != failures_.end();) {
      Expire(it->second, now_ms);
      it = it->second.empty() ? failures_.erase(it) : std::next(it);
    }
    sweep_at_ = std::max<size_t>(1024, failures_.size() * 2);
  }
  int64_t wait_ms = 0;
  for (const auto& key : keys) {
    auto it = failures_.find(key);
    if (it == failures_.end()) continue;
    Expire(it->second, now_ms);
    if (it->second.size() >= limit_) {
      // Times are kept in order, so the one that frees the key is limit_ from the end.
      int64_t frees_at = it->second[it->second.size() - limit_] + window_ms_;
      wait_ms = std::max(wait_ms, frees_at - now_ms);
    }
  }
  if (wait_ms > 0) return std::chrono::milliseconds(wait_ms);
  for (const auto& key : keys) failures_[key].push_back(now_ms);
  return std::nullopt;
}

void SignInLimit::Forgive(const std::vector<std::string>& keys, int64_t at_ms) {
  std::lock_guard lock(mu_);
  for (const auto& key : keys) {
    auto it = failures_.find(key);
    if (it == failures_.end()) continue;
    auto& times = it->second;
    auto found = std::find(times.rbegin(), times.rend(), at_ms);
    if (found != times.rend()) times.erase(std::next(found).base());
    if (times.empty()) failures_.erase(it);
  }
}

}  // namespace tavrin::server
