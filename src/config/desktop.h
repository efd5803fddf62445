#pragma once

// The desktop switches the user sets in the dashboard and the menu bar, kept across restarts in
// "desktop.json" of the data directory.

#include <functional>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/mutex.h"

namespace tavrin::config {

struct DesktopPrefs {
  std::optional<bool> start_at_login;  // unset until the user, or the first sign-in, chose
  bool notifications = true;
  bool sync_paused = false;
  std::string last_version;  // of the latest run; empty before the first
};

class DesktopSettings {
 public:
  // Reads the file; a missing or unreadable one gives the defaults.
  explicit DesktopSettings(const std::string& data_dir);

  DesktopPrefs Get() EXCLUDES(mu_);
  // Applies the change and writes the file (0600). On a failed write the change still holds for
  // this run, and the error says why it will not survive a restart.
  base::Status Update(const std::function<void(DesktopPrefs&)>& change) EXCLUDES(mu_);

 private:
  const std::string path_;
  base::Mutex mu_;  // also keeps the file's writes in order
  DesktopPrefs prefs_ GUARDED_BY(mu_);
};

}  // namespace tavrin::config
