// The process entry: builds every component in a fixed order, runs until the application context
// is cancelled, then lets every task end before the process exits or, after an update, becomes the
// new executable.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "agent/agent.h"
#include "app/signals.h"
#include "base/build_info.h"
#include "base/context.h"
#include "base/fd.h"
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
  DesktopLink(tray::LoginSwitch* login, tray::Manager& m, config::DesktopSettings& s) : login_(login), m_(m), s_(s) {}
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
  int fd = base::Socket(AF_INET, SOCK_STREAM, 0);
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

// One run of the application, split into its steps. The members go in reverse order of declaration,
// which the notes on them rely on.
class App {
 public:
  // env: the environment the process was started with, which a restart passes on. After a restart
  // that failed, the next automatic update check waits a whole interval.
  App(std::vector<std::string> env, bool after_failed_restart)
      : start_env_(std::move(env)), after_failed_restart_(after_failed_restart) {}

  // Whether the restart into a new executable failed: the process then runs the application again.
  bool CarryOn() const { return carry_on_; }

  int Run(int argc, char** argv) {
    StartLogging();
    if (!LoadConfig()) return 1;
    StartAppContext();
    BuildTray();
    NotifyIfUpdated();
    BuildDesktopSwitches();
    BuildAgent();
    // Without an agent the dashboard answers from its stub provider.
    dashboard_ = ui::NewServer(kDashboardPort, agent_.get());
    BuildUpdater(argc, argv);
    ConnectDashboard();
    if (!StartDashboard()) return 1;
    StartUpdaterAndLoginItemTasks();
    logging::InstallFanOut(std::make_shared<logging::UiLogWriter>(dashboard_.get()));
    if (agent_) {
      StartWatcher();
      StartAgentTask();
      StartNotificationTasks();
    } else {
      // Without the engine there is no file sync; the rest of the agent still serves the user.
      TLOG("[main] running without syncthing — file sync disabled");
    }
    tasks_.Go([this] { tray::RunBrowserTask(app_ctx_, *tray_manager_); });
    RunUntilStopped();
    ShutDown();
    return 0;
  }

 private:
  void StartLogging() {
    log_file_ = logging::SetupLogging();
    TLOG("[main] Tavrin v{} ({}) starting on {}/{}", base::kVersion, base::kBuildDate, base::kOS, base::kArch);
  }

  bool LoadConfig() {
    auto cfg = config::Load();
    if (!cfg.ok()) {
      TLOG("[main] config: {}", cfg.error().message());
      return false;
    }
    cfg_ = std::move(*cfg);
    TLOG("[main] server: {}", cfg_.server_url);
    TLOG("[main] dataDir: {}", cfg_.data_dir);
    return true;
  }

  // Cancelled by the first shutdown signal.
  void StartAppContext() {
    app_ctx_ = base::WithCancel(base::Context::Background());
    StartSignalTask(tasks_, app_ctx_, &signalled_);
  }

  // The menu-bar manager, the Settings switches it shows and the notifications it sends.
  void BuildTray() {
    tray::Callbacks callbacks;
    callbacks.on_pause = [] { TLOG("[tray] paused"); };
    callbacks.on_resume = [] { TLOG("[tray] resumed"); };
    // The helper's end, Quit included, stops the whole application.
    callbacks.on_quit = [app_ctx = app_ctx_] { app_ctx->Cancel(); };
    tray_manager_ = std::make_unique<tray::Manager>(std::move(callbacks), kDashboardPort);
    tray_link_ = std::make_unique<TrayLink>(*tray_manager_);
    desktop_ = std::make_unique<config::DesktopSettings>(cfg_.data_dir);
    tray_manager_->SetNotificationsEnabled(desktop_->Get().notifications);
    notifier_ = std::make_unique<tray::Notifier>(*tray_manager_);
  }

  // Told by the version that was installed, once it runs: an update that failed to apply says nothing.
  void NotifyIfUpdated() {
    if (tray::VersionChanged(*desktop_, base::kVersion)) {
      notifier_->Send(tray::kNoticeUpdate, fmt::format("Tavrin was updated to v{}", base::kVersion));
    }
  }

  void BuildDesktopSwitches() {
    if (auto place = tray::LoginItemPlace::FromEnvironment(); place.ok()) {
      login_switch_ = std::make_unique<tray::LoginSwitch>(*desktop_, tray::LoginItem(*place));
    }
    desktop_link_ = std::make_unique<DesktopLink>(login_switch_.get(), *tray_manager_, *desktop_);
  }

  void BuildAgent() {
    if (auto built = agent::Agent::New(cfg_); built.ok()) {
      agent_ = std::move(*built);
    } else {
      TLOG("[main] agent init warning (syncthing may be missing): {}", built.error().message());
    }
    if (agent_) {
      agent_->SetDesktopSettings(desktop_.get());
      agent_->SetNotify([this](const std::string& kind, const std::string& text) { notifier_->Send(kind, text); });
      agent_->RestoreSession();
    }
  }

  void BuildUpdater(int argc, char** argv) {
    updater::Options opts;
    opts.manifest_url = cfg_.downloads_url + "/releases/version.json";
    opts.current = base::kVersion;
    opts.release_public_key = base::kReleasePublicKey;
    opts.args.assign(argv + std::min(argc, 1), argv + argc);
    opts.env = start_env_;
    // Not at once into the same failure.
    if (after_failed_restart_) opts.first_check = opts.check_interval;
    upd_ = std::make_unique<updater::Updater>(opts);
    // Straight into the dashboard's buffer: the state's texts are for the page, not the log file.
    upd_->on_state_change = [srv = dashboard_.get()](const updater::State& s) {
      if (!s.message.empty()) srv->AppendLog("[updater] " + s.message);
      if (!s.error.empty()) srv->AppendLog("[updater] ERROR: " + s.error);
    };
    // The restart itself comes at the end of ShutDown.
    upd_->on_restart = [app_ctx = app_ctx_] {
      TLOG("[updater] shutting down app before restart...");
      app_ctx->Cancel();
    };
    upd_link_ = std::make_unique<UpdaterLink>(*upd_);
  }

  void ConnectDashboard() {
    dashboard_->SetUpdater(upd_link_.get());
    dashboard_->SetTray(tray_link_.get());
    dashboard_->SetDesktop(desktop_link_.get());
    if (agent_) agent_->SetUpgradeTrigger(upd_link_.get());
  }

  // On failure the tasks already started are ended.
  bool StartDashboard() {
    if (base::Status st = dashboard_->Start(app_ctx_); !st.ok()) {
      TLOG("[main] UI server failed to start: {}", st.error().message());
      app_ctx_->Cancel();
      tasks_.Wait();
      return false;
    }
    TLOG("[main] dashboard: http://localhost:{}", kDashboardPort);
    return true;
  }

  void StartUpdaterAndLoginItemTasks() {
    tasks_.Go([this] { upd_->Run(app_ctx_); });
    // The item follows the executable, so one moved or replaced by an update still starts at login.
    if (login_switch_) tasks_.Go([this] { login_switch_->Refresh(); });
  }

  void StartWatcher() {
    auto built = watcher::Watcher::New([](const std::vector<watcher::ChangeEvent>& events) {
      for (const auto& e : events) TLOG("[watcher] {} {}", e.operation, e.path);
    });
    if (!built.ok()) return;
    watch_ = std::move(*built);
    std::string home = base::HomeDir().value_or(".");
    if (base::Status st = watch_->Watch(base::JoinPath(home, "syncthing")); !st.ok()) {
      TLOG("[main] watcher: {}", st.error().message());
    }
    tasks_.Go([this] { watch_->Run(app_ctx_); });
  }

  // Joined with the other tasks at shutdown, so the process never exits before the engine is stopped.
  void StartAgentTask() {
    tasks_.Go([this, engine_port = cfg_.syncthing_port] {
      // An engine left by a crash of ours would hold the port for good; the wait is for one that
      // is still stopping.
      agent_->EndLeftoverEngine(app_ctx_);
      WaitForEnginePort(app_ctx_, engine_port);
      if (base::Status st = agent_->Run(app_ctx_); !st.ok()) TLOG("[agent] {}", st.error().message());
    });
  }

  // The menu-bar item's sync progress, and the notices of folders that fail.
  void StartNotificationTasks() {
    monitor_ = std::make_unique<tray::ProgressMonitor>(
        *tray_manager_, [this](const base::Context& ctx) -> base::Result<std::map<std::string, double>> {
          syncthing::Client* st = agent_->SyncthingClient();
          if (st == nullptr) return base::Error("no engine client");
          return st->AllFolderStatuses(ctx);
        });
    tasks_.Go([this] { monitor_->Run(app_ctx_); });
    folder_watch_ = std::make_unique<tray::FolderWatch>(*notifier_);
    tasks_.Go([this] {
      base::Ticker ticker(std::chrono::seconds(15));
      while (ticker.Wait(*app_ctx_)) {
        if (auto reports = FolderReports(*app_ctx_, *agent_->SyncthingClient()); reports.ok()) {
          folder_watch_->Pass(*reports);
        }
      }
    });
  }

  // The menu-bar helper holds the main task until it ends or the application stops.
  void RunUntilStopped() {
    tray_manager_->Run(app_ctx_);
    app_ctx_->Wait();
    TLOG("[main] stopped");
  }

  void ShutDown() {
    app_ctx_->Cancel();
    tasks_.Wait();
    dashboard_->Wait();
    // Every task has ended: the engine is stopped, the dashboard's port is free and the menu-bar
    // helper is gone, so the new executable can take this process over. A shutdown signal asked
    // for the end, which a restart would undo: the new executable then waits for the next start.
    if (upd_->RestartPending()) {
      if (signalled_) {
        TLOG("[updater] restart skipped: stopping on a signal");
      } else if (!upd_->Restart().ok()) {
        carry_on_ = true;
      }
    }
    upd_.reset();
    log_file_.reset();
  }

  // The agent keeps a reference to the settings: they go after it.
  config::Config cfg_;
  // The dashboard holds the agent as its provider, so the agent is declared before it and goes after.
  std::unique_ptr<agent::Agent> agent_;
  // Declared before the log file: its log fan-out points at it, so it goes after the file.
  std::unique_ptr<ui::Server> dashboard_;
  std::unique_ptr<updater::Updater> upd_;
  std::unique_ptr<UpdaterLink> upd_link_;
  std::unique_ptr<tray::Manager> tray_manager_;
  std::unique_ptr<TrayLink> tray_link_;
  std::unique_ptr<watcher::Watcher> watch_;
  std::unique_ptr<tray::ProgressMonitor> monitor_;
  std::unique_ptr<config::DesktopSettings> desktop_;
  std::unique_ptr<tray::LoginSwitch> login_switch_;
  std::unique_ptr<tray::Notifier> notifier_;
  std::unique_ptr<tray::FolderWatch> folder_watch_;
  std::unique_ptr<DesktopLink> desktop_link_;
  std::unique_ptr<logging::LogFile> log_file_;
  base::ContextPtr app_ctx_;
  base::TaskGroup tasks_;
  const std::vector<std::string> start_env_;
  const bool after_failed_restart_;
  std::atomic<bool> signalled_{false};
  bool carry_on_ = false;
};

int Run(int argc, char** argv, char** envp) {
  // What the updater runs a new executable with before it takes over: it answers and ends, with
  // nothing else done (no log rotated, no port taken).
  if (argc == 2 && std::string_view(argv[1]) == "--version") {
    std::printf("%s\n", base::kVersion);
    return 0;
  }
  // Before any thread exists, so that every thread inherits the blocked mask.
  BlockShutdownSignals();
  // As launchd (or the shell) gave it, before the env files add to it.
  std::vector<std::string> env;
  for (char** e = envp; *e != nullptr; ++e) env.emplace_back(*e);
  for (bool failed_restart = false;; failed_restart = true) {
    App app(env, failed_restart);
    int status = app.Run(argc, argv);
    if (!app.CarryOn()) return status;
  }
}

}  // namespace
}  // namespace tavrin::app

int main(int argc, char** argv, char** envp) { return tavrin::app::Run(argc, argv, envp); }
