#pragma once

// Self-update: checks the downloads server's release manifest on a schedule and on request, and when
// a newer release is published downloads it beside the running executable, verifies it, makes sure
// it starts, renames it over the running executable and, once the application has stopped, replaces
// this process with it: the same process, so launchd (or whatever supervises the agent) keeps it.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "updater/manifest.h"

namespace tavrin::base {
class HttpClient;
}

namespace tavrin::updater {

// The updater's progress as the dashboard shows it.
struct State {
  std::string status;  // "idle", "checking", "up_to_date", "available", "downloading", "applying",
                       // "restarting" or "error"
  std::string current_version;
  std::string latest_version;
  int download_pct = 0;
  std::string message;
  std::string error;
};

// "512 B", "1.5 KB", "9.5 MB".
std::string FormatBytes(uint64_t count);

struct Options {
  std::string manifest_url;  // the downloads URL followed by "/releases/version.json"; https or loopback
  std::string current;       // the running version, without a leading "v"
  std::string platform = PlatformKey();
  // Base64 ed25519 key the manifest must be signed with, and then its SHA-256 for the executable too;
  // empty: the signature is not checked, and the checksum only when the manifest gives one.
  std::string release_public_key;
  // The command-line arguments the new executable is started with, program name excluded.
  std::vector<std::string> args;
  // Its environment, "NAME=value" entries: the one this process was started with, since the env
  // files have added to ours since. Ours as it is when empty.
  std::vector<std::string> env;

  // Production values; tests shorten them.
  base::Duration request_timeout = std::chrono::seconds(60);  // per request, whole body included
  base::Duration first_check = std::chrono::seconds(30);
  base::Duration check_interval = std::chrono::hours(4);  // from the end of one run to the next
  // For the new executable's "--version", its first start on this computer (which a Mac may spend
  // checking its signature).
  base::Duration trial_limit = std::chrono::seconds(30);
  // The most a download may bring when the manifest gives no size: a release is tens of megabytes,
  // and a server sending without end must not fill the disk beside the executable.
  std::uint64_t max_unsized_download = std::uint64_t{512} << 20;

  // Where the running executable is; tests point it at a file of their own.
  std::function<base::Result<std::string>()> executable_path;  // base::ExecutablePath when unset
  // Replaces the process image and returns only on failure: ExecInPlace when unset; tests record
  // the call, an Ok standing for the replaced process.
  std::function<base::Status(const std::string& path, const std::vector<std::string>& argv,
                             const std::vector<std::string>& env)>
      exec;
};

// Replaces this process with the program at path, keeping its pid, and so its place under launchd,
// systemd or a terminal. Every descriptor above 2 is marked close-on-exec first: the log file, the
// sockets and the pipes of this image must not reach the next one. The calling thread's signal mask
// is kept, so a shutdown signal that arrives meanwhile waits, blocked, for the new image's signal
// task. Returns only on failure, with every descriptor still open.
base::Status ExecInPlace(const std::string& path, const std::vector<std::string>& argv,
                         const std::vector<std::string>& env);

// Marks every open descriptor above 2 close-on-exec.
void MarkDescriptorsCloseOnExec();

class Updater {
 public:
  explicit Updater(Options options);
  // Waits for a run started by TriggerNow; cancel its context first to make that quick.
  ~Updater();
  Updater(const Updater&) = delete;
  Updater& operator=(const Updater&) = delete;

  // Set before Run or TriggerNow. on_state_change is called after every change, outside the lock;
  // on_restart asks the application to stop once the new executable is in place, so that Restart
  // can run it.
  std::function<void(const updater::State&)> on_state_change;
  std::function<void()> on_restart;

  updater::State State() const;

  // The schedule: a check after first_check, then check_interval after the end of each check, until
  // ctx ends. A scheduled check that falls due during a manual run is skipped.
  void Run(const base::ContextPtr& ctx);

  // Starts a check in a task of its own unless one is under way; returns at once.
  void TriggerNow(const base::ContextPtr& ctx);

  // One check in the calling task, unless one is under way (then false).
  bool CheckNow(const base::ContextPtr& ctx, bool manual);

  // Whether a new executable is in place and waits for Restart.
  bool RestartPending() const;
  // Replaces this process with the new executable (ExecInPlace), with the same arguments and the
  // environment of the options. Only once the application has stopped: the engine stopped, the
  // dashboard's port released, the menu-bar helper gone. Returns only on failure, which it logs
  // and shows in the state; this process then carries on as it was.
  base::Status Restart();

 private:
  bool TryBegin();
  void End();
  void CheckAndApply(const base::ContextPtr& ctx, bool manual);
  // The decoded manifest; body, when given, receives it as sent, for the signature check.
  base::Result<Manifest> FetchManifest(const base::ContextPtr& ctx, std::string* body = nullptr);
  // False when shutdown cut the download short: nothing was reported, the caller puts the state back.
  bool Install(const base::ContextPtr& ctx, const std::string& url, const FileInfo& file, const std::string& version);
  // Writes the download to fd (path names it in errors) and checks it as it comes.
  base::Status DownloadWithProgress(const base::ContextPtr& ctx, const std::string& url, int fd,
                                    const std::string& path, const std::string& version, const FileInfo& file);
  // Runs the downloaded executable with "--version": it must start here and tell the version the
  // manifest announced.
  base::Status TryExecutable(const base::ContextPtr& ctx, const std::string& path, const std::string& version);
  base::Status ApplyUnix(const std::string& exe_path, const std::string& tmp_path);
  void SetState(const updater::State& s);
  // Puts back the state a cancelled check found, without telling on_state_change: nothing happened.
  void RestoreState(const updater::State& s);
  void SetError(const std::string& text);
  updater::State MakeState(std::string status, std::string latest, int pct, std::string message) const;

  const Options options_;
  std::unique_ptr<base::HttpClient> http_;

  mutable base::Mutex mu_;
  updater::State state_ GUARDED_BY(mu_);
  bool running_ GUARDED_BY(mu_) = false;      // a run is under way, set in the same step that tests the status
  std::string restart_path_ GUARDED_BY(mu_);  // the executable renamed into place, until Restart

  // Runs started by TriggerNow: detached and counted, so the destructor can wait for them.
  base::Mutex tasks_mu_;
  base::CondVar tasks_cv_;
  int tasks_ GUARDED_BY(tasks_mu_) = 0;
};

}  // namespace tavrin::updater
