#pragma once

// Sync hints: tells a user's agents over the broker what changed, at most one hint per window.

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/mutex.h"

namespace tavrin::server {

class Db;

// What changed for a user; a hint names the ones that did, so the agent runs only those loops.
enum HintTopic : unsigned {
  kHintDevices = 1,   // the user's computers
  kHintFolders = 2,   // folders, their paths or shares
  kHintCommands = 4,  // commands waiting for one of the user's computers
  kHintInvites = 8,   // folder invitations to the user
};

// The "topics" member of a hint, in a fixed order.
std::vector<std::string> HintTopicNames(unsigned topics);

// The owner of the folder and everyone it is shared with, whatever the share's state.
std::vector<std::string> FolderMembers(Db& db, const std::string& folder_id);

// At most one hint per user per window: the first change goes out at once, later ones within the
// window are merged and go out when it ends. Keeping it per user keeps it per connection, whichever
// server instance holds the connection.
class HintCoalescer {
 public:
  using Clock = std::chrono::steady_clock;
  explicit HintCoalescer(Clock::duration window) : window_(window) {}

  // The topics to send now, or 0 when they wait for the window to end.
  unsigned Add(const std::string& user_id, unsigned topics, Clock::time_point now);
  // Merged topics whose window has ended, by user; they count as sent now.
  std::map<std::string, unsigned> TakeDue(Clock::time_point now);
  // When the earliest waiting hint is due; Clock::time_point::max() when none waits.
  Clock::time_point NextDue() const;

 private:
  struct Entry {
    Clock::time_point sent;
    unsigned pending = 0;
  };
  const Clock::duration window_;
  std::map<std::string, Entry> users_;
};

// Sends "sync_hint" messages through send (the broker's user-addressed send), coalesced, with a
// thread of its own for the merged ones.
class SyncHints {
 public:
  using Send = std::function<void(const std::string& user_id, const std::vector<std::string>& topics)>;
  SyncHints(Send send, HintCoalescer::Clock::duration window = std::chrono::milliseconds(250));
  ~SyncHints();
  SyncHints(const SyncHints&) = delete;
  SyncHints& operator=(const SyncHints&) = delete;

  void Changed(const std::vector<std::string>& user_ids, unsigned topics);

 private:
  void Run();

  Send send_;
  base::Mutex mu_;
  base::CondVar cv_;
  HintCoalescer coalescer_ GUARDED_BY(mu_);
  bool stop_ GUARDED_BY(mu_) = false;
  std::thread thread_;
};

}  // namespace tavrin::server
