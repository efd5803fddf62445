#pragma once
// Lets the tests and the benchmark run the agent's private steps one at a time; production code
// never includes it.
#include <string>
#include <vector>

#include "agent/agent.h"

namespace tavrin::agent {

// The steps that Run's tasks and the engine's ready callback take, for driving against fakes
// without starting the engine.
class AgentTestPeer {
 public:
  explicit AgentTestPeer(Agent& agent) : agent_(agent) {}

  base::Status OnSyncthingReady(const base::ContextPtr& ctx) { return agent_.OnSyncthingReady(ctx); }
  void SetUpEngine(const base::ContextPtr& ctx) { agent_.SetUpEngine(ctx); }
  base::Status RegisterWithServer(const base::ContextPtr& ctx, const std::string& device_id) {
    return agent_.RegisterWithServer(ctx, device_id);
  }
  void HeartbeatLoop(const base::ContextPtr& ctx) { agent_.HeartbeatLoop(ctx); }
  void NasLoop(const base::ContextPtr& ctx) { agent_.NasLoop(ctx); }
  void CommandPollLoop(const base::ContextPtr& ctx) { agent_.CommandPollLoop(ctx); }
  void TokenRefreshLoop(const base::ContextPtr& ctx) { agent_.TokenRefreshLoop(ctx); }
  RefreshOutcome RefreshToken(const base::ContextPtr& ctx) { return agent_.RefreshToken(ctx); }
  void SyncFolders(const base::ContextPtr& ctx) { agent_.SyncFolders(ctx); }
  void SyncDevicesToSyncthing(const base::ContextPtr& ctx) { agent_.SyncDevicesToSyncthing(ctx); }
  std::string ServerDeviceId() { return agent_.ServerDeviceId(); }
  void PairingLoop(const base::ContextPtr& ctx) { agent_.PairingLoop(ctx); }
  void NotifyNewInvites(const base::ContextPtr& ctx) { agent_.NotifyNewInvites(ctx); }
  void OnSyncHint(const std::vector<std::string>& topics) { agent_.OnSyncHint(topics); }

 private:
  Agent& agent_;
};

}  // namespace tavrin::agent
