// Supervising the engine: launches in a session of their own, readiness probes, locking its web
// interface, restarts after a crash, and stops that reach every process of the launch.
#include "syncthing/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <utility>

#include "base/fs.h"
#include "base/strings.h"
#include "base/subprocess.h"
#include "logging/log.h"
#include "syncthing/binary.h"
#include "syncthing/client.h"
#include "syncthing/config_repair.h"
#include "syncthing/leftover.h"

namespace tavrin::syncthing {
namespace {

constexpr std::chrono::milliseconds kRestartProbe{10};
// Tries at locking the engine's web interface before the engine runs with it open.
constexpr int kGuiLockTries = 5;

// What a launch wrote to the engine's log from its start: its last 64 KiB, which hold its reason
// for an early exit.
std::string LaunchOutput(const std::string& log_path, off_t from) {
  constexpr off_t kTail = 64 * 1024;
  std::ifstream in(log_path, std::ios::binary | std::ios::ate);
  if (!in) return {};
  off_t end = static_cast<off_t>(in.tellg());
  off_t start = std::max(from, end - kTail);
  if (start >= end) return {};
  std::string out(static_cast<std::size_t>(end - start), '\0');
  in.seekg(start);
  in.read(out.data(), static_cast<std::streamsize>(out.size()));
  out.resize(static_cast<std::size_t>(in.gcount()));
  return out;
}

// Sends sig to every process of the session sid. The inner engine leads a process group of its own
// inside the monitor's session and keeps that session when the monitor dies, so the session is what
// reaches it.
void SignalSessionMembers(pid_t sid, int sig) {
  for (const auto& p : ListProcesses()) {
    if (p.session == sid) ::kill(p.pid, sig);
  }
}

}  // namespace

// One launch of the engine: the monitor leads a session of its own, so the session ID (its pid)
// names every process of this launch, even after the monitor has gone.
struct Process::Child {
  std::shared_ptr<base::Subprocess> proc;
  off_t log_start = 0;  // where this launch's output begins in the engine's log
  base::ContextPtr ctx;
  base::Context::CallbackId cancel_id = 0;

  ~Child() {
    if (cancel_id != 0) ctx->RemoveOnCancel(cancel_id);
  }

  static void KillAll(const std::shared_ptr<base::Subprocess>& proc) {
    // The monitor first, through its handle (safe against pid reuse), so it starts nothing new.
    (void)proc->Signal(SIGKILL);
    SignalSessionMembers(proc->pid(), SIGKILL);
  }
  void Kill() const { KillAll(proc); }
};

Process::Process(std::string binary_path, std::string data_dir, int api_port, std::string api_key,
                 ProcessOptions options)
    : binary_path_(std::move(binary_path)),
      data_dir_(std::move(data_dir)),
      api_port_(api_port),
      api_key_(std::move(api_key)),
      options_(std::move(options)) {}

Process::~Process() {
  Stop();
  tasks_.Wait();
}

bool Process::IsRunning() const {
  base::MutexLock lock(mu_);
  return api_ready_;
}

void Process::EndLeftover(const base::ContextPtr& ctx) {
  if (options_.record_path.empty()) return;
  EndLeftoverEngine(ctx, options_.record_path, data_dir_, options_.stop_grace);
}

base::Status Process::Start(const base::ContextPtr& ctx) {
  {
    base::MutexLock lock(mu_);
    stopped_ = false;
  }
  if (base::Status s = Launch(ctx); !s.ok()) return s;
  tasks_.Go([this, ctx] { Supervise(ctx); });
  return base::Ok();
}

base::Status Process::Launch(const base::ContextPtr& ctx) {
  base::Result<int> log_fd = OpenEngineLog();
  if (!log_fd.ok()) return log_fd.error();
  base::Result<std::shared_ptr<Child>> child = StartChild(ctx, *log_fd);
  if (!child.ok()) return child.error();
  return AwaitReady(ctx, **child);
}

base::Result<int> Process::OpenEngineLog() const {
  if (base::Status s = base::MkdirAll(data_dir_, 0700); !s.ok()) {
    return base::Wrapf(s.error(), "create syncthing data dir");
  }
  std::string log_path = base::JoinPath(data_dir_, "syncthing.log");
  int log_fd = ::open(log_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (log_fd < 0) return base::Wrapf(base::ErrnoError("open " + log_path, errno), "open syncthing log");
  return log_fd;
}

base::Result<std::shared_ptr<Process::Child>> Process::StartChild(const base::ContextPtr& ctx, int log_fd) {
  base::SubprocessOptions opts;
  opts.program = binary_path_;
  opts.args = {"serve", "--home=" + data_dir_, fmt::format("--gui-address=127.0.0.1:{}", api_port_), "--no-browser",
               "--no-restart"};
  // Through the environment, which only this user can read: a command line is every user's to see.
  opts.env = {{"STGUIAPIKEY", api_key_}};
  opts.output = base::OutputMode::kFd;
  opts.output_fd = log_fd;
  // A session of its own. This process binds the engine to ctx itself (below), through a kill
  // that reaches the whole session rather than the monitor's group only.
  opts.detached = true;

  auto child = std::make_shared<Child>();
  if (struct stat st{}; ::fstat(log_fd, &st) == 0) child->log_start = st.st_size;
  std::shared_ptr<Child> previous;  // released outside the lock
  {
    // Started under the lock, so Stop either sees this child or has already forbidden it.
    base::MutexLock lock(mu_);
    if (stopped_) {
      ::close(log_fd);
      return base::Error("start syncthing: stopped");
    }
    auto started = base::Subprocess::Start(std::move(opts));
    ::close(log_fd);
    if (!started.ok()) return base::Wrapf(started.error(), "start syncthing");
    child->proc = *started;
    previous = std::exchange(cmd_, child);
  }
  child->ctx = ctx;
  child->cancel_id = ctx->OnCancel([proc = std::weak_ptr<base::Subprocess>(child->proc)] {
    if (auto p = proc.lock()) Child::KillAll(p);
  });
  TLOG("[syncthing] started PID {}, port {}", child->proc->pid(), api_port_);
  if (!options_.record_path.empty()) {
    if (base::Status s = RecordEngine(options_.record_path, child->proc->pid()); !s.ok()) {
      TLOG("[syncthing] record engine: {}", s.error().message());
    }
  }
  return child;
}

base::Status Process::AwaitReady(const base::ContextPtr& ctx, const Child& child) {
  base::Duration grace = options_.startup_grace.value_or(ChooseGrace(data_dir_));
  TLOG("[syncthing] startup grace: {}", base::FormatDuration(grace));

  Client probe(Client::BaseURLForPort(api_port_), api_key_, options_.probe_timeout);
  auto deadline = base::Clock::now() + grace;
  int gui_tries = 0;
  bool gui_locked = false;
  while (base::Clock::now() < deadline) {
    if (!ctx->Sleep(options_.poll_interval)) {
      child.Kill();
      return *ctx->Err();
    }
    // A child that is gone will not answer; supervision counts its exit and launches again. One
    // early crash (a lock or port still held) must not end sync for good.
    if (child.proc->Exited()) return ExitedDuringStartup(child);
    if (!probe.DeviceID(*ctx).ok()) continue;
    // Before anything relies on the engine: its web interface on loopback is open to every local user.
    if (!gui_locked && gui_tries < kGuiLockTries) {
      ++gui_tries;
      GuiLock lock = LockEngineGUI(ctx, probe);
      gui_locked = lock != GuiLock::kFailed;
      // A failure may be a lost answer to a change the engine did apply, its API restarting meanwhile:
      // the next probe waits for the API and finds the password set.
      if (lock != GuiLock::kAlreadyLocked) continue;
    }
    MarkReady();
    return base::Ok();
  }
  child.Kill();
  return base::Errorf("syncthing did not become ready within {}", base::FormatDuration(grace));
}

base::Status Process::ExitedDuringStartup(const Child& child) {
  std::string status = child.proc->Wait().String();
  bool stopped = false;
  {
    base::MutexLock lock(mu_);
    stopped = stopped_;
  }
  // Ended by Stop: nothing to restart, and this launch did not succeed.
  if (stopped) return base::Errorf("syncthing exited during startup: {}", status);
  TLOG("[syncthing] exited during startup: {}", status);
  return base::Ok();
}

Process::GuiLock Process::LockEngineGUI(const base::ContextPtr& ctx, const Client& probe) const {
  auto locked = probe.LockGUI(*ctx);
  if (!locked.ok()) {
    TLOG("[syncthing] set GUI password failed: {}", locked.error().message());
    return GuiLock::kFailed;
  }
  if (!*locked) return GuiLock::kAlreadyLocked;
  TLOG("[syncthing] GUI password set");
  // The engine restarts its API to apply the change, dropping the calls made meanwhile: wait until
  // it has gone (or the gap could have passed between two probes), then for its return.
  auto until = base::Clock::now() + options_.gui_restart_wait;
  while (base::Clock::now() < until && ctx->Sleep(kRestartProbe) && probe.DeviceID(*ctx).ok()) {
  }
  return GuiLock::kLocked;
}

void Process::MarkReady() {
  TLOG("[syncthing] REST API ready");
  KeepGoodConfig();
  {
    base::MutexLock lock(mu_);
    api_ready_ = true;
    good_copy_restored_ = false;
  }
  if (on_ready) tasks_.Go(on_ready);
}

void Process::KeepGoodConfig() const { KeepConfigCopy(data_dir_); }

bool Process::TakeFreshConfig() {
  base::MutexLock lock(mu_);
  return std::exchange(fresh_config_, false);
}

void Process::RepairUnreadableConfig(const Child& child) {
  if (!ConfigUnreadable(LaunchOutput(base::JoinPath(data_dir_, "syncthing.log"), child.log_start))) return;
  bool use_good_copy = false;
  {
    base::MutexLock lock(mu_);
    use_good_copy = !good_copy_restored_;
  }
  auto repair = RepairConfig(data_dir_, std::chrono::system_clock::now(), use_good_copy);
  if (!repair.ok()) {
    TLOG("[syncthing] config.xml is unreadable and could not be replaced: {}", repair.error().message());
    return;
  }
  {
    base::MutexLock lock(mu_);
    good_copy_restored_ = repair->restored;
    fresh_config_ = !repair->restored;
  }
  if (repair->restored) {
    TLOG("[syncthing] config.xml was unreadable: restored the last good copy (the damaged file is kept as {})",
         repair->damaged_path);
  } else {
    TLOG(
        "[syncthing] config.xml was unreadable and no good copy is left: the engine starts afresh with its "
        "identity, and the agent sets it up again (the damaged file is kept as {})",
        repair->damaged_path);
  }
}

bool Process::WaitBeforeRestart(const base::ContextPtr& ctx) {
  auto wait = base::WithCancel(ctx);
  {
    base::MutexLock lock(mu_);
    if (stopped_) return false;
    restart_wait_ = wait;
  }
  bool waited = wait->Sleep(options_.restart_delay);
  base::MutexLock lock(mu_);
  restart_wait_.reset();
  return waited;
}

void Process::Supervise(const base::ContextPtr& ctx) {
  for (;;) {
    std::shared_ptr<Child> child;
    {
      base::MutexLock lock(mu_);
      child = cmd_;
    }
    if (!child) return;
    child->proc->Wait();
    // Whatever of this launch outlived the monitor would keep the port and the database.
    SignalSessionMembers(child->proc->pid(), SIGKILL);
    RepairUnreadableConfig(*child);

    int restarts = 0;
    bool stopped = false;
    {
      base::MutexLock lock(mu_);
      restarts = ++restarts_;
      api_ready_ = false;
      stopped = stopped_;
    }
    if (stopped) {
      TLOG("[syncthing] stopped intentionally");
      return;
    }
    if (restarts > kMaxRestarts) {
      TLOG("[syncthing] exceeded max restarts ({}), giving up", kMaxRestarts);
      if (on_crash) on_crash(base::Errorf("exceeded {} restarts", kMaxRestarts));
      return;
    }
    TLOG("[syncthing] exited unexpectedly (restart #{}), waiting {}", restarts,
         base::FormatDuration(options_.restart_delay));
    std::optional<base::Error> failure;
    if (WaitBeforeRestart(ctx)) {
      base::Status launched = Launch(ctx);
      if (launched.ok()) continue;
      failure = launched.error();
    }
    // A shutdown or a Stop under way explains the failure: it is no crash.
    if (ctx->Done()) return;
    {
      base::MutexLock lock(mu_);
      stopped = stopped_;
    }
    if (stopped) {
      TLOG("[syncthing] stopped intentionally");
      return;
    }
    if (!failure) return;
    TLOG("[syncthing] restart failed: {}", failure->message());
    if (on_crash) on_crash(*failure);
    return;
  }
}

void Process::Stop() {
  std::shared_ptr<Child> child;
  base::ContextPtr restart_wait;
  {
    base::MutexLock lock(mu_);
    stopped_ = true;
    child = cmd_;
    restart_wait = restart_wait_;
  }
  if (restart_wait) restart_wait->Cancel();
  if (!child) return;
  // The monitor hands the interrupt on to the inner engine and exits after it.
  if (!child->proc->Signal(SIGINT).ok()) child->Kill();
  if (!child->proc->WaitFor(options_.stop_grace)) {
    child->Kill();
    child->proc->WaitFor(options_.stop_grace);
  }
  SignalSessionMembers(child->proc->pid(), SIGKILL);
  // Stopped means not running, without waiting for supervision to notice the exit.
  if (child->proc->Exited()) {
    base::MutexLock lock(mu_);
    api_ready_ = false;
  }
}

}  // namespace tavrin::syncthing
