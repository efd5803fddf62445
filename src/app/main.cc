// The process entry: builds every component in a fixed order, runs until the application context
// is cancelled, then lets every task end before the process exits.
#include <cstdlib>

#include "app/signals.h"
#include "base/build_info.h"
#include "base/context.h"
#include "base/task_group.h"
#include "config/config.h"
#include "logging/log.h"

namespace tavrin::app {
namespace {

int Run() {
  BlockShutdownSignals();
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

  // Without the engine there is no file sync; the rest of the agent still serves the user.
  TLOG("[main] running without syncthing — file sync disabled");

  appCtx->Wait();
  TLOG("[main] stopped");
  appCtx->Cancel();
  tasks.Wait();
  logFile.reset();
  return 0;
}

}  // namespace
}  // namespace tavrin::app

int main() { return tavrin::app::Run(); }
