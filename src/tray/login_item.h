#pragma once

// Starting the agent at login and again after a crash, the way each desktop does it: a LaunchAgent
// on macOS; on Linux a systemd user unit when a user manager runs, else an XDG autostart entry.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/build_info.h"
#include "base/error.h"
#include "base/fs.h"
#include "base/mutex.h"
#include "config/desktop.h"

namespace tavrin::tray {

inline constexpr char kLaunchAgentLabel[] = "app.tavrin.agent";
// The PATH the LaunchAgent starts the agent with. launchd's own, "/usr/bin:/bin:/usr/sbin:/sbin",
// lacks Homebrew's folders (Apple silicon, then Intel), where the engine is usually installed.
inline constexpr char kLaunchAgentPath[] = "/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin";

enum class LoginItemKind { kLaunchAgent, kSystemdUnit, kAutostartEntry };

// Where the login item goes. FromEnvironment reads HOME, XDG_CONFIG_HOME and XDG_RUNTIME_DIR; on
// Linux both places are known, so that turning the item off finds whichever an earlier run wrote.
struct LoginItemPlace {
  LoginItemKind kind = LoginItemKind::kAutostartEntry;
  std::string plist;       // darwin
  std::string unit;        // linux
  std::string wants_link;  // linux: the link that enables the unit at login
  std::string autostart;   // linux

  static base::Result<LoginItemPlace> FromEnvironment(std::string_view os = base::kOS);
  // The file that an item of this kind is.
  const std::string& Path(LoginItemKind k) const;
};

// The file's text for the executable at exe.
std::string LaunchAgentPlist(const std::string& exe);
std::string SystemdUnit(const std::string& exe);
std::string AutostartEntry(const std::string& exe);

class LoginItem {
 public:
  explicit LoginItem(LoginItemPlace place) : place_(std::move(place)) {}

  // Writes the item for exe, and removes an item of the other Linux kind. A program path that a
  // unit cannot name (systemd refuses quotes of both kinds and backslashes) gets the autostart
  // entry. The item starts the agent from the next login on; an unchanged one is not rewritten.
  base::Status Enable(const std::string& exe);
  // Removes what Enable wrote; nothing there is no error.
  base::Status Disable();
  // The kind of the item written, if any.
  std::optional<LoginItemKind> Installed() const;
  const LoginItemPlace& place() const { return place_; }

 private:
  base::Status RemoveUnit();

  LoginItemPlace place_;
};

// The Settings switch "Start Tavrin when I log in": the login item and the choice, kept in the
// desktop settings.
class LoginSwitch {
 public:
  using ExecutableFn = std::function<base::Result<std::string>()>;
  LoginSwitch(config::DesktopSettings& settings, LoginItem item, ExecutableFn executable = base::ExecutablePath);

  bool On();
  // Writes or removes the item, then remembers the choice; on failure nothing is remembered.
  base::Status Set(bool on);
  // The first sign-in turns it on, unless the user has chosen already; a failure is logged.
  void SignedIn();
  // At every start: while on, the item is written again for the executable as it is now, so a
  // moved or updated executable keeps starting. A failure is logged.
  void Refresh();

 private:
  config::DesktopSettings& settings_;
  base::Mutex mu_;  // one change of the item at a time
  LoginItem item_ GUARDED_BY(mu_);
  ExecutableFn executable_;
};

}  // namespace tavrin::tray
