// The per-kind notification limit, the version seen at the last run, and a folder's first sync and
// new errors turned into notifications.
#include "tray/notifier.h"

#include <fmt/format.h>

#include "base/strings.h"

namespace tavrin::tray {

bool VersionChanged(config::DesktopSettings& settings, const std::string& version) {
  std::string before = settings.Get().last_version;
  if (before == version) return false;
  (void)settings.Update([&](config::DesktopPrefs& p) { p.last_version = version; });
  return !before.empty();
}

Notifier::Notifier(Manager& manager, base::Duration per_kind, ClockFn clock)
    : manager_(manager), per_kind_(per_kind), clock_(std::move(clock)) {}

bool Notifier::Send(const std::string& kind, const std::string& text) {
  {
    base::MutexLock lock(mu_);
    auto now = clock_();
    auto it = last_.find(kind);
    if (it != last_.end() && now - it->second < per_kind_) return false;
    last_[kind] = now;
  }
  manager_.Notify(text);
  return true;
}

void FolderWatch::Pass(const std::vector<FolderReport>& folders) {
  for (const FolderReport& f : folders) {
    std::string name = base::Quote(f.label.empty() ? f.id : f.label);
    if (!done_.count(f.id)) {
      if (f.pct < 100) {
        syncing_.insert(f.id);
      } else {
        done_.insert(f.id);
        if (syncing_.erase(f.id) > 0) notifier_.Send(kNoticeFirstSync, fmt::format("{} is in sync", name));
      }
    }
    if (f.error.empty()) {
      errors_.erase(f.id);
    } else if (auto [it, fresh] = errors_.try_emplace(f.id, f.error); fresh || it->second != f.error) {
      it->second = f.error;
      notifier_.Send(kNoticeFolderError, fmt::format("{} stopped syncing: {}", name, f.error));
    }
  }
}

}  // namespace tavrin::tray
