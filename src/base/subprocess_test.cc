// Child processes for real: arguments without a shell, output routing, exit texts, kills by context
// and group, waits from several threads, stopped children, and no descriptor or signal state
// leaking into the child.
#include "base/subprocess.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "base/fd.h"
#include "testing/eventually.h"
#include "testing/process_state.h"
#include "testing/temp_dir.h"

namespace tavrin::base {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;
using testing::ScopedEnv;
using testing::TempDir;

constexpr auto kDeadline = 20s;  // generous: the machine may be busy building

// Kills what is left of a process group when a test ends early, so no stray process outlives it.
struct GroupCleanup {
  pid_t pgid;
  ~GroupCleanup() {
    if (!testing::ProcessGroupMembers(pgid).empty()) ::kill(-pgid, SIGKILL);
  }
};

SubprocessOptions Sh(const std::string& script) {
  SubprocessOptions o;
  o.program = "sh";
  o.args = {"-c", script};
  return o;
}

RunResult MustRun(SubprocessOptions options) {
  auto ctx = Context::Background();
  auto r = Run(*ctx, std::move(options));
  EXPECT_TRUE(r.ok()) << r.error().message();
  return r.ok() ? *r : RunResult{};
}

std::shared_ptr<Subprocess> MustStart(SubprocessOptions options) {
  auto p = Subprocess::Start(std::move(options));
  EXPECT_TRUE(p.ok()) << p.error().message();
  return p.ok() ? *p : nullptr;
}

TEST(SubprocessTest, ArgumentsArriveVerbatimWithoutAShell) {
  SubprocessOptions o;
  o.program = "printf";
  o.args = {"[%s]\n", "a b", "'single'", "\"double\"", "$HOME", "x;echo y", "", "*", "`id`"};
  auto r = MustRun(o);
  EXPECT_EQ(r.output, "[a b]\n['single']\n[\"double\"]\n[$HOME]\n[x;echo y]\n[]\n[*]\n[`id`]\n");
  EXPECT_TRUE(r.status.Success());
}

// The lines of the text that start with the prefix, sorted.
std::vector<std::string> SortedLines(const std::string& text, const std::string& prefix) {
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) nl = text.size();
    std::string line = text.substr(pos, nl - pos);
    if (line.rfind(prefix, 0) == 0) lines.push_back(line);
    pos = nl + 1;
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}

TEST(SubprocessTest, Environment) {
  ScopedEnv inherited("TAVRIN_SP_INHERITED", "inh");
  ScopedEnv over("TAVRIN_SP_OVER", "old");
  struct Case {
    bool inherit;
    std::string prefix;  // the lines of env's output that are compared
    std::vector<std::string> want;
  };
  const Case cases[] = {
      // An override replaces the inherited entry rather than adding a second one.
      {true, "TAVRIN_SP_", {"TAVRIN_SP_ADDED=added", "TAVRIN_SP_INHERITED=inh", "TAVRIN_SP_OVER=new"}},
      {false, "", {"TAVRIN_SP_ADDED=added", "TAVRIN_SP_OVER=new"}},
  };
  for (const Case& c : cases) {
    SubprocessOptions o;
    o.program = "env";
    o.inherit_env = c.inherit;
    o.env = {{"TAVRIN_SP_OVER", "new"}, {"TAVRIN_SP_ADDED", "added"}};
    EXPECT_EQ(SortedLines(MustRun(o).output, c.prefix), c.want) << (c.inherit ? "inherit" : "explicit");
  }
}

TEST(SubprocessTest, CapturedStdoutAndStderrKeepTheirOrder) {
  auto r = MustRun(Sh("echo out1; echo err1 >&2; echo out2; echo err2 >&2; exit 4"));
  EXPECT_EQ(r.output, "out1\nerr1\nout2\nerr2\n");
  EXPECT_EQ(r.status.code, 4);
}

TEST(SubprocessTest, OutputToCallbackAndToAnOpenFile) {
  std::string chunks;
  SubprocessOptions cb = Sh("echo a; echo b >&2");
  cb.output = OutputMode::kCallback;
  cb.on_output = [&](std::string_view chunk) { chunks.append(chunk); };
  auto p = MustStart(cb);
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->Wait().Success());
  EXPECT_EQ(chunks, "a\nb\n");

  // The log file is opened by the caller for appending; the child adds to it.
  TempDir dir;
  std::string log = dir.Join("engine.log");
  testing::WriteFile(log, "earlier\n");
  int fd = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  SubprocessOptions to_file = Sh("echo out; echo err >&2");
  to_file.output = OutputMode::kFd;
  to_file.output_fd = fd;
  auto q = MustStart(to_file);
  ASSERT_TRUE(q);
  EXPECT_TRUE(q->Wait().Success());
  ::close(fd);
  EXPECT_EQ(testing::ReadFile(log), "earlier\nout\nerr\n");
}

TEST(SubprocessTest, ExitStatusTexts) {
  struct Case {
    const char* script;
    std::string want;
    int code;
    int signal;
  };
  const Case cases[] = {
      {"exit 0", "exit status 0", 0, 0},
      {"exit 1", "exit status 1", 1, 0},
      {"exit 255", "exit status 255", 255, 0},
      {"kill -KILL $$", "signal: killed", -1, SIGKILL},
      {"kill -TERM $$", "signal: terminated", -1, SIGTERM},
      {"kill -HUP $$", "signal: hangup", -1, SIGHUP},
  };
  for (const Case& c : cases) {
    auto r = MustRun(Sh(c.script));
    EXPECT_EQ(r.status.String(), c.want) << c.script;
    EXPECT_EQ(r.status.code, c.code) << c.script;
    EXPECT_EQ(r.status.signal, c.signal) << c.script;
    auto err = ExitStatusError(r.status);
    if (c.code == 0) {
      EXPECT_TRUE(err.ok()) << c.script;
    } else {
      ASSERT_FALSE(err.ok()) << c.script;
      EXPECT_EQ(err.error().message(), c.want);
    }
  }
}

TEST(SubprocessTest, StartErrors) {
  TempDir dir;
  struct Case {
    const char* name;
    SubprocessOptions options;
    std::string want;
    bool not_found;
  };
  SubprocessOptions bare;
  bare.program = "tavrin-no-such-program";
  SubprocessOptions path;
  path.program = dir.Join("missing-tool");
  SubprocessOptions not_executable;
  testing::WriteFile(dir.Join("plain"), "#!/bin/sh\n", 0644);
  not_executable.program = dir.Join("plain");
  SubprocessOptions bad_dir = Sh("true");
  bad_dir.dir = dir.Join("no-dir");
  const Case cases[] = {
      {"bare name", bare, "exec: \"tavrin-no-such-program\": executable file not found in $PATH", true},
      {"path", path, "fork/exec " + dir.Join("missing-tool") + ": No such file or directory", true},
      {"not executable", not_executable, "fork/exec " + dir.Join("plain") + ": Permission denied", false},
      {"working directory", bad_dir, "chdir " + dir.Join("no-dir") + ": No such file or directory", true},
  };
  for (const Case& c : cases) {
    auto p = Subprocess::Start(c.options);
    ASSERT_FALSE(p.ok()) << c.name;
    EXPECT_EQ(p.error().message(), c.want) << c.name;
    EXPECT_EQ(Is(p.error(), ErrorKind::kNotFound), c.not_found) << c.name;
  }
}

TEST(SubprocessTest, RefusesOptionsItCannotHonour) {
  TempDir dir;
  testing::WriteFile(dir.Join("file"), "");
  struct Case {
    const char* name;
    SubprocessOptions options;
    std::string want;
  };
  SubprocessOptions detached_bound = Sh("true");
  detached_bound.detached = true;
  detached_bound.context = Context::Background();
  SubprocessOptions detached_captured = Sh("true");
  detached_captured.detached = true;
  detached_captured.output = OutputMode::kCapture;
  SubprocessOptions detached_callback = Sh("true");
  detached_callback.detached = true;
  detached_callback.output = OutputMode::kCallback;
  detached_callback.on_output = [](std::string_view) {};
  SubprocessOptions no_fd = Sh("true");
  no_fd.output = OutputMode::kFd;
  SubprocessOptions no_callback = Sh("true");
  no_callback.output = OutputMode::kCallback;
  SubprocessOptions file_as_dir = Sh("true");
  file_as_dir.dir = dir.Join("file");
  SubprocessOptions long_input = Sh("true");
  long_input.input = std::string(SubprocessOptions::kMaxInput + 1, 'x');
  SubprocessOptions two_inputs = Sh("true");
  two_inputs.input = "x";
  two_inputs.input_fd = 0;
  const Case cases[] = {
      {"detached and bound", detached_bound, "a detached process cannot be bound to a context"},
      {"detached and captured", detached_captured, "a detached process cannot have its output read"},
      {"detached with a callback", detached_callback, "a detached process cannot have its output read"},
      {"no output fd", no_fd, "output fd not set"},
      {"no output callback", no_callback, "output callback not set"},
      {"working directory is a file", file_as_dir, "chdir " + dir.Join("file") + ": Not a directory"},
      {"input longer than a pipe surely holds", long_input, "input of 4097 bytes: at most 4096 go to a child"},
      {"input and a descriptor", two_inputs, "input and input_fd both given: the child has one stdin"},
  };
  for (const Case& c : cases) {
    auto p = Subprocess::Start(c.options);
    ASSERT_FALSE(p.ok()) << c.name;
    EXPECT_EQ(p.error().message(), c.want) << c.name;
  }
}

TEST(SubprocessTest, FindsTheFirstExecutableOnPathAndRunsInTheGivenDirectory) {
  TempDir first, second, work;
  // A non-executable file of the same name earlier on PATH is passed over.
  testing::WriteFile(first.Join("tavrin-standin"), "#!/bin/sh\necho wrong\n", 0644);
  testing::WriteFile(second.Join("tavrin-standin"), "#!/bin/sh\necho \"$0|$1|$(pwd -P)\"\n", 0755);
  const char* old_path = std::getenv("PATH");
  ScopedEnv path("PATH", first.path() + ":" + second.path() + ":" + (old_path ? old_path : ""));
  SubprocessOptions o;
  o.program = "tavrin-standin";
  o.args = {"arg"};
  o.dir = work.path();
  char real[PATH_MAX];
  ASSERT_NE(::realpath(work.path().c_str(), real), nullptr);
  // argv[0] is the name as given; the kernel passes the script its resolved path as $0.
  EXPECT_EQ(MustRun(o).output, second.Join("tavrin-standin") + "|arg|" + real + "\n");
}

TEST(SubprocessTest, ContextEndKillsPromptly) {
  auto ctx = WithCancel(Context::Background());
  SubprocessOptions o;
  o.program = "sleep";
  o.args = {"1000"};
  o.output = OutputMode::kDiscard;
  o.context = ctx;
  auto p = MustStart(o);
  ASSERT_TRUE(p);
  EXPECT_FALSE(p->WaitFor(20ms).has_value());
  auto start = Clock::now();
  ctx->Cancel();
  auto status = p->WaitFor(kDeadline);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->String(), "signal: killed");
  EXPECT_LT(Clock::now() - start, 5s);

  // Run with a deadline ends the same way; an ended context starts nothing.
  auto timed = WithTimeout(Context::Background(), 100ms);
  auto r = base::Run(*timed, o);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->status.String(), "signal: killed");
  auto again = base::Run(*timed, o);
  ASSERT_FALSE(again.ok());
  EXPECT_TRUE(Is(again.error(), ErrorKind::kDeadlineExceeded));
}

TEST(SubprocessTest, ContextEndIsNotHeldUpByAGrandchildKeepingTheOutputOpen) {
  // Without a group only the child is killed; its background grandchild still holds the pipe.
  auto ctx = WithCancel(Context::Background());
  SubprocessOptions o = Sh("sleep 1000 & echo $!; wait");
  o.context = ctx;
  o.output = OutputMode::kCapture;
  auto p = MustStart(o);
  ASSERT_TRUE(p);
  ASSERT_TRUE(Eventually([&] { return p->Output().find('\n') != std::string::npos; }));
  pid_t grandchild = std::atoi(p->Output().c_str());
  ASSERT_GT(grandchild, 0);
  ctx->Cancel();
  auto status = p->WaitFor(kDeadline);
  ::kill(grandchild, SIGKILL);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->String(), "signal: killed");
  EXPECT_EQ(p->Output(), fmt::format("{}\n", grandchild));
}

// A password handed to a mount program goes this way: on its stdin, with no terminal to ask on.
TEST(SubprocessTest, InputArrivesOnStdinThenEnds) {
  SubprocessOptions o = Sh("cat; echo '|end'");
  o.input = "pass word\nsecond line";
  EXPECT_EQ(MustRun(o).output, "pass word\nsecond line|end\n");
  o.input = std::string(SubprocessOptions::kMaxInput, 'x');
  EXPECT_EQ(MustRun(o).output, std::string(SubprocessOptions::kMaxInput, 'x') + "|end\n");
  o.input.reset();
  EXPECT_EQ(MustRun(o).output, "|end\n");  // /dev/null
}

// A group of its own, or a session (and so a group) of its own: the context's end reaches the
// whole group, a grandchild included.
TEST(SubprocessTest, ContextEndKillsTheWholeGroup) {
  for (bool session : {false, true}) {
    SCOPED_TRACE(session ? "new session" : "new process group");
    auto ctx = WithCancel(Context::Background());
    SubprocessOptions o = Sh("sleep 1000 & wait");
    (session ? o.new_session : o.new_process_group) = true;
    o.context = ctx;
    o.output = OutputMode::kDiscard;
    auto p = MustStart(o);
    ASSERT_TRUE(p);
    pid_t pid = p->pid();
    GroupCleanup cleanup{pid};
    EXPECT_EQ(::getpgid(pid), pid);
    if (session) {
      EXPECT_EQ(::getsid(pid), pid);
    } else {
      EXPECT_EQ(::getsid(pid), ::getsid(0));
    }
    ASSERT_TRUE(Eventually([&] { return testing::ProcessGroupMembers(pid).size() == 2; })) << "no grandchild appeared";
    ctx->Cancel();
    ASSERT_TRUE(p->WaitFor(kDeadline).has_value());
    EXPECT_TRUE(Eventually([&] { return testing::ProcessGroupMembers(pid).empty(); }))
        << "a grandchild outlived the cancel";
  }
}

TEST(SubprocessTest, InterruptReachesTheGroupAndNoSignalFollowsTheExit) {
  SubprocessOptions o = Sh("sleep 1000; echo not reached");
  o.new_process_group = true;
  o.output = OutputMode::kCapture;
  auto p = MustStart(o);
  ASSERT_TRUE(p);
  GroupCleanup cleanup{p->pid()};
  ASSERT_TRUE(Eventually([&] { return testing::ProcessGroupMembers(p->pid()).size() == 2; }));
  ASSERT_TRUE(p->Signal(SIGINT).ok());
  auto status = p->WaitFor(kDeadline);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->String(), "signal: interrupt");
  EXPECT_EQ(p->Output(), "");
  EXPECT_TRUE(Eventually([&] { return testing::ProcessGroupMembers(p->pid()).empty(); }))
      << "the interrupt missed part of the group";
  auto late = p->Signal(SIGKILL);
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().message(), "os: process already finished");
}

TEST(SubprocessTest, WaitForTimesOutThenSeesTheExit) {
  SubprocessOptions o;
  o.program = "sleep";
  o.args = {"1000"};
  o.output = OutputMode::kDiscard;
  auto p = MustStart(o);
  ASSERT_TRUE(p);
  EXPECT_FALSE(p->WaitFor(50ms).has_value());
  EXPECT_FALSE(p->Exited());
  ASSERT_TRUE(p->Signal(SIGTERM).ok());
  auto status = p->WaitFor(kDeadline);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->String(), "signal: terminated");
  EXPECT_TRUE(p->Exited());
}

TEST(SubprocessTest, SeveralThreadsWaitAtOnce) {
  SubprocessOptions o;
  o.program = "sleep";
  o.args = {"1000"};
  o.output = OutputMode::kDiscard;
  auto p = MustStart(o);
  ASSERT_TRUE(p);
  std::atomic<int> waiting{0};
  std::vector<std::string> seen(3);
  std::vector<std::thread> waiters;
  for (auto& s : seen) {
    waiters.emplace_back([&] {
      waiting++;
      s = p->Wait().String();
    });
  }
  ASSERT_TRUE(Eventually([&] { return waiting.load() == 3; }));
  ASSERT_TRUE(p->Signal(SIGKILL).ok());
  for (auto& t : waiters) t.join();
  for (const auto& s : seen) EXPECT_EQ(s, "signal: killed");
  EXPECT_EQ(p->Wait().String(), "signal: killed");
}

TEST(SubprocessTest, ChildStartsWithSigintUnblockedAndNotIgnored) {
  // As the agent's threads do: SIGINT blocked (and here also ignored) in the spawning thread.
  sigset_t block, old_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGINT);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &block, &old_mask), 0);
  struct sigaction ignore {
  }, old_action{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGINT, &ignore, &old_action), 0);

  auto r = MustRun(Sh("kill -INT $$; sleep 5; echo survived"));

  ::sigaction(SIGINT, &old_action, nullptr);
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  EXPECT_EQ(r.status.String(), "signal: interrupt");
  EXPECT_EQ(r.output, "");
}

TEST(SubprocessTest, DestroyingTheHandleKillsAndReapsABoundChild) {
  auto ctx = WithCancel(Context::Background());
  SubprocessOptions o;
  o.program = "sleep";
  o.args = {"1000"};
  o.context = ctx;
  o.output = OutputMode::kCapture;
  auto p = MustStart(o);
  ASSERT_TRUE(p);
  pid_t pid = p->pid();
  ASSERT_EQ(::kill(pid, 0), 0);
  p.reset();
  // Reaped before the destructor returned: not even a zombie is left.
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
  ctx->Cancel();  // the removed binding does nothing now
}

TEST(SubprocessTest, DetachedChildOutlivesItsHandleAndIsStillReaped) {
  SubprocessOptions o;
  o.program = "sleep";
  o.args = {"1000"};
  o.output = OutputMode::kDiscard;
  o.detached = true;
  auto p = MustStart(o);
  ASSERT_TRUE(p);
  pid_t pid = p->pid();
  EXPECT_EQ(::getsid(pid), pid);
  p.reset();
  EXPECT_FALSE(Eventually([&] { return ::kill(pid, 0) != 0; }, 200ms)) << "detached child died with its handle";
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  EXPECT_TRUE(Eventually([&] { return ::kill(pid, 0) != 0 && errno == ESRCH; })) << "left as a zombie";

  SubprocessOptions bound = o;
  bound.context = Context::Background();
  EXPECT_FALSE(Subprocess::Start(bound).ok());
}

TEST(SubprocessTest, NoDescriptorLeaksIntoTheChild) {
  TempDir dir;
  // Opened without O_CLOEXEC, as a careless library might.
  int fd = ::open(dir.path().c_str(), O_RDONLY);
  ASSERT_GE(fd, 3);
  // /dev/fd lists the shell's own descriptors, on Linux and macOS alike.
  auto r = MustRun(Sh("i=3; while [ $i -lt 256 ]; do [ -e /dev/fd/$i ] && echo $i; i=$((i+1)); done; echo end"));
  ::close(fd);
  EXPECT_EQ(r.output, "end\n") << "descriptor " << fd << " was ours";
}

// A pipe given as standard input: the child reads what comes, and the end of it once the other end,
// which stays ours and reaches no child, is closed.
TEST(SubprocessTest, GivenInputIsTheChildsStandardInput) {
  int in[2];
  ASSERT_EQ(Pipe(in), 0);
  SubprocessOptions o = Sh("[ -p /dev/stdin ] && echo pipe; [ -e /dev/fd/$0 ] && echo leaked; cat; echo end");
  o.args.push_back(std::to_string(in[1]));
  o.input_fd = in[0];
  o.output = OutputMode::kCapture;
  auto p = MustStart(o);
  ASSERT_TRUE(p);
  ::close(in[0]);
  ASSERT_EQ(::write(in[1], "hello\n", 6), 6);
  EXPECT_FALSE(p->WaitFor(100ms).has_value());  // still reading while our end is open
  ::close(in[1]);
  auto status = p->WaitFor(kDeadline);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->Success());
  EXPECT_EQ(p->Output(), "pipe\nhello\nend\n");
}

// The default: the child writes to our own stdout and stderr (pointed at a file for the test).
TEST(SubprocessTest, InheritedOutputGoesToOurStdoutAndStderr) {
  TempDir dir;
  std::string path = dir.Join("inherited");
  int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(file, 0);
  std::fflush(stdout);
  std::fflush(stderr);
  int saved_out = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  int saved_err = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
  ASSERT_GE(saved_out, 0);
  ASSERT_GE(saved_err, 0);
  ::dup2(file, STDOUT_FILENO);
  ::dup2(file, STDERR_FILENO);
  auto p = Subprocess::Start(Sh("echo out; echo err >&2"));
  ExitStatus status;
  if (p.ok()) status = (*p)->Wait();
  ::dup2(saved_out, STDOUT_FILENO);
  ::dup2(saved_err, STDERR_FILENO);
  ::close(saved_out);
  ::close(saved_err);
  ::close(file);
  ASSERT_TRUE(p.ok()) << p.error().message();
  EXPECT_EQ(status.String(), "exit status 0");
  EXPECT_EQ(testing::ReadFile(path), "out\nerr\n");
}

// Stopped (SIGSTOP, as a debugger or the user's kill -STOP does), a child has not exited, and
// whatever ends it still reaches it.
TEST(SubprocessTest, AStoppedChildHasNotExitedAndStillEnds) {
  TempDir dir;
  const std::string go = dir.Join("go");
  enum class End { kTerminate, kInterrupt, kKill, kCancel, kDestroyHandle, kContinueAndFinish };
  struct Case {
    const char* name;
    End end;
    std::string want;
  };
  const Case cases[] = {
      // Signals other than SIGKILL wait while it is stopped: these come with a continue.
      {"terminate", End::kTerminate, "signal: terminated"},
      {"interrupt", End::kInterrupt, "signal: interrupt"},
      {"kill", End::kKill, "signal: killed"},
      {"context ends", End::kCancel, "signal: killed"},
      {"handle destroyed", End::kDestroyHandle, ""},
      // Continued, it is running again, not ended: it finishes by itself.
      {"continued", End::kContinueAndFinish, "exit status 3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(go.c_str());
    auto ctx = WithCancel(Context::Background());
    SubprocessOptions o;
    if (c.end == End::kContinueAndFinish) {
      o = Sh("while [ ! -e '" + go + "' ]; do sleep 0.05; done; exit 3");
    } else {
      o.program = "sleep";
      o.args = {"1000"};
    }
    o.output = OutputMode::kDiscard;
    o.context = ctx;
    auto p = MustStart(o);
    ASSERT_TRUE(p);
    const pid_t pid = p->pid();
    ASSERT_TRUE(p->Signal(SIGSTOP).ok());
    ASSERT_TRUE(Eventually([&] {
      siginfo_t info{};
      return ::waitid(P_PID, static_cast<id_t>(pid), &info, WSTOPPED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid &&
             info.si_code == CLD_STOPPED;
    })) << "never stopped";
    EXPECT_FALSE(p->WaitFor(200ms).has_value());
    EXPECT_FALSE(p->Exited());

    switch (c.end) {
      case End::kTerminate:
        ASSERT_TRUE(p->Signal(SIGTERM).ok());
        break;
      case End::kInterrupt:
        ASSERT_TRUE(p->Signal(SIGINT).ok());
        break;
      case End::kKill:
        ASSERT_TRUE(p->Signal(SIGKILL).ok());
        break;
      case End::kCancel:
        ctx->Cancel();
        break;
      case End::kDestroyHandle: {
        std::atomic<bool> destroyed{false};
        std::thread destroy([&] {
          p.reset();
          destroyed = true;
        });
        bool in_time = Eventually([&] { return destroyed.load(); }, kDeadline);
        if (!in_time) ::kill(pid, SIGKILL);  // lets the destructor return, so the test can fail
        destroy.join();
        EXPECT_TRUE(in_time) << "destroying the handle of a stopped child hung";
        // Killed and reaped before the destructor returned: not even a zombie is left.
        EXPECT_EQ(::kill(pid, 0), -1);
        EXPECT_EQ(errno, ESRCH);
        continue;
      }
      case End::kContinueAndFinish:
        ASSERT_TRUE(p->Signal(SIGCONT).ok());
        EXPECT_FALSE(p->WaitFor(200ms).has_value());
        EXPECT_FALSE(p->Exited());
        testing::WriteFile(go, "");
        break;
    }
    auto status = p->WaitFor(kDeadline);
    ASSERT_TRUE(status.has_value()) << "never ended";
    EXPECT_EQ(status->String(), c.want);
    EXPECT_TRUE(p->Exited());
  }
}

}  // namespace
}  // namespace tavrin::base
