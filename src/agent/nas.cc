// The account's network shares, mounted on a schedule and on demand.
#include <nlohmann/json.hpp>

#include "agent/agent.h"
#include "api/client.h"
#include "base/fs.h"
#include "base/json.h"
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
  nlohmann::json body;
  if (auto st = server_->Get(ctx, "/nas", &body); !st.ok()) {
    if (!ctx->Done()) TLOG("[nas] fetch connections: {}", st.error().message());
    return;
  }
  auto list = body.is_object() ? body.find("nas") : body.end();
  if (list == body.end() || !list->is_array() || list->empty()) return;

  std::vector<nas::Connection> connections;
  for (const auto& entry : *list) {
    if (!entry.is_object()) continue;
    nas::Connection c{base::StringOr(entry, "id"),           base::StringOr(entry, "name"),
                      base::StringOr(entry, "host"),         base::StringOr(entry, "share"),
                      base::StringOr(entry, "smb_username"), "",
                      base::StringOr(entry, "mount_point")};
    // Checked before the password is asked for: a refused share needs none.
    auto mount_point = nas::ResolveMountPoint(c);
    if (!AllowServerPath("[nas]", c.name, mount_point.ok() ? *mount_point : c.mount_point,
                         base::ServerPathUse::kMountPoint)) {
      continue;
    }
    // The list's own "smb_password" is never used: the password has a request of its own.
    nlohmann::json secret;
    if (auto st = server_->Get(ctx, "/nas/" + c.id, &secret); !st.ok()) {
      if (!ctx->Done()) TLOG("[nas] get credentials for {}: {}", base::Quote(c.name), st.error().message());
    } else if (secret.is_object()) {
      c.smb_password = base::StringOr(secret, "smb_password");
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
