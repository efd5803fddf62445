#pragma once

// What the dashboard asks of the updater and of the menu-bar manager. Both are attached by the
// process entry before the server starts and may be absent; the adapters live in src/app.

#include <string>

#include "base/context.h"
#include "base/error.h"

namespace tavrin::ui {

// The updater's state record, field for field; its JSON form is the updater's own (status,
// current_version, latest_version when known, download_pct, message and error when non-empty).
struct UpdateState {
  std::string status;  // "idle", "checking", "up_to_date", "available", "downloading", ...
  std::string current_version;
  std::string latest_version;
  int download_pct = 0;
  std::string message;
  std::string error;
};

class Updater {
 public:
  virtual ~Updater() = default;
  // A copy of the current state, read under the updater's own lock.
  virtual UpdateState State() = 0;
  // Starts a check in a task of its own unless one is running; returns at once.
  virtual void TriggerNow(const base::ContextPtr& ctx) = 0;
};

struct TrayStatusResult {
  std::string status;  // the menu bar's status text
  std::string notify;  // the pending notification, empty when none
};

class TrayStatusSource {
 public:
  virtual ~TrayStatusSource() = default;
  // Taking the notification clears it, so each one is handed out once.
  virtual TrayStatusResult TrayStatus() = 0;
};

// The desktop switches of the Settings view.
struct DesktopSwitches {
  bool start_at_login = false;
  bool notifications = true;
};

class Desktop {
 public:
  virtual ~Desktop() = default;
  virtual DesktopSwitches Switches() = 0;
  // Writes or removes the login item; the switch keeps its old position when that fails.
  virtual base::Status SetStartAtLogin(bool on) = 0;
  virtual void SetNotifications(bool on) = 0;
  // A sign-in succeeded: the first one turns starting at login on, unless the user chose already.
  virtual void SignedIn() = 0;
};

}  // namespace tavrin::ui
