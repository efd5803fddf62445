// The account's network shares, mounted on a schedule and on demand.

#include "agent/agent.h"
#include "api/client.h"
#include "base/fs.h"
#include "base/strings.h"
#include "base/ticker.h"
#include "logging/log.h"

namespace tavrin::agent {

void Agent::NasLoop(const base::ContextPtr& ctx) {
  // Cancellable, unlike a plain wait: a shutdown right after start need not sit it out.
  if (!ctx->Sleep(options_.nas_first_pass)) return;
  MountNAS(ctx);
  base::Ticker ticker(options_.nas_period);
  while (ticker.Wait(*ctx)) MountNAS(ctx);
}

void Agent::MountNAS(const base::ContextPtr& ctx) {
  if (TakeSnapshot().auth_token.empty()) return;
  auto shares = server_->ListNas(ctx);
  if (!shares.ok()) {
    if (!ctx->Done()) TLOG("[nas] fetch connections: {}", shares.error().message());
    return;
  }
  if (shares->empty()) return;

  std::vector<nas::Connection> connections;
  for (const auto& share : *shares) {
    nas::Connection c{share.id, share.name, share.host, share.share, share.smb_username, "", share.mount_point};
    // Checked before the password is asked for: a refused share needs none. The mount checks
    // again, with the file system.
    auto checked = nas::CheckedMountPoint(c);
    auto resolved = nas::ResolveMountPoint(c);
    if (!AllowServerPath("[nas]", c.name, resolved.ok() ? *resolved : c.mount_point,
                         checked.ok() ? base::Ok() : base::Status(checked.error()))) {
      continue;
    }
    // The list's own "smb_password" is never used: the password has a request of its own.
    if (auto password = server_->NasPassword(ctx, c.id); !password.ok()) {
      if (!ctx->Done()) TLOG("[nas] get credentials for {}: {}", base::Quote(c.name), password.error().message());
    } else {
      c.smb_password = *password;
    }
    connections.push_back(std::move(c));
  }
  nas_mgr_.MountAll(*ctx, connections);
}

void Agent::UnmountNAS(const base::ContextPtr& ctx, const std::string& id) {
  if (auto st = nas_mgr_.Unmount(*ctx, id); !st.ok()) TLOG("[nas] {}", st.error().message());
}

ui::NASMountState Agent::MountState(const std::string& id) {
  auto state = nas_mgr_.MountState(id);
  return {state.mounted_at, state.error};
}

}  // namespace tavrin::agent
