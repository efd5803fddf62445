#pragma once

// The menu-bar presence: what the menu-bar item shows, the notifications, the browser, and the
// helper process that draws the item (a Swift script run with the developer tools' "swift").

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "base/build_info.h"
#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"

namespace tavrin::tray {

inline constexpr int kDashboardPort = 18080;
// The line the helper writes once its menu-bar item is in place. An end of the helper before it is
// a failure to start, which means the notification fallback, not a quit.
inline constexpr std::string_view kHelperUpLine = "[tray] menu bar up";

// The hooks the manager calls; each may be absent.
struct Callbacks {
  std::function<void()> on_open_ui;  // nothing invokes it
  std::function<void()> on_pause;    // nothing invokes it
  std::function<void()> on_resume;   // nothing invokes it
  std::function<void()> on_quit;     // invoked when the menu-bar helper ends
};

struct TrayState {
  std::string status;
  std::string notify;  // empty when none is pending
};

class Manager {
 public:
  // `os` picks the desktop programs: "open" and "osascript" on darwin, "xdg-open" and "notify-send"
  // elsewhere (on Linux "open" may exist and be something else entirely).
  explicit Manager(Callbacks cb, int ui_port = kDashboardPort, std::string os = base::kOS);

  // Logs "[tray] status: ..." when the text changes.
  void SetStatus(const std::string& text);
  // "Up to date ✓" at 100 or more, else "Syncing 42%".
  void SetSyncProgress(double pct);
  // One way at a time: while the menu-bar helper's item is up the text waits for the helper, which
  // shows it at its next poll; otherwise the desktop's program shows it now. An empty text clears
  // one still waiting. While the user has turned notifications off, a text is dropped.
  void Notify(const std::string& text);
  void SetNotificationsEnabled(bool on) { notifications_ = on; }
  bool NotificationsEnabled() const { return notifications_; }
  // The status and the pending notification; the notification is handed out once.
  TrayState TrayStatus();
  // Starts the browser on the URL without waiting for it.
  void OpenBrowser(const std::string& url);
  // Runs the menu-bar helper until it ends or ctx is cancelled (RunDarwin); a helper that could not
  // start gives way to the fallback, which waits for ctx.
  void Run(const base::ContextPtr& ctx);
  // Whether the helper has said that its item is in place and has not ended since.
  bool HelperUp();

  // The steps below are public so that tests can take them one at a time.
  void OsxNotify(const std::string& title, const std::string& text);
  // Shows the "Tavrin is running" notification and waits for ctx.
  void DarwinFallback(const base::ContextPtr& ctx);
  // The helper's script run by the developer tools' "swift", found without the shim in /usr/bin
  // (FindSwift); without the tools, the fallback.
  void RunDarwin(const base::ContextPtr& ctx);
  // Writes the ICO (".ico") or the ICNS (anything else) into the helper folder; "" on failure.
  std::string WriteIcon(const std::string& ext);
  // What RunDarwin records when the helper's item comes up and when the helper ends.
  void SetHelperUp(bool up);

 private:
  bool OnDarwin() const { return os_ == "darwin"; }

  const Callbacks cb_;
  const int ui_port_;
  const std::string os_;
  base::Mutex mu_;
  std::string status_ GUARDED_BY(mu_) = "Starting...";
  std::string notify_ GUARDED_BY(mu_);
  bool helper_up_ GUARDED_BY(mu_) = false;
  std::atomic<bool> notifications_{true};
};

// The "swift" of the developer tools. /usr/bin/swift, like /usr/bin/xcrun, is a shim that asks the
// user to install the Command Line Tools when they are missing, so it is never run: xcode-select,
// which is no shim, says where the tools are (or that there are none), and only then xcrun names
// their swift. Not found (kNotFound) without the tools, and on a system without these programs.
base::Result<std::string> FindSwift(const base::ContextPtr& ctx);

// Where the helper's files go: TMPDIR, or when that is empty HOME/Library/Caches/Tavrin, which must
// be a directory of ours that nobody else can write.
base::Result<std::string> HelperDir();

// The helper's source: the template with the dashboard's port, the agent's port and the icon's path
// (as a Swift string literal) filled in, in that order.
std::string FillTemplate(int dashboard_port, int agent_port, const std::string& icon_path);

// s as a Swift string literal: quotes, backslashes and control characters escaped.
std::string SwiftStringLiteral(std::string_view s);

// Completion percentages of the engine's folders by folder ID.
using FolderProgress = std::function<base::Result<std::map<std::string, double>>(const base::Context&)>;

// Turns the engine's folder completion into the menu bar's status line every period, and notifies
// once when syncing has finished.
class ProgressMonitor {
 public:
  ProgressMonitor(Manager& manager, FolderProgress folders) : manager_(manager), folders_(std::move(folders)) {}

  // First pass one period after the start; returns once ctx is cancelled.
  void Run(const base::ContextPtr& ctx, base::Duration period = std::chrono::seconds(15));
  // One pass: a failed query changes nothing.
  void Pass(const base::Context& ctx);

 private:
  Manager& manager_;
  FolderProgress folders_;
  bool was_syncing_ = false;
};

// Waits the delay, logs "[main] opening browser: ..." and opens the dashboard; nothing once ctx ends.
void RunBrowserTask(const base::ContextPtr& ctx, Manager& manager,
                    base::Duration delay = std::chrono::milliseconds(1500));

}  // namespace tavrin::tray
