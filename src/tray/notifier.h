#pragma once

// Notifications of what happened, through the menu-bar manager: at most one of each kind a minute.

#include <chrono>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/mutex.h"
#include "config/desktop.h"
#include "tray/manager.h"

namespace tavrin::tray {

// The kinds of notification; each has its own minute.
inline constexpr char kNoticeFolderInvite[] = "folder_invite";
inline constexpr char kNoticePaired[] = "paired";
inline constexpr char kNoticeFirstSync[] = "first_sync";
inline constexpr char kNoticeFolderError[] = "folder_error";
inline constexpr char kNoticeUpdate[] = "update";
inline constexpr char kNoticeReadOnlyUndone[] = "readonly_undone";
inline constexpr char kNoticeConflict[] = "conflict";

// Records this run's version; true when an earlier run had another one (an update was installed).
bool VersionChanged(config::DesktopSettings& settings, const std::string& version);

class Notifier {
 public:
  using ClockFn = std::function<base::Clock::time_point()>;
  explicit Notifier(
      Manager& manager, base::Duration per_kind = std::chrono::minutes(1),
      ClockFn clock = [] { return base::Clock::now(); });

  // Shows the text unless one of the same kind went out less than per_kind ago; a dropped one is
  // not shown later. True when it went out.
  bool Send(const std::string& kind, const std::string& text);

 private:
  Manager& manager_;
  const base::Duration per_kind_;
  const ClockFn clock_;
  base::Mutex mu_;
  std::map<std::string, base::Clock::time_point> last_ GUARDED_BY(mu_);
};

// One engine folder as the notifications see it.
struct FolderReport {
  std::string id;
  std::string label;  // the ID stands in when empty
  double pct = 100;
  std::string error;  // the engine's error while the folder is in its error state, else empty
};

// Turns successive views of the engine's folders into notifications: a folder's first sync done
// (seen below 100% in this run, then at 100%), and a folder that went into an error state, once per
// error text rather than on every pass.
class FolderWatch {
 public:
  explicit FolderWatch(Notifier& notifier) : notifier_(notifier) {}
  void Pass(const std::vector<FolderReport>& folders);

 private:
  Notifier& notifier_;
  std::set<std::string> syncing_;              // seen below 100%, first sync not yet done
  std::set<std::string> done_;                 // first sync done, or complete when first seen
  std::map<std::string, std::string> errors_;  // the error last notified, by folder
};

}  // namespace tavrin::tray
