#pragma once

// Running the engine as a supervised child, restarted when it dies and stopped with the agent.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/task_group.h"

namespace tavrin::syncthing {

class Client;

// Settings of the supervisor. The timing defaults are the production values; tests shorten them.
struct ProcessOptions {
  base::Duration poll_interval = std::chrono::milliseconds(500);  // between readiness probes
  base::Duration probe_timeout = std::chrono::seconds(10);        // one probe request
  base::Duration restart_delay = std::chrono::seconds(5);         // after an unexpected exit
  base::Duration stop_grace = std::chrono::seconds(10);           // from interrupt to kill
  std::optional<base::Duration> startup_grace;                    // ChooseGrace when unset
  // After the engine's web interface got its password: how long its API may take to go down for the
  // restart that applies it.
  base::Duration gui_restart_wait = std::chrono::seconds(5);
  // Where each launch is recorded for the next run of the agent (EndLeftover); none when empty.
  std::string record_path;
};

// Runs the engine as a supervised child: launches it, waits for its REST API, restarts it after an
// unexpected exit (at most kMaxRestarts exits over the object's life) and stops it on request.
//
// The engine runs as a monitor plus an inner engine in a process group of its own, so a signal to
// the monitor alone can orphan the inner engine with the port still bound. The engine is started in
// a session of its own and every kill reaches every process of that session; the interrupt goes to
// the monitor's group, and the monitor passes it on.
class Process {
 public:
  static constexpr int kMaxRestarts = 10;

  Process(std::string binary_path, std::string data_dir, int api_port, std::string api_key,
          ProcessOptions options = {});
  // Stops the engine and waits for the supervision and readiness tasks.
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // Ends an engine that an earlier run of the agent launched (found through record_path) and left
  // running, as a crash of the agent does; another engine is never touched. Call before Start.
  void EndLeftover(const base::ContextPtr& ctx);
  // Launches the engine and waits until its REST API answers or it exits; supervision then runs in
  // a task of its own and counts an exit before readiness as one of the restarts. An error only
  // when the engine could not be launched or stayed silent for the whole grace. Cancelling ctx
  // kills the engine at once, at any moment.
  base::Status Start(const base::ContextPtr& ctx);
  // Interrupts the engine and kills it if it has not exited after the stop grace. No restart follows.
  void Stop();
  // True from a successful readiness probe until the engine's next exit.
  bool IsRunning() const;
  // True once after an unreadable config.xml was replaced by the engine's fresh one: whatever the
  // agent set up in the engine has to be set up again.
  bool TakeFreshConfig();

  // Set before Start. on_ready runs in a task of its own after each successful launch; on_crash is
  // called once when supervision gives up.
  std::function<void()> on_ready;
  std::function<void(const base::Error&)> on_crash;

 private:
  struct Child;

  // Ok once the engine is ready, and also when it exited first (unless Stop ended it): supervise
  // sees that exit.
  base::Status Launch(const base::ContextPtr& ctx);
  // The launch's steps. The log is opened in the data directory, which is made first.
  base::Result<int> OpenEngineLog() const;
  // Starts the engine writing to log_fd (closed here), bound to ctx, as the child supervision waits on.
  base::Result<std::shared_ptr<Child>> StartChild(const base::ContextPtr& ctx, int log_fd);
  // Probes until the REST API answers, the child exits or the startup grace runs out.
  base::Status AwaitReady(const base::ContextPtr& ctx, const Child& child);
  base::Status ExitedDuringStartup(const Child& child);
  // kLocked: the password was set now, and the API, which restarts to apply it, has to be probed again.
  enum class GuiLock { kLocked, kAlreadyLocked, kFailed };
  // Gives the engine's web interface a password when it has none.
  GuiLock LockEngineGUI(const base::ContextPtr& ctx, const Client& probe) const;
  // Once the engine has read its configuration: the copy to restore should config.xml become unreadable.
  void KeepGoodConfig() const;
  void MarkReady();
  void Supervise(const base::ContextPtr& ctx);
  // After an exit: when the launch could not read config.xml, puts the last good copy in its place,
  // or has the engine start afresh when there is none or it failed too.
  void RepairUnreadableConfig(const Child& child);
  // Waits out the restart delay; false when ctx ended or Stop was called meanwhile.
  bool WaitBeforeRestart(const base::ContextPtr& ctx);

  const std::string binary_path_;
  const std::string data_dir_;
  const int api_port_;
  const std::string api_key_;
  const ProcessOptions options_;

  mutable base::Mutex mu_;
  std::shared_ptr<Child> cmd_ GUARDED_BY(mu_);
  int restarts_ GUARDED_BY(mu_) = 0;
  bool stopped_ GUARDED_BY(mu_) = false;
  bool api_ready_ GUARDED_BY(mu_) = false;
  base::ContextPtr restart_wait_ GUARDED_BY(mu_);    // cancelled by Stop to end the restart wait
  bool good_copy_restored_ GUARDED_BY(mu_) = false;  // since the last readiness
  bool fresh_config_ GUARDED_BY(mu_) = false;

  base::TaskGroup tasks_;
};

}  // namespace tavrin::syncthing
