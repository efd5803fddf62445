// The sliding windows of attempts per key, and the sweep that keeps the table bounded.
#include "server/sign_in_limit.h"

#include <algorithm>

namespace tavrin::server {

void SignInLimit::Expire(Times& times, int64_t now_ms) {
  while (!times.at.empty() && times.at.front() + times.window_ms <= now_ms) times.at.pop_front();
}

std::optional<std::chrono::milliseconds> SignInLimit::Reserve(const std::vector<Quota>& quotas, int64_t now_ms) {
  base::MutexLock lock(mu_);
  // Attempts under ever new names must not grow the table without end: drop the quiet keys once
  // it has doubled since the last sweep.
  if (attempts_.size() >= sweep_at_) {
    for (auto it = attempts_.begin(); it != attempts_.end();) {
      Expire(it->second, now_ms);
      it = it->second.at.empty() ? attempts_.erase(it) : std::next(it);
    }
    sweep_at_ = std::max<size_t>(1024, attempts_.size() * 2);
  }
  int64_t wait_ms = 0;
  for (const auto& q : quotas) {
    auto it = attempts_.find(q.key);
    if (it == attempts_.end()) continue;
    Times& times = it->second;
    Expire(times, now_ms);
    if (times.at.size() >= q.limit) {
      // Times are kept in order, so the one that frees the key is limit from the end.
      int64_t frees_at = times.at[times.at.size() - q.limit] + times.window_ms;
      wait_ms = std::max(wait_ms, frees_at - now_ms);
    }
  }
  if (wait_ms > 0) return std::chrono::milliseconds(wait_ms);
  for (const auto& q : quotas) {
    auto [it, added] = attempts_.try_emplace(q.key);
    if (added) it->second.window_ms = q.window.count();
    it->second.at.push_back(now_ms);
  }
  return std::nullopt;
}

void SignInLimit::Forgive(const std::vector<Quota>& quotas, int64_t at_ms) {
  base::MutexLock lock(mu_);
  for (const auto& q : quotas) {
    auto it = attempts_.find(q.key);
    if (it == attempts_.end()) continue;
    auto& times = it->second.at;
    auto found = std::find(times.rbegin(), times.rend(), at_ms);
    if (found != times.rend()) times.erase(std::next(found).base());
    if (times.empty()) attempts_.erase(it);
  }
}

}  // namespace tavrin::server
