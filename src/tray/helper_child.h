#pragma once

// The menu-bar helper's process. Its standard input is a pipe whose other end, the lifeline, only
// this process holds: close-on-exec and never handed to another child. However the agent ends
// (SIGKILL and crashes included, where nothing of ours runs) the kernel closes that end, the helper
// reads end of file and ends itself, so launchd's next agent does not find a second item beside its own.

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/subprocess.h"

namespace tavrin::tray {

class HelperChild {
 public:
  // Starts the program (a path) in a process group of its own, with the lifeline as its standard
  // input and one pipe for its standard output and error. Nothing else of ours is inherited, and
  // its signals start unblocked at their defaults.
  static base::Result<std::unique_ptr<HelperChild>> Start(const std::string& program,
                                                          const std::vector<std::string>& args);
  // Kills the group if it still runs, reaps the child and closes every descriptor.
  ~HelperChild();
  HelperChild(const HelperChild&) = delete;
  HelperChild& operator=(const HelperChild&) = delete;

  pid_t pid() const { return pid_; }

  // Hands the output to on_output, in chunks as it comes, until the helper and whatever it started
  // have closed it; then reaps the helper and tells how it ended. When ctx ends first, the group is
  // killed with SIGKILL and what was already written is still handed over.
  base::ExitStatus Run(const base::ContextPtr& ctx, const std::function<void(std::string_view)>& on_output);

  // Closes this end of the lifeline, as the end of the agent does; from any thread.
  void CloseLifeline();
  // This end of the lifeline; -1 once closed.
  int Lifeline();

 private:
  HelperChild() = default;
  void Kill();
  void Wake();
  void Reap();

  pid_t pid_ = -1;
  int output_ = -1;  // the read end of its standard output and error
  int wake_r_ = -1;  // written when ctx ends, to stop reading the output
  int wake_w_ = -1;
  base::Mutex mu_;
  int lifeline_ GUARDED_BY(mu_) = -1;  // the write end of the helper's standard input
  // Seen by waitid before reaping: from then on the pid may be another process's and is not signalled.
  bool exited_ GUARDED_BY(mu_) = false;
  bool reaped_ = false;  // only the thread of Run and the destructor, one after the other
  base::ExitStatus status_;
};

}  // namespace tavrin::tray
