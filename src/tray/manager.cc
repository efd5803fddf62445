// The menu-bar status line, notifications through the desktop's program, the browser, and the
// progress monitor that turns folder completion into the status.
#include "tray/manager.h"

#include <fmt/format.h>

#include <utility>
#include <vector>

#include "base/strings.h"
#include "base/subprocess.h"
#include "base/ticker.h"
#include "logging/log.h"

namespace tavrin::tray {
namespace {

// Started and left to itself: the desktop programs are never waited for.
base::Status StartDetached(const std::string& program, std::vector<std::string> args) {
  base::SubprocessOptions o;
  o.program = program;
  o.args = std::move(args);
  o.output = base::OutputMode::kDiscard;
  o.detached = true;
  auto child = base::Subprocess::Start(std::move(o));
  if (!child.ok()) return child.error();
  return base::Ok();
}

}  // namespace

Manager::Manager(Callbacks cb, int ui_port, std::string os)
    : cb_(std::move(cb)), ui_port_(ui_port), os_(std::move(os)) {}

void Manager::SetStatus(const std::string& text) {
  bool changed;
  {
    base::MutexLock lock(mu_);
    changed = status_ != text;
    status_ = text;
  }
  if (changed) TLOG("[tray] status: {}", text);
}

void Manager::SetSyncProgress(double pct) {
  if (pct >= 100) {
    SetStatus("Up to date ✓");
  } else {
    // The format rounds, so 99.6 reads "Syncing 100%" although it is still below the threshold
    // above.
    SetStatus(fmt::format("Syncing {:.0f}%", pct));
  }
}

void Manager::Notify(const std::string& text) {
  if (!text.empty() && !notifications_) return;
  {
    base::MutexLock lock(mu_);
    // The helper shows what it finds at its poll: shown here too, the text would appear twice.
    if (helper_up_ || text.empty()) {
      notify_ = text;
      return;
    }
  }
  OsxNotify("Tavrin", text);
}

bool Manager::HelperUp() {
  base::MutexLock lock(mu_);
  return helper_up_;
}

void Manager::SetHelperUp(bool up) {
  base::MutexLock lock(mu_);
  helper_up_ = up;
}

TrayState Manager::TrayStatus() {
  base::MutexLock lock(mu_);
  TrayState s{status_, std::move(notify_)};
  notify_.clear();
  return s;
}

void Manager::OpenBrowser(const std::string& url) {
  if (base::Status st = StartDetached(OnDarwin() ? "open" : "xdg-open", {url}); !st.ok()) {
    TLOG("[tray] open browser: {}", st.error().message());
  }
}

void Manager::OsxNotify(const std::string& title, const std::string& text) {
  if (OnDarwin()) {
    // Both texts are quoted for AppleScript, so a quote in them cannot end the string early.
    (void)StartDetached("osascript", {"-e", fmt::format("display notification {} with title {}",
                                                        base::AppleScriptQuote(text), base::AppleScriptQuote(title))});
  } else {
    (void)StartDetached("notify-send", {title, text});
  }
}

void Manager::DarwinFallback(const base::ContextPtr& ctx) {
  TLOG("[tray] macOS fallback — dashboard at http://localhost:{}", ui_port_);
  OsxNotify("Tavrin is running", fmt::format("Open http://localhost:{}", ui_port_));
  ctx->Wait();
}

void Manager::Run(const base::ContextPtr& ctx) { RunDarwin(ctx); }

void ProgressMonitor::Pass(const base::Context& ctx) {
  auto folders = folders_(ctx);
  if (!folders.ok()) return;
  double progress = 100;
  if (!folders->empty()) {
    double sum = 0;
    for (const auto& [id, pct] : *folders) sum += pct;
    // Unweighted: folders at 20 and 60 give 40, whatever their sizes. Without folders the 100
    // stands and nothing is divided by zero.
    progress = sum / static_cast<double>(folders->size());
  }
  manager_.SetSyncProgress(progress);
  // Between 99 and 100 nothing changes, so a sync that hovers just below done does not notify twice.
  if (progress < 99) {
    was_syncing_ = true;
  } else if (was_syncing_ && progress >= 100) {
    // Needs an earlier pass below 99, so an agent that starts fully synced stays quiet.
    manager_.Notify("All folders up to date ✓");
    was_syncing_ = false;
  }
}

void ProgressMonitor::Run(const base::ContextPtr& ctx, base::Duration period) {
  base::Ticker ticker(period);
  while (ticker.Wait(*ctx)) Pass(*ctx);
}

void RunBrowserTask(const base::ContextPtr& ctx, Manager& manager, base::Duration delay) {
  if (!ctx->Sleep(delay)) return;
  std::string url = fmt::format("http://localhost:{}", kDashboardPort);
  TLOG("[main] opening browser: {}", url);
  manager.OpenBrowser(url);
}

}  // namespace tavrin::tray
