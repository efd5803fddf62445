#pragma once

// The desktop: pausing and resuming sync, the Settings switches for the login item and
// notifications, and the menu bar's line per folder.

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "ui/attached.h"
#include "ui/http.h"
#include "ui/provider.h"

namespace tavrin::ui {

class DesktopArea {
 public:
  // desktop may be null: the switches are then not routed (HandleNoDesktop answers instead).
  DesktopArea(StateProvider& provider, Desktop* desktop) : provider_(provider), desktop_(desktop) {}

  void HandlePause(Request& r, ResponseWriter& w);
  void HandleResume(Request& r, ResponseWriter& w);
  void HandleDesktopSettings(Request& r, ResponseWriter& w);
  void HandleDesktopSettingsSet(Request& r, ResponseWriter& w);
  void HandleNoDesktop(Request& r, ResponseWriter& w);

 private:
  void SetPaused(Request& r, ResponseWriter& w, bool paused);

  StateProvider& provider_;
  Desktop* const desktop_;
};

// The menu bar's line per engine folder: label (the ID when none) and state; [] without engine.
nlohmann::ordered_json FolderLines(StateProvider& provider, const base::Context& ctx, bool paused);

}  // namespace tavrin::ui
