#pragma once

// Status and settings: the Overview's figures, the hints the page polls, the account server's
// address, the update state and trigger, the menu bar's status and the latest release.

#include <string>

#include "base/context.h"
#include "ui/attached.h"
#include "ui/http.h"
#include "ui/provider.h"
#include "ui/server_url.h"

namespace tavrin::ui {

class StatusArea {
 public:
  // updater and tray may be null. The update check runs in app_ctx, not in the request's.
  StatusArea(StateProvider& provider, AccountAddress& address, const HttpClients& clients, Updater* updater,
             TrayStatusSource* tray, std::string downloads_url, base::ContextPtr app_ctx);

  void HandleStatus(Request& r, ResponseWriter& w);
  // What the page polls to reload a view the account's changes concern.
  void HandleHints(Request& r, ResponseWriter& w);
  void HandleSettings(Request& r, ResponseWriter& w);
  void HandleServerCheck(Request& r, ResponseWriter& w);
  void HandleUpdateState(Request& r, ResponseWriter& w);
  void HandleUpdateCheck(Request& r, ResponseWriter& w);
  void HandleTrayStatus(Request& r, ResponseWriter& w);
  void HandleLatestVersion(Request& r, ResponseWriter& w);

 private:
  StateProvider& provider_;
  AccountAddress& address_;
  const HttpClients& clients_;
  Updater* const upd_;
  TrayStatusSource* const tray_;
  const std::string downloads_url_;
  const base::ContextPtr app_ctx_;
};

}  // namespace tavrin::ui
