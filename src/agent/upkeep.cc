// Keeps this computer known to the account server: heartbeat, remote commands, token refresh.
#include <algorithm>

#include "agent/agent.h"
#include "api/client.h"
#include "api/tokens.h"
#include "base/ticker.h"
#include "logging/log.h"

namespace tavrin::agent {

void Agent::HeartbeatLoop(const base::ContextPtr& ctx) {
  base::Ticker ticker(options_.heartbeat);
  while (ticker.Wait(*ctx)) {
    Snapshot s = TakeSnapshot();
    if (s.server_device_id.empty() || s.auth_token.empty()) continue;
    if (auto st = server_->Heartbeat(ctx, s.server_device_id); !st.ok()) {
      if (!ctx->Done()) TLOG("[agent] heartbeat failed: {}", st.error().message());
    }
  }
}

void Agent::CommandPollLoop(const base::ContextPtr& ctx) {
  auto next = base::Clock::now() + options_.command_poll;
  while (WaitTick(ctx, Loop::kCommands, options_.command_poll, next)) PollCommands(ctx);
}

void Agent::PollCommands(const base::ContextPtr& ctx) {
  Snapshot s = TakeSnapshot();
  if (s.auth_token.empty() || s.device_id.empty()) return;
  auto commands = server_->PendingCommands(ctx, s.device_id);
  if (!commands.ok()) return;
  for (const auto& command : *commands) {
    if (command != "upgrade") continue;
    TLOG("[agent] remote upgrade command received");
    if (upd_ != nullptr) upd_->TriggerNow(ctx);
  }
}

void Agent::TokenRefreshLoop(const base::ContextPtr& ctx) {
  RefreshOutcome last = RefreshToken(ctx);
  base::Ticker ticker(options_.token_refresh);
  base::Duration retry = options_.refresh_retry;
  while (!ctx->Done()) {
    if (last == RefreshOutcome::kFailed) {
      // Offline: try again sooner than the next tick, backing off while the outage lasts.
      if (!ctx->Sleep(std::min(retry, options_.token_refresh))) return;
      retry = std::min(retry * 2, options_.token_refresh);
      last = RefreshToken(ctx);
      // Back in touch: the regular schedule starts again from here, without a tick left over
      // from the outage.
      if (last != RefreshOutcome::kFailed) ticker = base::Ticker(options_.token_refresh);
      continue;
    }
    retry = options_.refresh_retry;
    if (!ticker.Wait(*ctx)) return;
    last = RefreshToken(ctx);
  }
}

RefreshOutcome Agent::RefreshToken(const base::ContextPtr& ctx) {
  std::string refresh;
  std::uint64_t gen;
  bool restoring;
  {
    base::MutexLock lock(mu_);
    refresh = refresh_;
    gen = session_gen_;
    restoring = restore_pending_;
  }
  if (refresh.empty()) return RefreshOutcome::kNothing;
  auto fresh = server_->RefreshToken(ctx, refresh);
  // Shutdown is not a failure: the session stays as it is, in memory and on disk.
  if (!fresh.ok() && ctx->Done()) return RefreshOutcome::kCanceled;

  base::MutexLock session(session_mu_);
  {
    // A sign-in or sign-out while the request was out stands over whatever it brought back.
    base::MutexLock lock(mu_);
    if (session_gen_ != gen) return RefreshOutcome::kSuperseded;
  }
  if (fresh.ok() && fresh->access.empty()) fresh = base::Error("refresh answer without an access token");
  if (fresh.ok()) {
    // Memory first: the server has rotated the refresh token, and a failed write must not lose it.
    SetSessionToken(fresh->access, fresh->refresh);
    if (auto st = api::SaveTokens(cfg_.data_dir, fresh->access, fresh->refresh); !st.ok()) {
      TLOG("[agent] save session: {} — kept in memory", st.error().message());
    }
    TLOG("[agent] session token refreshed");
    if (restoring) TLOG("[agent] session restored");
    return RefreshOutcome::kRefreshed;
  }
  if (!RefreshRejected(fresh.error())) {
    TLOG("[agent] session refresh failed: {} — will retry", fresh.error().message());
    return RefreshOutcome::kFailed;
  }
  TLOG("[agent] session expired — please log in again at http://localhost:18080");
  SetSessionToken("");
  (void)api::SaveTokens(cfg_.data_dir, "", "");
  return RefreshOutcome::kRejected;
}

}  // namespace tavrin::agent
