#pragma once

// Child programs run without a shell, their output and their end tied to whoever started them.

#include <sys/types.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace tavrin::base {

// How a child ended, with its text: "exit status 1", "signal: killed".
struct ExitStatus {
  int code = -1;   // the exit code when the child exited by itself, else -1
  int signal = 0;  // the signal that ended it, else 0
  bool core_dumped = false;

  bool Success() const { return signal == 0 && code == 0; }
  std::string String() const;
};

// Ok for a successful exit, else an error whose text is the status ("exit status 2"), for callers
// that treat any failure of the program as an error.
Status ExitStatusError(const ExitStatus& status);

// Where the child's stdout and stderr go; both always go to the same place, so their order is kept.
enum class OutputMode {
  kInherit,   // our own stdout and stderr
  kDiscard,   // /dev/null
  kFd,        // output_fd, opened by the caller (e.g. a log file opened for appending)
  kCapture,   // collected into Subprocess::Output()
  kCallback,  // handed to on_output in chunks, on a thread of the Subprocess
};

struct SubprocessOptions {
  // A path, or a bare name looked up in our PATH. argv[0] is this text as given.
  std::string program;
  std::vector<std::string> args;  // argv[1..], passed verbatim: no shell is involved

  // With inherit_env the child gets our environment with `env` set on top; without it, `env` only.
  bool inherit_env = true;
  std::vector<std::pair<std::string, std::string>> env;

  std::string dir;  // working directory; ours when empty

  // Becomes the child's standard input, which is /dev/null when -1; stays owned by the caller.
  int input_fd = -1;

  OutputMode output = OutputMode::kInherit;
  int output_fd = -1;                               // for kFd; stays owned by the caller
  std::function<void(std::string_view)> on_output;  // for kCallback

  // The child leads a new process group, and Signal() and the context's kill reach the whole group.
  bool new_process_group = false;

  // The child leads a session of its own (and so a group, as above), without a controlling
  // terminal: a program that would ask for a password on the terminal reads its stdin instead.
  bool new_session = false;

  // What the child reads on its stdin, which then ends; at most kMaxInput bytes, which the pipe
  // holds whole, so that handing it over never waits for the child. Without it stdin is /dev/null.
  std::optional<std::string> input;
  static constexpr size_t kMaxInput = 4096;

  // When set, the child (its group, if it has one) is killed with SIGKILL as soon as this ends.
  ContextPtr context;

  // The child gets a session of its own and survives our exit; destroying the handle leaves it
  // running. It cannot be bound to a context nor have its output captured.
  bool detached = false;
};

// The NULL-terminated array exec and posix_spawn take; it points into the strings, which must
// outlive its use.
std::vector<char*> NullTerminated(std::vector<std::string>& strings);

// A child process started with posix_spawn (never through a shell). stdin is /dev/null unless
// input or input_fd is given. The child
// starts with no blocked signals and default handling of the usual termination signals, whatever
// the mask of the starting thread, and inherits no descriptors beyond 0, 1 and 2.
//
// One thread per child waits for it and reaps it (plus one that reads its output when piped), so
// no zombies are left and SIGCHLD is not used; SIGCHLD must not be set to SIG_IGN in this process.
//
// Destroying the handle of a child that is not detached kills it (its group, if it has one) and
// reaps it before returning. A detached child is left running and still reaped if it exits while
// we live.
class Subprocess {
 public:
  static Result<std::shared_ptr<Subprocess>> Start(SubprocessOptions options);

  ~Subprocess();
  Subprocess(const Subprocess&) = delete;
  Subprocess& operator=(const Subprocess&) = delete;

  pid_t pid() const { return pid_; }

  // Sends the signal to the child, or to its group when it has one. Fails once the child has
  // exited: its pid may then belong to another process. SIGTERM, SIGINT, SIGHUP and SIGQUIT are
  // followed by SIGCONT, so that a stopped child can act on them; SIGKILL ends a stopped one anyway.
  Status Signal(int sig);

  // Blocks until the child has exited, been reaped and its output has been read to the end. Any
  // number of threads may wait at once; all get the same status. A stopped child has not exited.
  ExitStatus Wait();
  // As Wait, but gives up after the duration.
  std::optional<ExitStatus> WaitFor(Duration timeout);
  bool Exited() const;

  // The captured output so far (kCapture); complete once Wait has returned.
  std::string Output() const;

 private:
  struct State;
  Subprocess() = default;

  // The waiter, and the reader of out_fd (the output pipe's read end; -1 when not piped). Without
  // the waiter nothing would reap the child, so on failure the child is ended here.
  Status StartThreads(int out_fd, std::function<void(std::string_view)> on_output, const std::string& program);
  void KillWhenDone(ContextPtr context);

  pid_t pid_ = -1;
  bool detached_ = false;
  std::shared_ptr<State> state_;
  std::thread waiter_;
  std::thread reader_;
  ContextPtr context_;
  Context::CallbackId cancel_id_ = 0;
};

struct RunResult {
  ExitStatus status;
  std::string output;  // stdout and stderr together
};

// Runs the program to completion, capturing stdout and stderr together, and kills it if the context
// ends first (its status then reads "signal: killed"). A failing exit is not an error here: callers
// decide, with ExitStatusError where any failure counts. Errors are for a program that could not be
// started, or a context that had already ended.
Result<RunResult> Run(const Context& ctx, SubprocessOptions options);

// The path a bare program name resolves to through our PATH, like a shell finds it; a name with a
// slash is returned as is. Not found: kNotFound, `exec: "name": executable file not found in $PATH`.
Result<std::string> LookPath(const std::string& name);

}  // namespace tavrin::base
