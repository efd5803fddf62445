// Subprocess over posix_spawn, with a thread to reap each child and one to read its piped output.
#include "base/subprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "base/fs.h"
#include "base/mutex.h"
#include "base/subprocess_platform.h"

namespace tavrin::base {

using subprocess_internal::AwaitExit;
using subprocess_internal::Environ;
using subprocess_internal::MakePipe;

namespace {

void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Into an empty pipe, which holds more than kMaxInput: never blocks.
Status WriteInput(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return ErrnoError("write the child's input", errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

std::string SignalName(int sig) {
  switch (sig) {
    case SIGHUP:
      return "hangup";
    case SIGINT:
      return "interrupt";
    case SIGQUIT:
      return "quit";
    case SIGILL:
      return "illegal instruction";
    case SIGTRAP:
      return "trace/breakpoint trap";
    case SIGABRT:
      return "aborted";
    case SIGBUS:
      return "bus error";
    case SIGFPE:
      return "floating point exception";
    case SIGKILL:
      return "killed";
    case SIGUSR1:
      return "user defined signal 1";
    case SIGSEGV:
      return "segmentation fault";
    case SIGUSR2:
      return "user defined signal 2";
    case SIGPIPE:
      return "broken pipe";
    case SIGALRM:
      return "alarm clock";
    case SIGTERM:
      return "terminated";
    default:
      return fmt::format("signal {}", sig);
  }
}

// The combinations the options cannot express, and a context that has already ended.
Status CheckOptions(const SubprocessOptions& options) {
  if (options.detached && options.context) return Error("a detached process cannot be bound to a context");
  if (options.detached && (options.output == OutputMode::kCapture || options.output == OutputMode::kCallback)) {
    return Error("a detached process cannot have its output read");
  }
  if (options.output == OutputMode::kFd && options.output_fd < 0) return Error("output fd not set");
  if (options.input && options.input_fd >= 0) return Error("input and input_fd both given: the child has one stdin");
  if (options.input && options.input->size() > SubprocessOptions::kMaxInput) {
    return Error(fmt::format("input of {} bytes: at most {} go to a child", options.input->size(),
                             SubprocessOptions::kMaxInput));
  }
  if (options.output == OutputMode::kCallback && !options.on_output) return Error("output callback not set");
  if (options.context) {
    if (auto err = options.context->Err()) return *err;
  }
  return Ok();
}

// Checked before spawning, so that a bad directory is reported as such.
Status CheckWorkingDir(const std::string& dir) {
  if (dir.empty()) return Ok();
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return ErrnoError("chdir " + dir, errno);
  if (!S_ISDIR(st.st_mode)) return ErrnoError("chdir " + dir, ENOTDIR);
  return Ok();
}

// Points into the options' strings, which must outlive the spawn.
std::vector<char*> ChildArgv(SubprocessOptions& options) {
  std::vector<char*> argv = NullTerminated(options.args);
  argv.insert(argv.begin(), options.program.data());
  return argv;
}

// "NAME=value" entries: ours, when inherited, less the names the options set, then the options' own.
std::vector<std::string> ChildEnvironment(const SubprocessOptions& options) {
  std::vector<std::string> env;
  if (options.inherit_env) {
    for (char** e = Environ(); *e != nullptr; ++e) {
      std::string_view entry(*e);
      std::string_view name = entry.substr(0, entry.find('='));
      bool overridden = false;
      for (const auto& [k, v] : options.env) overridden = overridden || k == name;
      if (!overridden) env.emplace_back(entry);
    }
  }
  for (const auto& [k, v] : options.env) env.push_back(k + "=" + v);
  return env;
}

// Owns the posix_spawn attribute objects for the span of one Start.
class SpawnSetup {
 public:
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions_);
    posix_spawnattr_init(&attr_);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attr_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  // stdin from the input pipe (in_r: its read end), the given descriptor or /dev/null, stdout and
  // stderr where the options send them (out_w: the write end of the output pipe, when piped),
  // nothing else inherited, and the working directory.
  void RouteDescriptors(const SubprocessOptions& options, int in_r, int out_w) {
    if (int in = in_r >= 0 ? in_r : options.input_fd; in >= 0) {
      Check(posix_spawn_file_actions_adddup2(&actions_, in, 0));
    } else {
      Check(posix_spawn_file_actions_addopen(&actions_, 0, "/dev/null", O_RDONLY, 0));
    }
    switch (options.output) {
      case OutputMode::kInherit:
        break;
      case OutputMode::kDiscard:
        Check(posix_spawn_file_actions_addopen(&actions_, 1, "/dev/null", O_WRONLY, 0));
        Check(posix_spawn_file_actions_adddup2(&actions_, 1, 2));
        break;
      case OutputMode::kFd:
        Check(posix_spawn_file_actions_adddup2(&actions_, options.output_fd, 1));
        Check(posix_spawn_file_actions_adddup2(&actions_, options.output_fd, 2));
        break;
      case OutputMode::kCapture:
      case OutputMode::kCallback:
        Check(posix_spawn_file_actions_adddup2(&actions_, out_w, 1));
        Check(posix_spawn_file_actions_adddup2(&actions_, out_w, 2));
        break;
    }
    Check(subprocess_internal::CloseOtherDescriptors(&actions_, &flags_, options.output == OutputMode::kInherit));
    if (!options.dir.empty()) Check(posix_spawn_file_actions_addchdir_np(&actions_, options.dir.c_str()));
  }

  // A clean signal mask and default handlers, and the child's own group or session when asked for.
  void SetSignalsAndGroup(const SubprocessOptions& options, bool group) {
    // Our threads block SIGINT/SIGTERM to take them on a signal thread; the child must not inherit
    // that mask, or it would never see an interrupt.
    flags_ |= POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    sigset_t mask;
    sigemptyset(&mask);
    Check(posix_spawnattr_setsigmask(&attr_, &mask));
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int sig : {SIGHUP, SIGINT, SIGTERM, SIGPIPE, SIGCHLD}) sigaddset(&defaults, sig);
    Check(posix_spawnattr_setsigdefault(&attr_, &defaults));
#ifdef POSIX_SPAWN_SETSID
    if (options.detached || options.new_session) {
      flags_ |= POSIX_SPAWN_SETSID;  // no controlling terminal: a closing terminal's hangup misses it
    } else if (group) {
      flags_ |= POSIX_SPAWN_SETPGROUP;
    }
#else
    (void)options;
    if (group) flags_ |= POSIX_SPAWN_SETPGROUP;
#endif
    Check(posix_spawnattr_setpgroup(&attr_, 0));
  }

  Result<pid_t> Spawn(const std::string& path, const std::vector<char*>& argv, const std::vector<char*>& envp) {
    Check(posix_spawnattr_setflags(&attr_, flags_));
    // A routing or attribute that could not be set would start the child wrongly wired: not at all.
    if (setup_error_ != 0) return ErrnoError("fork/exec " + path, setup_error_);
    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, path.c_str(), &actions_, &attr_, argv.data(), envp.data());
    if (rc != 0) return ErrnoError("fork/exec " + path, rc);
    return pid;
  }

 private:
  void Check(int rc) {
    if (rc != 0 && setup_error_ == 0) setup_error_ = rc;
  }

  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
  short flags_ = 0;
  int setup_error_ = 0;  // the first failure to set up the spawn
};

}  // namespace

struct Subprocess::State {
  Mutex mu;
  CondVar cv;
  // Set before the threads start, constant after.
  pid_t pid = -1;
  bool group = false;
  bool exited GUARDED_BY(mu) = false;  // seen by waitid: the pid is about to be reaped and must not be signalled
  bool reaped GUARDED_BY(mu) = false;
  bool output_done GUARDED_BY(mu) = true;
  ExitStatus status GUARDED_BY(mu);
  std::string output GUARDED_BY(mu);
  // Written to stop the output reader early: a grandchild outside the child's group may hold the
  // pipe open long after the child is gone.
  int wake_r = -1;
  int wake_w = -1;

  ~State() {
    CloseFd(wake_r);
    CloseFd(wake_w);
  }

  Status SignalLocked(int sig) REQUIRES(mu) {
    if (exited) return Error("os: process already finished");
    pid_t target = group ? -pid : pid;
    if (::kill(target, sig) != 0) return ErrnoError("kill", errno);
    // A stopped child acts on nothing but SIGKILL until continued: a request to end would wait
    // for whoever stopped it. (The continue is harmless to a running one.)
    if (sig == SIGTERM || sig == SIGINT || sig == SIGHUP || sig == SIGQUIT) (void)::kill(target, SIGCONT);
    return Ok();
  }

  void Kill() EXCLUDES(mu) {
    MutexLock lock(mu);
    (void)SignalLocked(SIGKILL);
  }

  // The output pipe into out_pipe and the wake pipe into the state; on failure neither is left open.
  Status OpenPipes(int out_pipe[2]) {
    int wake[2];
    if (!MakePipe(out_pipe) || !MakePipe(wake)) {
      int err = errno;
      CloseFd(out_pipe[0]);
      CloseFd(out_pipe[1]);
      return ErrnoError("pipe", err);
    }
    wake_r = wake[0];
    wake_w = wake[1];
    return Ok();
  }

  void Wake() {
    if (wake_w < 0) return;
    char c = 0;
    while (::write(wake_w, &c, 1) < 0 && errno == EINTR) {
    }
  }

  // Waits for the exit without reaping and marks it, and only then reaps, so Signal() never races
  // with the pid being handed to a new process. The status comes from the reaping waitpid, whose
  // word means the same everywhere.
  void WaitAndReap() EXCLUDES(mu) {
    AwaitExit(pid);
    {
      MutexLock lock(mu);
      exited = true;
    }
    int wstatus = 0;
    pid_t reaped_pid;
    do {
      reaped_pid = ::waitpid(pid, &wstatus, 0);
    } while (reaped_pid < 0 && errno == EINTR);
    {
      MutexLock lock(mu);
      reaped = true;
      if (reaped_pid == pid && WIFEXITED(wstatus)) {
        status.code = WEXITSTATUS(wstatus);
      } else if (reaped_pid == pid && WIFSIGNALED(wstatus)) {
        status.signal = WTERMSIG(wstatus);
        status.core_dumped = WCOREDUMP(wstatus);
      }
    }
    cv.NotifyAll();
  }

  void ReadOutput(int fd, const std::function<void(std::string_view)>& on_output) EXCLUDES(mu) {
    char buf[8192];
    bool woken = false;
    for (;;) {
      if (!woken) {
        pollfd fds[2] = {{fd, POLLIN, 0}, {wake_r, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
          if (errno == EINTR) continue;
          break;
        }
        if (fds[1].revents != 0) {
          // Take what is already there, then stop.
          woken = true;
          ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        }
      }
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      std::string_view chunk(buf, static_cast<size_t>(n));
      if (on_output) {
        on_output(chunk);
      } else {
        MutexLock lock(mu);
        output.append(chunk);
      }
    }
    ::close(fd);
    {
      MutexLock lock(mu);
      output_done = true;
    }
    cv.NotifyAll();
  }

  bool DoneLocked() const REQUIRES(mu) { return reaped && output_done; }
};

namespace subprocess_internal {

void AwaitExitThroughWaitid(pid_t pid) {
  for (;;) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0) {
      if (errno == EINTR) continue;
      return;  // not our child (any more): the reaping waitpid will say so
    }
    if (info.si_code != CLD_STOPPED && info.si_code != CLD_CONTINUED && info.si_code != CLD_TRAPPED) return;
    // Alive, only stopped or continued. WNOWAIT leaves that report in place, so the next call
    // would return at once: look again after a pause rather than spin.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace subprocess_internal

std::string ExitStatus::String() const {
  std::string s = signal != 0 ? "signal: " + SignalName(signal) : fmt::format("exit status {}", code);
  if (core_dumped) s += " (core dumped)";
  return s;
}

Status ExitStatusError(const ExitStatus& status) {
  if (status.Success()) return Ok();
  return Error(status.String());
}

Result<std::string> LookPath(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* path_env = std::getenv("PATH");
  std::string_view path = path_env != nullptr ? path_env : "";
  while (!name.empty()) {
    auto colon = path.find(':');
    std::string_view dir = path.substr(0, colon);
    // Relative entries (and the empty one, meaning ".") would run whatever lies in the working
    // directory; skip them.
    if (!dir.empty() && dir[0] == '/') {
      std::string candidate = std::string(dir) + "/" + name;
      if (IsExecutableFile(candidate)) return candidate;
    }
    if (colon == std::string_view::npos) break;
    path.remove_prefix(colon + 1);
  }
  return Error(fmt::format("exec: \"{}\": executable file not found in $PATH", name), ErrorKind::kNotFound);
}

Result<std::shared_ptr<Subprocess>> Subprocess::Start(SubprocessOptions options) {
  if (Status st = CheckOptions(options); !st.ok()) return st.error();
  auto resolved = LookPath(options.program);
  if (!resolved.ok()) return resolved.error();
  if (Status st = CheckWorkingDir(options.dir); !st.ok()) return st.error();

  std::vector<char*> argv = ChildArgv(options);
  std::vector<std::string> env = ChildEnvironment(options);
  std::vector<char*> envp = NullTerminated(env);

  // The input is in the pipe, its write end closed, before the child starts: it reads it, then the end.
  int in_pipe[2] = {-1, -1};
  if (options.input) {
    if (!MakePipe(in_pipe)) return ErrnoError("pipe", errno);
    Status written = WriteInput(in_pipe[1], *options.input);
    CloseFd(in_pipe[1]);
    if (!written.ok()) {
      CloseFd(in_pipe[0]);
      return written.error();
    }
  }

  bool piped = options.output == OutputMode::kCapture || options.output == OutputMode::kCallback;
  int out_pipe[2] = {-1, -1};
  auto state = std::make_shared<State>();
  if (piped) {
    if (Status st = state->OpenPipes(out_pipe); !st.ok()) {
      CloseFd(in_pipe[0]);
      return st.error();
    }
  }

  bool group = options.new_process_group || options.detached || options.new_session;
  SpawnSetup setup;
  setup.RouteDescriptors(options, in_pipe[0], out_pipe[1]);
  setup.SetSignalsAndGroup(options, group);
  auto pid = setup.Spawn(*resolved, argv, envp);
  CloseFd(in_pipe[0]);
  CloseFd(out_pipe[1]);  // the child's end
  if (!pid.ok()) {
    CloseFd(out_pipe[0]);
    return pid.error();
  }

  std::shared_ptr<Subprocess> proc(new Subprocess());
  proc->pid_ = *pid;
  proc->detached_ = options.detached;
  proc->state_ = state;
  state->pid = *pid;
  state->group = group;
  if (Status st = proc->StartThreads(out_pipe[0], std::move(options.on_output), options.program); !st.ok()) {
    return st.error();
  }
  if (options.context) proc->KillWhenDone(options.context);
  return proc;
}

Status Subprocess::StartThreads(int out_fd, std::function<void(std::string_view)> on_output,
                                const std::string& program) {
  try {
    if (out_fd >= 0) {
      {
        MutexLock lock(state_->mu);
        state_->output_done = false;
      }
      reader_ = std::thread([state = state_, out_fd, cb = std::move(on_output)] { state->ReadOutput(out_fd, cb); });
      out_fd = -1;  // the reader closes it
    }
    waiter_ = std::thread([state = state_] { state->WaitAndReap(); });
  } catch (const std::system_error& e) {
    // No thread to reap it: end it here rather than leave a zombie. The destructor joins the reader.
    CloseFd(out_fd);
    state_->Kill();
    state_->Wake();
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
    MutexLock lock(state_->mu);
    state_->exited = state_->reaped = true;
    return Error(fmt::format("start {}: {}", program, e.what()));
  }
  return Ok();
}

void Subprocess::KillWhenDone(ContextPtr context) {
  context_ = std::move(context);
  // May run at once, should the context have ended since Start checked it.
  cancel_id_ = context_->OnCancel([state = state_] {
    state->Kill();
    state->Wake();
  });
}

Subprocess::~Subprocess() {
  // A callback already under way holds the state and sees the exit, so it never signals a reaped pid.
  if (context_ && cancel_id_ != 0) context_->RemoveOnCancel(cancel_id_);
  if (detached_) {
    if (waiter_.joinable()) waiter_.detach();
    return;
  }
  if (state_) {
    state_->Kill();
    state_->Wake();
  }
  if (waiter_.joinable()) waiter_.join();
  if (reader_.joinable()) reader_.join();
}

Status Subprocess::Signal(int sig) {
  MutexLock lock(state_->mu);
  return state_->SignalLocked(sig);
}

ExitStatus Subprocess::Wait() {
  MutexLock lock(state_->mu);
  while (!state_->DoneLocked()) state_->cv.Wait(state_->mu);
  return state_->status;
}

std::optional<ExitStatus> Subprocess::WaitFor(Duration timeout) {
  auto until = Clock::now() + timeout;
  MutexLock lock(state_->mu);
  while (!state_->DoneLocked()) {
    if (!state_->cv.WaitUntil(state_->mu, until) && !state_->DoneLocked()) return std::nullopt;
  }
  return state_->status;
}

bool Subprocess::Exited() const {
  MutexLock lock(state_->mu);
  return state_->reaped;
}

std::string Subprocess::Output() const {
  MutexLock lock(state_->mu);
  return state_->output;
}

Result<RunResult> Run(const Context& ctx, SubprocessOptions options) {
  options.output = OutputMode::kCapture;
  options.on_output = nullptr;
  // Contexts are always made shared; the binding needs the shared handle to register its kill.
  options.context = std::const_pointer_cast<Context>(ctx.shared_from_this());
  options.detached = false;
  auto proc = Subprocess::Start(std::move(options));
  if (!proc.ok()) return proc.error();
  ExitStatus status = (*proc)->Wait();
  return RunResult{status, (*proc)->Output()};
}

std::vector<char*> NullTerminated(std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace tavrin::base
