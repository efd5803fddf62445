// Keeps this computer known to the account server: heartbeat, remote commands, token refresh.
#include <nlohmann/json.hpp>

#include "agent/agent.h"
#include "api/client.h"
#include "api/tokens.h"
#include "base/ticker.h"
#include "logging/log.h"

namespace tavrin::agent {

void Agent::heartbeatLoop(const base::ContextPtr& ctx) {
  base::Ticker ticker(options_.heartbeat);
  while (ticker.Wait(*ctx)) {
    Snapshot s = snapshot();
    if (s.serverDeviceID.empty() || s.authToken.empty()) continue;
    if (auto st = server_->Heartbeat(ctx, s.serverDeviceID); !st.ok()) {
      TLOG("[agent] heartbeat failed: {}", st.error().message());
    }
  }
}

void Agent::commandPollLoop(const base::ContextPtr& ctx) {
  base::Ticker ticker(options_.command_poll);
  while (ticker.Wait(*ctx)) {
    Snapshot s = snapshot();
    if (s.authToken.empty() || s.deviceID.empty()) continue;
    nlohmann::json body;
    if (!server_->GetJSONWithHeader(ctx, "/devices/commands", "X-Agent-Device-Id", s.deviceID, &body).ok()) continue;
    auto it = body.is_object() ? body.find("commands") : body.end();
    if (it == body.end() || !it->is_array()) continue;
    for (const auto& cmd : *it) {
      if (!cmd.is_string() || cmd.get<std::string>() != "upgrade") continue;
      TLOG("[agent] remote upgrade command received");
      if (upd_ != nullptr) upd_->TriggerNow(ctx);
    }
  }
}

void Agent::tokenRefreshLoop(const base::ContextPtr& ctx) {
  refreshToken(ctx);
  base::Ticker ticker(options_.token_refresh);
  while (ticker.Wait(*ctx)) refreshToken(ctx);
}

void Agent::refreshToken(const base::ContextPtr& ctx) {
  auto saved = api::LoadTokens(cfg_.DataDir);
  if (!saved.ok() || saved->Refresh.empty()) return;
  std::uint64_t gen;
  {
    std::lock_guard lock(mu_);
    gen = sessionGen_;
  }
  auto fresh = server_->RefreshToken(ctx, saved->Refresh);

  std::lock_guard session(sessionMu_);
  {
    // A sign-in or sign-out while the request was out stands over whatever it brought back.
    std::lock_guard lock(mu_);
    if (sessionGen_ != gen) return;
  }
  if (fresh.ok()) {
    setSessionToken(fresh->Access);
    (void)api::SaveTokens(cfg_.DataDir, fresh->Access, fresh->Refresh);
    TLOG("[agent] session token refreshed");
    return;
  }
  TLOG("[agent] session expired — please log in again at http://localhost:18080");
  setSessionToken("");
  (void)api::SaveTokens(cfg_.DataDir, "", "");
}

}  // namespace tavrin::agent
