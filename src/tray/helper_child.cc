// The helper's process over posix_spawn: its lifeline on standard input, its output through a pipe,
// a group of its own, and the kill when the application stops. base::Subprocess always gives a child
// /dev/null for standard input, which is why the helper is started here.
#include "tray/helper_child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

// The environment the helper inherits. Declared by hand: macOS declares it in no header, and an
// executable (which this library always ends up in) has it on both systems.
extern char** environ;  // NOLINT(readability-redundant-declaration)

// glibc has had the close-from file action since 2.34.
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
#define TAVRIN_TRAY_ADDCLOSEFROM 1
#endif

namespace tavrin::tray {
namespace {

void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Both ends close-on-exec and above the standard descriptors, so that no program we start inherits
// them except as the helper's own 0, 1 and 2, and so that dup2 onto 0, 1 or 2 never lands on itself.
base::Status MakePipe(int fds[2]) {
  int raw[2];
  if (::pipe(raw) != 0) return base::ErrnoError("pipe", errno);
  int err = 0;
  for (int i = 0; i < 2; i++) {
    fds[i] = ::fcntl(raw[i], F_DUPFD_CLOEXEC, 3);
    if (fds[i] < 0) err = errno;
    ::close(raw[i]);
  }
  if (err == 0) return base::Ok();
  CloseFd(fds[0]);
  CloseFd(fds[1]);
  return base::ErrnoError("pipe", err);
}

// Owns the posix_spawn attribute objects for the span of one Start.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

}  // namespace

base::Result<std::unique_ptr<HelperChild>> HelperChild::Start(const std::string& program,
                                                              const std::vector<std::string>& args) {
  std::unique_ptr<HelperChild> child(new HelperChild());
  int in[2] = {-1, -1};
  int out[2] = {-1, -1};
  int wake[2] = {-1, -1};
  auto close_all = [&] {
    for (int* fd : {&in[0], &in[1], &out[0], &out[1], &wake[0], &wake[1]}) CloseFd(*fd);
  };
  for (int* fds : {in, out, wake}) {
    if (base::Status st = MakePipe(fds); !st.ok()) {
      close_all();
      return st.error();
    }
  }

  SpawnSetup setup;
  posix_spawn_file_actions_adddup2(&setup.actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&setup.actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&setup.actions, out[1], 2);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP;
  // Descriptors opened elsewhere without close-on-exec stay out of the helper too. Each system has
  // its own way, so these are tests for the feature rather than a file per platform for two lines.
#ifdef TAVRIN_TRAY_ADDCLOSEFROM
  posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);
#endif
#ifdef POSIX_SPAWN_CLOEXEC_DEFAULT
  flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
#endif
  // Our threads block the shutdown signals to take them on a task; the helper must not inherit that.
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&setup.attr, &none);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int sig : {SIGHUP, SIGINT, SIGTERM, SIGPIPE, SIGCHLD}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigdefault(&setup.attr, &defaults);
  // A group of its own: "swift" runs the script in a child, and the kill must reach both.
  posix_spawnattr_setpgroup(&setup.attr, 0);
  posix_spawnattr_setflags(&setup.attr, flags);

  std::vector<std::string> strings;
  strings.reserve(args.size() + 1);
  strings.push_back(program);
  strings.insert(strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  argv.reserve(strings.size() + 1);
  for (auto& s : strings) argv.push_back(s.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attr, argv.data(), environ);
  // The helper's ends, which it has now or never will.
  CloseFd(in[0]);
  CloseFd(out[1]);
  if (rc != 0) {
    close_all();
    return base::ErrnoError("fork/exec " + program, rc);
  }
  child->pid_ = pid;
  {
    base::MutexLock lock(child->mu_);
    child->lifeline_ = in[1];
  }
  child->output_ = out[0];
  child->wake_r_ = wake[0];
  child->wake_w_ = wake[1];
  return child;
}

HelperChild::~HelperChild() {
  if (pid_ > 0 && !reaped_) {
    Kill();
    Reap();
  }
  CloseLifeline();
  for (int* fd : {&output_, &wake_r_, &wake_w_}) CloseFd(*fd);
}

void HelperChild::CloseLifeline() {
  base::MutexLock lock(mu_);
  CloseFd(lifeline_);
}

int HelperChild::Lifeline() {
  base::MutexLock lock(mu_);
  return lifeline_;
}

void HelperChild::Kill() {
  base::MutexLock lock(mu_);
  if (!exited_) ::kill(-pid_, SIGKILL);
}

void HelperChild::Wake() {
  char c = 0;
  while (::write(wake_w_, &c, 1) < 0 && errno == EINTR) {
  }
}

// Waits for the exit without reaping, records it, and only then reaps, so Kill never signals a pid
// that has been handed to another process.
void HelperChild::Reap() {
  siginfo_t info{};
  int rc;
  do {
    rc = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT);
  } while (rc != 0 && errno == EINTR);
  {
    base::MutexLock lock(mu_);
    exited_ = true;
  }
  if (rc == 0 && info.si_code == CLD_EXITED) {
    status_.code = info.si_status;
  } else if (rc == 0 && (info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED)) {
    status_.signal = info.si_status;
    status_.core_dumped = info.si_code == CLD_DUMPED;
  }
  while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
  }
  reaped_ = true;
}

base::ExitStatus HelperChild::Run(const base::ContextPtr& ctx, const std::function<void(std::string_view)>& on_output) {
  {
    base::CancelRegistration kill_when_done(ctx, [this] {
      Kill();
      Wake();
    });
    char buf[4096];
    bool woken = false;
    for (;;) {
      if (!woken) {
        pollfd fds[2] = {{output_, POLLIN, 0}, {wake_r_, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
          if (errno == EINTR) continue;
          break;
        }
        if (fds[1].revents != 0) {
          // A program the helper started, outside its group, may hold the output open: take what is
          // there and stop.
          woken = true;
          ::fcntl(output_, F_SETFL, ::fcntl(output_, F_GETFL) | O_NONBLOCK);
        }
      }
      ssize_t n = ::read(output_, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      if (on_output) on_output(std::string_view(buf, static_cast<std::size_t>(n)));
    }
    // Ended by itself with its output closed, or killed: either way it ends now.
    Reap();
  }
  CloseLifeline();
  return status_;
}

}  // namespace tavrin::tray
