#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "base/fs.h"
#include "base/subprocess.h"
#include "logging/log.h"
#include "updater/updater.h"

namespace tavrin::updater {
namespace {

// Beside the executable, so the final rename stays within one directory and replaces it in one step.
constexpr char kTempName[] = "tavrin_update_tmp";

std::string Dir(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

bool Updater::install(const base::ContextPtr& ctx, const std::string& url, const FileInfo& file,
                      const std::string& version) {
  auto exe = options_.executablePath ? options_.executablePath() : base::ExecutablePath();
  if (!exe.ok()) {
    setError("Could not locate current executable: " + exe.error().message());
    return true;
  }
  // A link is replaced at its target, and the link stays.
  char* real = ::realpath(exe->c_str(), nullptr);
  if (real == nullptr) {
    setError("Could not locate current executable: " + base::ErrnoError("realpath " + *exe, errno).message());
    return true;
  }
  std::string exePath(real);
  ::free(real);
  std::string tmpPath = base::JoinPath(Dir(exePath), kTempName);

  if (base::Status st = downloadWithProgress(ctx, url, tmpPath, version, file); !st.ok()) {
    ::unlink(tmpPath.c_str());
    if (ctx->Done()) return false;  // shutdown: not a failed download
    setError("Download failed: " + st.error().message());
    TLOG("[updater] download failed: {}", st.error().message());
    return true;
  }
  if (::chmod(tmpPath.c_str(), 0755) != 0) {
    base::Error err = base::ErrnoError("chmod " + tmpPath, errno);
    ::unlink(tmpPath.c_str());
    setError("Could not make binary executable: " + err.message());
    return true;
  }
  setState(makeState("applying", version, 100, "Download complete — applying update…"));
  TLOG("[updater] applying update to v{}", version);
  setState(makeState("restarting", version, 100, "Restarting with new version…"));
  if (base::Status st = applyUnix(exePath, tmpPath); !st.ok()) {
    ::unlink(tmpPath.c_str());  // gone already when only the start failed
    setError("Failed to apply update: " + st.error().message());
    TLOG("[updater] apply failed: {}", st.error().message());
  }
  return true;
}

base::Status Updater::applyUnix(const std::string& exePath, const std::string& tmpPath) {
  TLOG("[updater] renaming {} → {}", tmpPath, exePath);
  if (::rename(tmpPath.c_str(), exePath.c_str()) != 0) {
    return base::Wrapf(base::ErrnoError(fmt::format("rename {} {}", tmpPath, exePath), errno), "rename");
  }
  TLOG("[updater] launching new binary and exiting");
  base::SubprocessOptions opts;
  opts.program = exePath;
  opts.args = options_.args;
  opts.output = base::OutputMode::kDiscard;
  // Its own session: it outlives this process, which ends in a moment.
  opts.detached = true;
  auto child = base::Subprocess::Start(std::move(opts));
  if (!child.ok()) return base::Wrapf(child.error(), "restart");
  runShutdown();
  if (options_.exit) {
    options_.exit(0);
  } else {
    std::_Exit(0);
  }
  return base::Ok();
}

void Updater::runShutdown() {
  if (!OnShutdown) return;
  struct Done {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
  };
  auto done = std::make_shared<Done>();
  // Left behind if it overruns: the process exits regardless.
  std::thread([cb = OnShutdown, done] {
    cb();
    std::lock_guard lock(done->mu);
    done->done = true;
    done->cv.notify_all();
  }).detach();
  bool finished = false;
  {
    std::unique_lock lock(done->mu);
    finished = done->cv.wait_for(lock, options_.shutdownLimit, [&] { return done->done; });
  }
  if (!finished) TLOG("[updater] shutdown timed out — forcing exit");
}

}  // namespace tavrin::updater
