// The login item's files (LaunchAgent plist, systemd unit and its link, autostart entry) quoted for
// each format, and the switch that remembers the user's choice.
#include "tray/login_item.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

#include "base/fs.h"
#include "base/strings.h"
#include "logging/log.h"

namespace tavrin::tray {
namespace {

constexpr char kUnitName[] = "tavrin.service";

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? "" : v;
}

bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

base::Status Remove(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return base::ErrnoError("remove " + path, errno);
  return base::Ok();
}

// The program of a unit's command line: quoted, with C escapes, and specifiers (%) doubled so the
// path is taken literally. Variables are not expanded in the program itself, so "$" stays.
std::string SystemdArg(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '%':
        out += "%%";
        break;
      default:
        out += c;
    }
  }
  return out + "\"";
}

// One argument of a desktop entry's Exec: the quoting rule first, then the string type's escaping
// of backslashes, which applies on top; field codes (%) doubled.
std::string DesktopExecArg(std::string_view s) {
  std::string quoted = "\"";
  for (char c : s) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  std::string out;
  for (char c : quoted) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '%') {
      out += "%%";
    } else {
      out += c;
    }
  }
  return out;
}

bool HasControlCharacter(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return true;
  }
  return false;
}

}  // namespace

base::Result<LoginItemPlace> LoginItemPlace::FromEnvironment(std::string_view os) {
  auto home = base::HomeDir();
  if (!home.ok()) return home.error();
  LoginItemPlace p;
  if (os == "darwin") {
    p.kind = LoginItemKind::kLaunchAgent;
    p.plist = base::JoinPath(*home, "Library", "LaunchAgents", std::string(kLaunchAgentLabel) + ".plist");
    return p;
  }
  std::string config = Env("XDG_CONFIG_HOME");
  if (config.empty() || config[0] != '/') config = base::JoinPath(*home, ".config");
  p.unit = base::JoinPath(config, "systemd", "user", kUnitName);
  p.wants_link = base::JoinPath(config, "systemd", "user", "default.target.wants", kUnitName);
  p.autostart = base::JoinPath(config, "autostart", "tavrin.desktop");
  // The user manager's private socket is there exactly while it runs for this user.
  std::string runtime = Env("XDG_RUNTIME_DIR");
  bool user_manager = !runtime.empty() && Exists(base::JoinPath(runtime, "systemd", "private"));
  p.kind = user_manager ? LoginItemKind::kSystemdUnit : LoginItemKind::kAutostartEntry;
  return p;
}

const std::string& LoginItemPlace::Path(LoginItemKind k) const {
  switch (k) {
    case LoginItemKind::kLaunchAgent:
      return plist;
    case LoginItemKind::kSystemdUnit:
      return unit;
    case LoginItemKind::kAutostartEntry:
      break;
  }
  return autostart;
}

std::string LaunchAgentPlist(const std::string& exe) {
  // KeepAlive only after an unsuccessful exit: Quit from the menu exits with 0 and stays quit.
  return fmt::format(R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
	<key>Label</key>
	<string>{}</string>
	<key>ProgramArguments</key>
	<array>
		<string>{}</string>
	</array>
	<key>RunAtLoad</key>
	<true/>
	<key>KeepAlive</key>
	<dict>
		<key>SuccessfulExit</key>
		<false/>
	</dict>
	<key>ProcessType</key>
	<string>Interactive</string>
	<key>EnvironmentVariables</key>
	<dict>
		<key>PATH</key>
		<string>{}</string>
	</dict>
</dict>
</plist>
)",
                     kLaunchAgentLabel, base::HtmlEscape(exe), kLaunchAgentPath);
}

std::string SystemdUnit(const std::string& exe) {
  return fmt::format(R"([Unit]
Description=Tavrin sync agent

[Service]
ExecStart={}
Restart=on-failure

[Install]
WantedBy=default.target
)",
                     SystemdArg(exe));
}

std::string AutostartEntry(const std::string& exe) {
  return fmt::format(R"([Desktop Entry]
Type=Application
Name=Tavrin
Comment=Keeps your folders in sync
Exec={}
Terminal=false
X-GNOME-Autostart-enabled=true
)",
                     DesktopExecArg(exe));
}

std::optional<LoginItemKind> LoginItem::Installed() const {
  for (auto k : {LoginItemKind::kLaunchAgent, LoginItemKind::kSystemdUnit, LoginItemKind::kAutostartEntry}) {
    if (!place_.Path(k).empty() && Exists(place_.Path(k))) return k;
  }
  return std::nullopt;
}

base::Status LoginItem::Enable(const std::string& exe) {
  if (exe.empty() || exe[0] != '/' || HasControlCharacter(exe)) {
    return base::Errorf("login item: unusable executable path {}", exe);
  }
  LoginItemKind kind = place_.kind;
  if (kind == LoginItemKind::kSystemdUnit && exe.find_first_of("\"'") != std::string::npos) {
    kind = LoginItemKind::kAutostartEntry;
  }
  std::string text;
  switch (kind) {
    case LoginItemKind::kLaunchAgent:
      text = LaunchAgentPlist(exe);
      break;
    case LoginItemKind::kSystemdUnit:
      text = SystemdUnit(exe);
      break;
    case LoginItemKind::kAutostartEntry:
      text = AutostartEntry(exe);
      break;
  }
  const std::string& path = place_.Path(kind);
  auto old = base::ReadFile(path);
  if (!old.ok() || *old != text) {
    if (base::Status st = base::MkdirAll(path.substr(0, path.rfind('/')), 0755); !st.ok()) return st;
    if (base::Status st = base::WriteFile(path, text, 0644); !st.ok()) return st;
  }
  if (kind == LoginItemKind::kSystemdUnit) {
    const std::string& link = place_.wants_link;
    if (base::Status st = base::MkdirAll(link.substr(0, link.rfind('/')), 0755); !st.ok()) return st;
    if (!Exists(link) && ::symlink(path.c_str(), link.c_str()) != 0) return base::ErrnoError("link " + link, errno);
    if (base::Status st = Remove(place_.autostart); !st.ok()) return st;
  } else if (kind == LoginItemKind::kAutostartEntry) {
    // Never both: the session would start two agents.
    if (base::Status st = RemoveUnit(); !st.ok()) return st;
  }
  // Not loaded into the running session with "launchctl bootstrap": RunAtLoad would start a second
  // agent at once, which finds the dashboard port taken, exits with 1 and is started again by
  // KeepAlive every few seconds. The item takes effect at the next login, like the Linux ones.
  return base::Ok();
}

base::Status LoginItem::RemoveUnit() {
  if (place_.unit.empty()) return base::Ok();
  if (base::Status st = Remove(place_.wants_link); !st.ok()) return st;
  return Remove(place_.unit);
}

base::Status LoginItem::Disable() {
  if (base::Status st = RemoveUnit(); !st.ok()) return st;
  for (const std::string& path : {place_.plist, place_.autostart}) {
    if (path.empty()) continue;
    if (base::Status st = Remove(path); !st.ok()) return st;
  }
  return base::Ok();
}

LoginSwitch::LoginSwitch(config::DesktopSettings& settings, LoginItem item, ExecutableFn executable)
    : settings_(settings), item_(std::move(item)), executable_(std::move(executable)) {}

bool LoginSwitch::On() { return settings_.Get().start_at_login.value_or(false); }

base::Status LoginSwitch::Set(bool on) {
  base::MutexLock lock(mu_);
  if (on) {
    auto exe = executable_();
    if (!exe.ok()) return base::Wrapf(exe.error(), "login item");
    if (base::Status st = item_.Enable(*exe); !st.ok()) return st;
  } else if (base::Status st = item_.Disable(); !st.ok()) {
    return st;
  }
  TLOG("[tray] start at login: {}", on ? "on" : "off");
  return settings_.Update([on](config::DesktopPrefs& p) { p.start_at_login = on; });
}

void LoginSwitch::SignedIn() {
  if (settings_.Get().start_at_login.has_value()) return;
  if (base::Status st = Set(true); !st.ok()) TLOG("[tray] start at login: {}", st.error().message());
}

void LoginSwitch::Refresh() {
  if (!On()) return;
  base::MutexLock lock(mu_);
  auto exe = executable_();
  base::Status st = exe.ok() ? item_.Enable(*exe) : base::Status(exe.error());
  if (!st.ok()) TLOG("[tray] start at login: {}", st.error().message());
}

}  // namespace tavrin::tray
