#include "syncthing/process.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <utility>

#include "base/fs.h"
#include "base/strings.h"
#include "base/subprocess.h"
#include "logging/log.h"
#include "syncthing/binary.h"
#include "syncthing/client.h"
#include "syncthing/leftover.h"

namespace tavrin::syncthing {
namespace {

constexpr std::chrono::milliseconds kRestartProbe{10};

// Sends sig to every process of the session sid. The inner engine leads a process group of its own
// inside the monitor's session and keeps that session when the monitor dies, so the session is what
// reaches it.
void signalSessionMembers(pid_t sid, int sig) {
  for (const auto& p : ListProcesses()) {
    if (p.session == sid) ::kill(p.pid, sig);
  }
}

}  // namespace

// One launch of the engine: the monitor leads a session of its own, so the session ID (its pid)
// names every process of this launch, even after the monitor has gone.
struct Process::Child {
  std::shared_ptr<base::Subprocess> proc;
  base::ContextPtr ctx;
  base::Context::CallbackId cancelId = 0;

  ~Child() {
    if (cancelId != 0) ctx->RemoveOnCancel(cancelId);
  }

  static void KillAll(const std::shared_ptr<base::Subprocess>& proc) {
    // The monitor first, through its handle (safe against pid reuse), so it starts nothing new.
    (void)proc->Signal(SIGKILL);
    signalSessionMembers(proc->pid(), SIGKILL);
  }
  void Kill() const { KillAll(proc); }
};

Process::Process(std::string binaryPath, std::string dataDir, int apiPort, std::string apiKey,
                 ProcessOptions options)
    : binaryPath_(std::move(binaryPath)),
      dataDir_(std::move(dataDir)),
      apiPort_(apiPort),
      apiKey_(std::move(apiKey)),
      options_(std::move(options)) {}

Process::~Process() {
  Stop();
  tasks_.Wait();
}

bool Process::IsRunning() const {
  std::lock_guard lock(mu_);
  return apiReady_;
}

void Process::EndLeftover(const base::ContextPtr& ctx) {
  if (options_.record_path.empty()) return;
  EndLeftoverEngine(ctx, options_.record_path, dataDir_, options_.stop_grace);
}

base::Status Process::Start(const base::ContextPtr& ctx) {
  {
    std::lock_guard lock(mu_);
    stopped_ = false;
  }
  if (base::Status s = launch(ctx); !s.ok()) return s;
  tasks_.Go([this, ctx] { supervise(ctx); });
  return base::Ok();
}

base::Status Process::launch(const base::ContextPtr& ctx) {
  if (base::Status s = base::MkdirAll(dataDir_, 0700); !s.ok()) {
    return base::Wrapf(s.error(), "create syncthing data dir");
  }
  std::string logPath = base::JoinPath(dataDir_, "syncthing.log");
  int logFd = ::open(logPath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (logFd < 0) return base::Wrapf(base::ErrnoError("open " + logPath, errno), "open syncthing log");

  base::SubprocessOptions opts;
  opts.program = binaryPath_;
  opts.args = {"serve",
               "--home=" + dataDir_,
               fmt::format("--gui-address=127.0.0.1:{}", apiPort_),
               "--no-browser",
               "--no-restart"};
  // Through the environment, which only this user can read: a command line is every user's to see.
  opts.env = {{"STGUIAPIKEY", apiKey_}};
  opts.output = base::OutputMode::kFd;
  opts.output_fd = logFd;
  // A session of its own. This process binds the engine to ctx itself (below), through a kill
  // that reaches the whole session rather than the monitor's group only.
  opts.detached = true;

  auto child = std::make_shared<Child>();
  std::shared_ptr<Child> previous;  // released outside the lock
  {
    // Started under the lock, so Stop either sees this child or has already forbidden it.
    std::lock_guard lock(mu_);
    if (stopped_) {
      ::close(logFd);
      return base::Error("start syncthing: stopped");
    }
    auto started = base::Subprocess::Start(std::move(opts));
    ::close(logFd);
    if (!started.ok()) return base::Wrapf(started.error(), "start syncthing");
    child->proc = *started;
    previous = std::exchange(cmd_, child);
  }
  child->ctx = ctx;
  child->cancelId = ctx->OnCancel([proc = std::weak_ptr<base::Subprocess>(child->proc)] {
    if (auto p = proc.lock()) Child::KillAll(p);
  });
  TLOG("[syncthing] started PID {}, port {}", child->proc->pid(), apiPort_);
  if (!options_.record_path.empty()) {
    if (base::Status s = RecordEngine(options_.record_path, child->proc->pid()); !s.ok()) {
      TLOG("[syncthing] record engine: {}", s.error().message());
    }
  }

  base::Duration grace = options_.startup_grace.value_or(chooseGrace(dataDir_));
  TLOG("[syncthing] startup grace: {}", base::FormatDuration(grace));

  Client probe(Client::BaseURLForPort(apiPort_), apiKey_, options_.probe_timeout);
  auto deadline = base::Clock::now() + grace;
  bool guiChecked = false;
  while (base::Clock::now() < deadline) {
    if (!ctx->Sleep(options_.poll_interval)) {
      child->Kill();
      return *ctx->Err();
    }
    // A child that is gone will not answer; supervision counts its exit and launches again. One
    // early crash (a lock or port still held) must not end sync for good.
    if (child->proc->Exited()) {
      std::string status = child->proc->Wait().String();
      bool stopped = false;
      {
        std::lock_guard lock(mu_);
        stopped = stopped_;
      }
      // Ended by Stop: nothing to restart, and this launch did not succeed.
      if (stopped) return base::Errorf("syncthing exited during startup: {}", status);
      TLOG("[syncthing] exited during startup: {}", status);
      return base::Ok();
    }
    if (!probe.DeviceID(*ctx).ok()) continue;
    // Before anything relies on the engine: its web interface on loopback is open to every local user.
    if (!guiChecked) {
      guiChecked = true;
      if (auto locked = probe.LockGUI(*ctx); !locked.ok()) {
        TLOG("[syncthing] set GUI password failed: {}", locked.error().message());
      } else if (*locked) {
        TLOG("[syncthing] GUI password set");
        // The engine restarts its API to apply the change, dropping the calls made meanwhile: wait
        // until it has gone (or the gap could have passed between two probes), then for its return.
        auto until = base::Clock::now() + options_.gui_restart_wait;
        while (base::Clock::now() < until && ctx->Sleep(kRestartProbe) && probe.DeviceID(*ctx).ok()) {
        }
        continue;
      }
    }
    TLOG("[syncthing] REST API ready");
    {
      std::lock_guard lock(mu_);
      apiReady_ = true;
    }
    if (OnReady) tasks_.Go(OnReady);
    return base::Ok();
  }
  child->Kill();
  return base::Errorf("syncthing did not become ready within {}", base::FormatDuration(grace));
}

bool Process::waitBeforeRestart(const base::ContextPtr& ctx) {
  auto wait = base::WithCancel(ctx);
  {
    std::lock_guard lock(mu_);
    if (stopped_) return false;
    restartWait_ = wait;
  }
  bool waited = wait->Sleep(options_.restart_delay);
  std::lock_guard lock(mu_);
  restartWait_.reset();
  return waited;
}

void Process::supervise(const base::ContextPtr& ctx) {
  for (;;) {
    std::shared_ptr<Child> child;
    {
      std::lock_guard lock(mu_);
      child = cmd_;
    }
    if (!child) return;
    child->proc->Wait();
    // Whatever of this launch outlived the monitor would keep the port and the database.
    signalSessionMembers(child->proc->pid(), SIGKILL);

    int restarts = 0;
    bool stopped = false;
    {
      std::lock_guard lock(mu_);
      restarts = ++restarts_;
      apiReady_ = false;
      stopped = stopped_;
    }
    if (stopped) {
      TLOG("[syncthing] stopped intentionally");
      return;
    }
    if (restarts > kMaxRestarts) {
      TLOG("[syncthing] exceeded max restarts ({}), giving up", kMaxRestarts);
      if (OnCrash) OnCrash(base::Errorf("exceeded {} restarts", kMaxRestarts));
      return;
    }
    TLOG("[syncthing] exited unexpectedly (restart #{}), waiting {}", restarts,
         base::FormatDuration(options_.restart_delay));
    std::optional<base::Error> failure;
    if (waitBeforeRestart(ctx)) {
      base::Status launched = launch(ctx);
      if (launched.ok()) continue;
      failure = launched.error();
    }
    // A shutdown or a Stop under way explains the failure: it is no crash.
    if (ctx->Done()) return;
    {
      std::lock_guard lock(mu_);
      stopped = stopped_;
    }
    if (stopped) {
      TLOG("[syncthing] stopped intentionally");
      return;
    }
    if (!failure) return;
    TLOG("[syncthing] restart failed: {}", failure->message());
    if (OnCrash) OnCrash(*failure);
    return;
  }
}

void Process::Stop() {
  std::shared_ptr<Child> child;
  base::ContextPtr restartWait;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    child = cmd_;
    restartWait = restartWait_;
  }
  if (restartWait) restartWait->Cancel();
  if (!child) return;
  // The monitor hands the interrupt on to the inner engine and exits after it.
  if (!child->proc->Signal(SIGINT).ok()) child->Kill();
  if (!child->proc->WaitFor(options_.stop_grace)) {
    child->Kill();
    child->proc->WaitFor(options_.stop_grace);
  }
  signalSessionMembers(child->proc->pid(), SIGKILL);
  // Stopped means not running, without waiting for supervision to notice the exit.
  if (child->proc->Exited()) {
    std::lock_guard lock(mu_);
    apiReady_ = false;
  }
}

}  // namespace tavrin::syncthing
