// The process entry: builds every component in a fixed order, runs until the application context
// is cancelled, then lets every task end before the process exits.
#include <cstdlib>
#include <memory>

#include "agent/agent.h"
#include "app/signals.h"
#include "base/build_info.h"
#include "base/context.h"
#include "base/task_group.h"
#include "config/config.h"
#include "logging/log.h"
#include "ui/server.h"

namespace tavrin::app {
namespace {

constexpr int kDashboardPort = 18080;

int Run() {
  BlockShutdownSignals();
  // The dashboard holds the agent as its provider, so the agent is declared first and goes last.
  std::unique_ptr<agent::Agent> agent;
  // Declared before the log file: its log fan-out points at it, so it goes after the file.
  std::unique_ptr<ui::Server> dashboard;
  auto logFile = logging::setupLogging();
  TLOG("[main] Tavrin v{} ({}) starting on {}/{}", base::kVersion, base::kBuildDate, base::kOS, base::kArch);

  auto cfg = config::Load();
  if (!cfg.ok()) {
    TLOG("[main] config: {}", cfg.error().message());
    return 1;
  }
  TLOG("[main] server: {}", cfg->ServerURL);
  TLOG("[main] dataDir: {}", cfg->DataDir);

  auto appCtx = base::WithCancel(base::Context::Background());
  base::TaskGroup tasks;
  StartSignalTask(tasks, appCtx);

  if (auto built = agent::Agent::New(*cfg); built.ok()) {
    agent = std::move(*built);
  } else {
    TLOG("[main] agent init warning (syncthing may be missing): {}", built.error().message());
  }
  if (agent) agent->RestoreSession();

  // Without an agent the dashboard answers from its stub provider.
  dashboard = ui::NewServer(kDashboardPort, agent.get());
  if (base::Status st = dashboard->Start(appCtx); !st.ok()) {
    TLOG("[main] UI server failed to start: {}", st.error().message());
    appCtx->Cancel();
    tasks.Wait();
    return 1;
  }
  TLOG("[main] dashboard: http://localhost:{}", kDashboardPort);
  logging::InstallFanOut(std::make_shared<logging::uiLogWriter>(dashboard.get()));

  if (agent) {
    // Joined with the other tasks below, so the process never exits before the engine is stopped.
    tasks.Go([&agent, appCtx] {
      if (base::Status st = agent->Run(appCtx); !st.ok()) TLOG("[agent] {}", st.error().message());
    });
  } else {
    // Without the engine there is no file sync; the rest of the agent still serves the user.
    TLOG("[main] running without syncthing — file sync disabled");
  }

  appCtx->Wait();
  TLOG("[main] stopped");
  appCtx->Cancel();
  tasks.Wait();
  dashboard->Wait();
  logFile.reset();
  return 0;
}

}  // namespace
}  // namespace tavrin::app

int main() { return tavrin::app::Run(); }
