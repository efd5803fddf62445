#pragma once

// Network drives: the account's network shares, listed with whether they are mounted here, added
// (then mounted at once), changed and removed, and a test mount that never involves the server.

#include "ui/background.h"
#include "ui/http.h"
#include "ui/provider.h"

namespace tavrin::ui {

class NasArea {
 public:
  // The mounts run in background tasks, when the provider is also a NASMounter.
  NasArea(StateProvider& provider, Background& background);

  void HandleNas(Request& r, ResponseWriter& w);
  void HandleNasAdd(Request& r, ResponseWriter& w);
  void HandleNasChange(Request& r, ResponseWriter& w);
  void HandleNasRemove(Request& r, ResponseWriter& w);
  void HandleNasTest(Request& r, ResponseWriter& w);

 private:
  StateProvider& provider_;
  NASMounter* const mounter_;  // null when the provider mounts nothing
  Background& background_;
};

}  // namespace tavrin::ui
