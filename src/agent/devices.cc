// Adds every other computer of the account to the engine. Only adds: renaming or removing is left
// to the user.
#include "agent/agent.h"
#include "api/client.h"
#include "base/ticker.h"
#include "logging/log.h"
#include "syncthing/client.h"

namespace tavrin::agent {

void Agent::autoSyncDevicesLoop(const base::ContextPtr& ctx) {
  base::Ticker ticker(options_.device_loop);
  syncDevicesToSyncthing(ctx);
  while (ticker.Wait(*ctx)) syncDevicesToSyncthing(ctx);
}

void Agent::syncDevicesToSyncthing(const base::ContextPtr& ctx) {
  Snapshot s = snapshot();
  if (s.authToken.empty() || s.deviceID.empty() || !st_) return;
  auto devices = server_->ListDevices(ctx);
  if (!devices.ok()) {
    if (!ctx->Done()) TLOG("[agent] auto-sync devices: {}", devices.error().message());
    return;
  }
  for (const auto& d : *devices) {
    if (d.SyncthingDeviceID.empty() || d.SyncthingDeviceID == s.deviceID) continue;
    if (auto st = st_->AddDevice(*ctx, d.SyncthingDeviceID, d.Name); !st.ok()) {
      if (!ctx->Done()) TLOG("[agent] auto-sync add device {}: {}", d.Name, st.error().message());
    }
  }
}

}  // namespace tavrin::agent
