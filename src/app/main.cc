// The process entry: builds every component in a fixed order, runs until the application context
// is cancelled, then lets every task end before the process exits.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "agent/agent.h"
#include "app/signals.h"
#include "base/build_info.h"
#include "base/context.h"
#include "base/fs.h"
#include "base/task_group.h"
#include "base/ticker.h"
#include "config/config.h"
#include "config/desktop.h"
#include "logging/log.h"
#include "syncthing/client.h"
#include "tray/login_item.h"
#include "tray/manager.h"
#include "tray/notifier.h"
#include "ui/server.h"
#include "updater/updater.h"
#include "watcher/watcher.h"

namespace tavrin::app {
namespace {

constexpr int kDashboardPort = tray::kDashboardPort;

// The updater as the dashboard and the agent's "upgrade" command see it.
class UpdaterLink : public ui::Updater, public agent::UpgradeTrigger {
 public:
  explicit UpdaterLink(updater::Updater& upd) : upd_(upd) {}
  ui::UpdateState State() override {
    updater::State s = upd_.State();
    return ui::UpdateState{s.status, s.current_version, s.latest_version, s.download_pct, s.message, s.error};
  }
  void TriggerNow(const base::ContextPtr& ctx) override { upd_.TriggerNow(ctx); }

 private:
  updater::Updater& upd_;
};

// The menu-bar manager as the dashboard's tray-status endpoint sees it.
class TrayLink : public ui::TrayStatusSource {
 public:
  explicit TrayLink(tray::Manager& m) : m_(m) {}
  ui::TrayStatusResult TrayStatus() override {
    tray::TrayState s = m_.TrayStatus();
    return ui::TrayStatusResult{std::move(s.status), std::move(s.notify)};
  }

 private:
  tray::Manager& m_;
};

// The Settings switches as the dashboard sees them.
class DesktopLink : public ui::Desktop {
 public:
  DesktopLink(tray::LoginSwitch* login, tray::Manager& m, config::DesktopSettings& s)
      : login_(login), m_(m), s_(s) {}
  ui::DesktopSwitches Switches() override { return {login_ != nullptr && login_->On(), m_.NotificationsEnabled()}; }
  base::Status SetStartAtLogin(bool on) override {
    if (login_ == nullptr) return base::Error("no home directory for a login item");
    return login_->Set(on);
  }
  void SetNotifications(bool on) override {
    m_.SetNotificationsEnabled(on);
    if (base::Status st = s_.Update([on](config::DesktopPrefs& p) { p.notifications = on; }); !st.ok()) {
      TLOG("[tray] save notifications switch: {}", st.error().message());
    }
  }
  void SignedIn() override {
    if (login_ != nullptr) login_->SignedIn();
  }

 private:
  tray::LoginSwitch* login_;
  tray::Manager& m_;
  config::DesktopSettings& s_;
};

// The engine's folders as the notifications see them; a folder whose state cannot be read counts
// as without error.
base::Result<std::vector<tray::FolderReport>> FolderReports(const base::Context& ctx, syncthing::Client& st) {
  auto cfg = st.GetConfig(ctx);
  if (!cfg.ok()) return cfg.error();
  std::vector<tray::FolderReport> out;
  for (const auto& f : cfg->folders) {
    syncthing::FolderCompletion done = st.FolderStatus(ctx, f.id);
    if (!done.err.ok()) continue;
    out.push_back({f.id, f.label, done.percent, st.FolderError(ctx, f.id).value_or("")});
  }
  return out;
}

bool PortInUse(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool in_use = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 && errno == EADDRINUSE;
  ::close(fd);
  return in_use;
}

// After a self-update the previous process may still be stopping its engine; a second engine on the
// same port and data would fail at once.
void WaitForEnginePort(const base::ContextPtr& ctx, int port) {
  if (!PortInUse(port)) return;
  TLOG("[main] engine port {} still in use, waiting for it", port);
  auto until = base::Clock::now() + std::chrono::seconds(10);
  while (PortInUse(port) && base::Clock::now() < until) {
    if (!ctx->Sleep(std::chrono::milliseconds(100))) return;
  }
}

int Run(int argc, char** argv) {
  BlockShutdownSignals();
  // The dashboard holds the agent as its provider, so the agent is declared first and goes last.
  std::unique_ptr<agent::Agent> agent;
  // Declared before the log file: its log fan-out points at it, so it goes after the file.
  std::unique_ptr<ui::Server> dashboard;
  std::unique_ptr<updater::Updater> upd;
  std::unique_ptr<UpdaterLink> upd_link;
  std::unique_ptr<tray::Manager> tray_manager;
  std::unique_ptr<TrayLink> tray_link;
  std::unique_ptr<watcher::Watcher> watch;
  std::unique_ptr<tray::ProgressMonitor> monitor;
  std::unique_ptr<config::DesktopSettings> desktop;
  std::unique_ptr<tray::LoginSwitch> login_switch;
  std::unique_ptr<tray::Notifier> notifier;
  std::unique_ptr<tray::FolderWatch> folder_watch;
  std::unique_ptr<DesktopLink> desktop_link;
  auto log_file = logging::SetupLogging();
  TLOG("[main] Tavrin v{} ({}) starting on {}/{}", base::kVersion, base::kBuildDate, base::kOS, base::kArch);

  auto cfg = config::Load();
  if (!cfg.ok()) {
    TLOG("[main] config: {}", cfg.error().message());
    return 1;
  }
  TLOG("[main] server: {}", cfg->server_url);
  TLOG("[main] dataDir: {}", cfg->data_dir);

  auto app_ctx = base::WithCancel(base::Context::Background());
  base::TaskGroup tasks;
  StartSignalTask(tasks, app_ctx);

  tray::Callbacks tray_callbacks;
  tray_callbacks.on_pause = [] { TLOG("[tray] paused"); };
  tray_callbacks.on_resume = [] { TLOG("[tray] resumed"); };
  // The helper's end, Quit included, stops the whole application.
  tray_callbacks.on_quit = [app_ctx] { app_ctx->Cancel(); };
  tray_manager = std::make_unique<tray::Manager>(std::move(tray_callbacks), kDashboardPort);
  tray_link = std::make_unique<TrayLink>(*tray_manager);
  desktop = std::make_unique<config::DesktopSettings>(cfg->data_dir);
  tray_manager->SetNotificationsEnabled(desktop->Get().notifications);
  notifier = std::make_unique<tray::Notifier>(*tray_manager);
  // Told by the version that was installed, once it runs: an update that failed to apply says nothing.
  if (tray::VersionChanged(*desktop, base::kVersion)) {
    notifier->Send(tray::kNoticeUpdate, fmt::format("Tavrin was updated to v{}", base::kVersion));
  }
  if (auto place = tray::LoginItemPlace::FromEnvironment(); place.ok()) {
    login_switch = std::make_unique<tray::LoginSwitch>(*desktop, tray::LoginItem(*place));
  }
  desktop_link = std::make_unique<DesktopLink>(login_switch.get(), *tray_manager, *desktop);

  if (auto built = agent::Agent::New(*cfg); built.ok()) {
    agent = std::move(*built);
  } else {
    TLOG("[main] agent init warning (syncthing may be missing): {}", built.error().message());
  }
  if (agent) {
    agent->SetDesktopSettings(desktop.get());
    agent->SetNotify([&notifier](const std::string& kind, const std::string& text) { notifier->Send(kind, text); });
    agent->RestoreSession();
  }

  // Without an agent the dashboard answers from its stub provider.
  dashboard = ui::NewServer(kDashboardPort, agent.get());

  updater::Options upd_opts;
  upd_opts.manifest_url = cfg->downloads_url + "/releases/version.json";
  upd_opts.current = base::kVersion;
  upd_opts.release_public_key = base::kReleasePublicKey;
  upd_opts.args.assign(argv + std::min(argc, 1), argv + argc);
  upd = std::make_unique<updater::Updater>(upd_opts);
  // Ends early once the ordinary shutdown below is done, so a restart need not wait it out.
  auto stopped = base::WithCancel(base::Context::Background());
  // Straight into the dashboard's buffer: the state's texts are for the page, not the log file.
  upd->on_state_change = [srv = dashboard.get()](const updater::State& s) {
    if (!s.message.empty()) srv->AppendLog("[updater] " + s.message);
    if (!s.error.empty()) srv->AppendLog("[updater] ERROR: " + s.error);
  };
  upd->on_shutdown = [app_ctx, stopped] {
    TLOG("[updater] shutting down app before restart...");
    app_ctx->Cancel();
    stopped->Sleep(std::chrono::milliseconds(1500));
  };
  upd_link = std::make_unique<UpdaterLink>(*upd);
  dashboard->SetUpdater(upd_link.get());
  dashboard->SetTray(tray_link.get());
  dashboard->SetDesktop(desktop_link.get());
  if (agent) agent->SetUpgradeTrigger(upd_link.get());

  if (base::Status st = dashboard->Start(app_ctx); !st.ok()) {
    TLOG("[main] UI server failed to start: {}", st.error().message());
    app_ctx->Cancel();
    tasks.Wait();
    return 1;
  }
  TLOG("[main] dashboard: http://localhost:{}", kDashboardPort);
  tasks.Go([&upd, app_ctx] { upd->Run(app_ctx); });
  // The item follows the executable, so one moved or replaced by an update still starts at login.
  if (login_switch) tasks.Go([&login_switch] { login_switch->Refresh(); });
  logging::InstallFanOut(std::make_shared<logging::UiLogWriter>(dashboard.get()));

  if (agent) {
    auto built = watcher::Watcher::New([](const std::vector<watcher::ChangeEvent>& events) {
      for (const auto& e : events) TLOG("[watcher] {} {}", e.operation, e.path);
    });
    if (built.ok()) {
      watch = std::move(*built);
      std::string home = base::HomeDir().value_or(".");
      if (base::Status st = watch->Watch(base::JoinPath(home, "syncthing")); !st.ok()) {
        TLOG("[main] watcher: {}", st.error().message());
      }
      tasks.Go([&watch, app_ctx] { watch->Run(app_ctx); });
    }
    // Joined with the other tasks below, so the process never exits before the engine is stopped.
    tasks.Go([&agent, app_ctx, engine_port = cfg->syncthing_port] {
      // An engine left by a crash of ours would hold the port for good; the wait is for one that
      // is still stopping.
      agent->EndLeftoverEngine(app_ctx);
      WaitForEnginePort(app_ctx, engine_port);
      if (base::Status st = agent->Run(app_ctx); !st.ok()) TLOG("[agent] {}", st.error().message());
    });
    monitor = std::make_unique<tray::ProgressMonitor>(
        *tray_manager, [&agent](const base::Context& ctx) -> base::Result<std::map<std::string, double>> {
          syncthing::Client* st = agent->SyncthingClient();
          if (st == nullptr) return base::Error("no engine client");
          return st->AllFolderStatuses(ctx);
        });
    tasks.Go([&monitor, app_ctx] { monitor->Run(app_ctx); });
    folder_watch = std::make_unique<tray::FolderWatch>(*notifier);
    tasks.Go([&folder_watch, &agent, app_ctx] {
      base::Ticker ticker(std::chrono::seconds(15));
      while (ticker.Wait(*app_ctx)) {
        if (auto reports = FolderReports(*app_ctx, *agent->SyncthingClient()); reports.ok()) {
          folder_watch->Pass(*reports);
        }
      }
    });
  } else {
    // Without the engine there is no file sync; the rest of the agent still serves the user.
    TLOG("[main] running without syncthing — file sync disabled");
  }
  tasks.Go([&tray_manager, app_ctx] { tray::RunBrowserTask(app_ctx, *tray_manager); });

  // The menu-bar helper holds the main task until it ends or the application stops.
  tray_manager->Run(app_ctx);
  app_ctx->Wait();
  TLOG("[main] stopped");
  app_ctx->Cancel();
  tasks.Wait();
  dashboard->Wait();
  // A restart under way exits from the updater's task as soon as this is known.
  stopped->Cancel();
  upd.reset();
  log_file.reset();
  return 0;
}

}  // namespace
}  // namespace tavrin::app

int main(int argc, char** argv) { return tavrin::app::Run(argc, argv); }
