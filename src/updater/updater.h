#pragma once

// Self-update: checks the downloads server's release manifest on a schedule and on request, and when
// a newer release is published downloads it beside the running executable, verifies it, renames it
// over the running executable and starts it in place of this process.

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

  // Production values; tests shorten them.
  base::Duration request_timeout = std::chrono::seconds(60);  // per request, whole body included
  base::Duration first_check = std::chrono::seconds(30);
  base::Duration check_interval = std::chrono::hours(4);  // from the end of one run to the next
  base::Duration shutdown_limit = std::chrono::seconds(3);
  // The most a download may bring when the manifest gives no size: a release is tens of megabytes,
  // and a server sending without end must not fill the disk beside the executable.
  std::uint64_t max_unsized_download = std::uint64_t{512} << 20;

  // Where the running executable is; tests point it at a file of their own.
  std::function<base::Result<std::string>()> executable_path;  // base::ExecutablePath when unset
  // Ends the process once the new executable runs; tests record the call instead.
  std::function<void(int)> exit;  // std::_Exit when unset
};

class Updater {
 public:
  explicit Updater(Options options);
  // Waits for a run started by TriggerNow; cancel its context first to make that quick.
  ~Updater();
  Updater(const Updater&) = delete;
  Updater& operator=(const Updater&) = delete;

  // Set before Run or TriggerNow. on_state_change is called after every change, outside the lock;
  // on_shutdown asks the application to shut down before the restart.
  std::function<void(const updater::State&)> on_state_change;
  std::function<void()> on_shutdown;

  updater::State State() const;

  // The schedule: a check after first_check, then check_interval after the end of each check, until
  // ctx ends. A scheduled check that falls due during a manual run is skipped.
  void Run(const base::ContextPtr& ctx);

  // Starts a check in a task of its own unless one is under way; returns at once.
  void TriggerNow(const base::ContextPtr& ctx);

  // One check in the calling task, unless one is under way (then false).
  bool CheckNow(const base::ContextPtr& ctx, bool manual);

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
  base::Status ApplyUnix(const std::string& exe_path, const std::string& tmp_path);
  void RunShutdown();
  void SetState(const updater::State& s);
  // Puts back the state a cancelled check found, without telling on_state_change: nothing happened.
  void RestoreState(const updater::State& s);
  void SetError(const std::string& text);
  updater::State MakeState(std::string status, std::string latest, int pct, std::string message) const;

  const Options options_;
  std::unique_ptr<base::HttpClient> http_;

  mutable base::Mutex mu_;
  updater::State state_ GUARDED_BY(mu_);
  bool running_ GUARDED_BY(mu_) = false;  // a run is under way, set in the same step that tests the status

  // Runs started by TriggerNow: detached and counted, so the destructor can wait for them.
  base::Mutex tasks_mu_;
  base::CondVar tasks_cv_;
  int tasks_ GUARDED_BY(tasks_mu_) = 0;
};

}  // namespace tavrin::updater
