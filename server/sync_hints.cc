// Hint topic names, a folder's members, and hints coalesced per user on a thread of their own.
#include "server/sync_hints.h"

#include <algorithm>

#include "server/db.h"

namespace tavrin::server {

std::vector<std::string> HintTopicNames(unsigned topics) {
  static const std::pair<unsigned, const char*> kNames[] = {
      {kHintDevices, "devices"}, {kHintFolders, "folders"}, {kHintCommands, "commands"}, {kHintInvites, "invites"}};
  std::vector<std::string> out;
  for (const auto& [bit, name] : kNames) {
    if ((topics & bit) != 0) out.emplace_back(name);
  }
  return out;
}

std::vector<std::string> FolderMembers(Db& db, const std::string& folder_id) {
  std::vector<std::string> out;
  Query q =
      db.Sql("SELECT owner_id FROM folders WHERE id = ?1 UNION SELECT user_id FROM folder_shares WHERE folder_id = ?1",
             folder_id);
  while (q.Next()) out.push_back(q.Text(0));
  return out;
}

unsigned HintCoalescer::Add(const std::string& user_id, unsigned topics, Clock::time_point now) {
  auto [it, fresh] = users_.try_emplace(user_id);
  Entry& e = it->second;
  if (fresh || (e.pending == 0 && now - e.sent >= window_)) {
    e.sent = now;
    e.pending = 0;
    return topics;
  }
  e.pending |= topics;
  return 0;
}

std::map<std::string, unsigned> HintCoalescer::TakeDue(Clock::time_point now) {
  std::map<std::string, unsigned> due;
  for (auto it = users_.begin(); it != users_.end();) {
    Entry& e = it->second;
    if (now - e.sent < window_) {
      ++it;
    } else if (e.pending != 0) {
      due.emplace(it->first, e.pending);
      e.sent = now;
      e.pending = 0;
      ++it;
    } else {
      it = users_.erase(it);  // quiet for a whole window: the next change goes out at once
    }
  }
  return due;
}

HintCoalescer::Clock::time_point HintCoalescer::NextDue() const {
  auto next = Clock::time_point::max();
  for (const auto& [user, e] : users_) {
    if (e.pending != 0) next = std::min(next, e.sent + window_);
  }
  return next;
}

SyncHints::SyncHints(Send send, HintCoalescer::Clock::duration window)
    : send_(std::move(send)), coalescer_(window), thread_([this] { Run(); }) {}

SyncHints::~SyncHints() {
  {
    base::MutexLock lock(mu_);
    stop_ = true;
  }
  cv_.NotifyAll();
  thread_.join();
}

void SyncHints::Changed(const std::vector<std::string>& user_ids, unsigned topics) {
  std::map<std::string, unsigned> now_due;
  {
    base::MutexLock lock(mu_);
    auto now = HintCoalescer::Clock::now();
    for (const auto& user : user_ids) {
      if (unsigned t = coalescer_.Add(user, topics, now)) now_due[user] |= t;
    }
  }
  cv_.NotifyAll();
  for (const auto& [user, t] : now_due) send_(user, HintTopicNames(t));
}

void SyncHints::Run() {
  base::MutexLock lock(mu_);
  while (!stop_) {
    auto next = coalescer_.NextDue();
    if (next == HintCoalescer::Clock::time_point::max()) {
      cv_.Wait(mu_);
    } else {
      (void)cv_.WaitUntil(mu_, next);
    }
    auto due = coalescer_.TakeDue(HintCoalescer::Clock::now());
    if (due.empty()) continue;
    lock.Unlock();
    for (const auto& [user, t] : due) send_(user, HintTopicNames(t));
    lock.Lock();
  }
}

}  // namespace tavrin::server
