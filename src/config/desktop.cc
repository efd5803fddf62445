// Reading desktop.json leniently, member by member, and rewriting it whole on every change.
#include "config/desktop.h"

#include "base/fs.h"
#include "base/json.h"

namespace tavrin::config {

DesktopSettings::DesktopSettings(const std::string& data_dir) : path_(base::JoinPath(data_dir, "desktop.json")) {
  auto text = base::ReadFile(path_);
  if (!text.ok()) return;
  auto doc = base::ParseJSON(*text);
  if (!doc.ok() || !doc->is_object()) return;
  if (auto it = doc->find("start_at_login"); it != doc->end() && it->is_boolean()) {
    prefs_.start_at_login = it->get<bool>();
  }
  if (auto it = doc->find("notifications"); it != doc->end() && it->is_boolean())
    prefs_.notifications = it->get<bool>();
  if (auto it = doc->find("sync_paused"); it != doc->end() && it->is_boolean()) prefs_.sync_paused = it->get<bool>();
  if (auto it = doc->find("last_version"); it != doc->end() && it->is_string()) {
    prefs_.last_version = it->get<std::string>();
  }
}

DesktopPrefs DesktopSettings::Get() {
  base::MutexLock lock(mu_);
  return prefs_;
}

base::Status DesktopSettings::Update(const std::function<void(DesktopPrefs&)>& change) {
  base::MutexLock lock(mu_);
  change(prefs_);
  base::OrderedJson j;
  if (prefs_.start_at_login) j["start_at_login"] = *prefs_.start_at_login;
  j["notifications"] = prefs_.notifications;
  j["sync_paused"] = prefs_.sync_paused;
  j["last_version"] = prefs_.last_version;
  return base::WriteFile(path_, base::EncodeJSON(j), 0600);
}

}  // namespace tavrin::config
