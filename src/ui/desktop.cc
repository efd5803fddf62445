// Pausing and resuming sync, the Settings switches for the login item and notifications, and the
// menu bar's folder lines.
#include "ui/desktop.h"

#include <fmt/format.h>

#include "base/json.h"
#include "syncthing/client.h"

namespace tavrin::ui {

void DesktopArea::HandlePause(Request& r, ResponseWriter& w) { SetPaused(r, w, true); }

void DesktopArea::HandleResume(Request& r, ResponseWriter& w) { SetPaused(r, w, false); }

void DesktopArea::SetPaused(Request& r, ResponseWriter& w, bool paused) {
  if (base::Status st = provider_.SetSyncPaused(r.ctx, paused); !st.ok()) {
    WriteError(w, 502, st.error().message());
    return;
  }
  WriteJson(w, base::Json{{"sync_paused", paused}});
}

base::OrderedJson FolderLines(StateProvider& provider, const base::Context& ctx, bool paused) {
  base::OrderedJson lines = base::OrderedJson::array();
  auto cfg = provider.EngineConfig(ctx);
  if (!cfg.ok()) return lines;
  for (const syncthing::FolderConfig& f : cfg->folders) {
    std::string state;
    if (paused || f.paused) {
      state = "Paused";
    } else if (syncthing::FolderCompletion done = provider.FolderCompletion(ctx, f.id); done.percent >= 100) {
      state = "Up to date";
    } else {
      state = fmt::format("Syncing {:.0f}%", done.percent);
    }
    base::OrderedJson line;
    line["label"] = f.label.empty() ? f.id : f.label;
    line["state"] = state;
    lines.push_back(std::move(line));
  }
  return lines;
}

// Routed only when a desktop is attached (DesktopArea::AddRoutes).
void DesktopArea::HandleDesktopSettings(Request&, ResponseWriter& w) {
  DesktopSwitches s = desktop_->Switches();
  WriteJson(w, base::Json{{"notifications", s.notifications}, {"start_at_login", s.start_at_login}});
}

void DesktopArea::HandleDesktopSettingsSet(Request& r, ResponseWriter& w) {
  auto body = DecodeFirstJSON(r.body);
  if (!body.ok() || !body->is_object()) {
    WriteError(w, 400, "bad request");
    return;
  }
  auto flag = [&](const char* key) -> std::optional<bool> {
    auto it = body->find(key);
    if (it == body->end() || !it->is_boolean()) return std::nullopt;
    return it->get<bool>();
  };
  if (auto on = flag("start_at_login")) {
    if (base::Status st = desktop_->SetStartAtLogin(*on); !st.ok()) {
      WriteError(w, 500, st.error().message());
      return;
    }
  }
  if (auto on = flag("notifications")) desktop_->SetNotifications(*on);
  HandleDesktopSettings(r, w);  // the switches as they now stand
}

void DesktopArea::HandleNoDesktop(Request&, ResponseWriter& w) { WriteError(w, 404, "not available"); }

}  // namespace tavrin::ui
