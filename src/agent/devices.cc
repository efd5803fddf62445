// Adds every other computer of the account to the engine. Only adds: renaming or removing is left
// to the user.
#include "agent/agent.h"
#include "api/client.h"
#include "logging/log.h"
#include "syncthing/client.h"
#include "syncthing/config_repair.h"

namespace tavrin::agent {

void Agent::AutoSyncDevicesLoop(const base::ContextPtr& ctx) {
  auto next = base::Clock::now() + options_.device_loop;
  SyncDevicesToSyncthing(ctx);
  while (WaitTick(ctx, Loop::kDevices, options_.device_loop, next)) SyncDevicesToSyncthing(ctx);
}

void Agent::SyncDevicesToSyncthing(const base::ContextPtr& ctx) {
  Snapshot s = TakeSnapshot();
  if (s.auth_token.empty() || s.device_id.empty() || !engine_) return;
  auto devices = server_->ListDevices(ctx);
  if (!devices.ok()) {
    if (!ctx->Done()) TLOG("[agent] auto-sync devices: {}", devices.error().message());
    return;
  }
  for (const auto& d : *devices) {
    if (d.syncthing_device_id.empty() || d.syncthing_device_id == s.device_id) continue;
    if (auto st = engine_->AddDevice(*ctx, d.syncthing_device_id, d.name); !st.ok()) {
      if (!ctx->Done()) TLOG("[agent] auto-sync add device {}: {}", d.name, st.error().message());
    }
  }
  if (!devices->empty()) syncthing::KeepConfigCopy(cfg_.syncthing_data_dir);
}

}  // namespace tavrin::agent
