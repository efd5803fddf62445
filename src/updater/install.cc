// Installing a release: a private temporary file beside the executable, the rename over it, and
// the new process started before a bounded shutdown.
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <thread>

#include "base/fs.h"
#include "base/mutex.h"
#include "base/subprocess.h"
#include "logging/log.h"
#include "updater/updater.h"

namespace tavrin::updater {
namespace {

// Beside the executable, so the final rename stays within one directory and replaces it in one step;
// mkstemp fills in the X's.
constexpr char kTempTemplate[] = "tavrin_update_tmp.XXXXXX";

class FileCloser {
 public:
  explicit FileCloser(int fd) : fd_(fd) {}
  ~FileCloser() { Close(); }
  FileCloser(const FileCloser&) = delete;
  FileCloser& operator=(const FileCloser&) = delete;

  // An executable still open for writing cannot be started.
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

std::string Dir(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

bool Updater::Install(const base::ContextPtr& ctx, const std::string& url, const FileInfo& file,
                      const std::string& version) {
  auto exe = options_.executable_path ? options_.executable_path() : base::ExecutablePath();
  if (!exe.ok()) {
    SetError("Could not locate current executable: " + exe.error().message());
    return true;
  }
  // A link is replaced at its target, and the link stays.
  char* real = ::realpath(exe->c_str(), nullptr);
  if (real == nullptr) {
    SetError("Could not locate current executable: " + base::ErrnoError("realpath " + *exe, errno).message());
    return true;
  }
  std::string exe_path(real);
  ::free(real);
  std::string tmp_path = base::JoinPath(Dir(exe_path), kTempTemplate);
  // A fresh name nobody could prepare, and the file verified is the file renamed: it is never
  // opened again by name.
  int fd = ::mkostemp(tmp_path.data(), O_CLOEXEC);
  if (fd < 0) {
    base::Error err = base::ErrnoError("mkstemp " + tmp_path, errno);
    SetError("Download failed: create temp file: " + err.message());
    TLOG("[updater] download failed: create temp file: {}", err.message());
    return true;
  }
  FileCloser closer(fd);

  if (base::Status st = DownloadWithProgress(ctx, url, fd, tmp_path, version, file); !st.ok()) {
    ::unlink(tmp_path.c_str());
    if (ctx->Done()) return false;  // shutdown: not a failed download
    SetError("Download failed: " + st.error().message());
    TLOG("[updater] download failed: {}", st.error().message());
    return true;
  }
  if (::fchmod(fd, 0755) != 0) {
    base::Error err = base::ErrnoError("chmod " + tmp_path, errno);
    ::unlink(tmp_path.c_str());
    SetError("Could not make binary executable: " + err.message());
    return true;
  }
  closer.Close();
  SetState(MakeState("applying", version, 100, "Download complete — applying update…"));
  TLOG("[updater] applying update to v{}", version);
  SetState(MakeState("restarting", version, 100, "Restarting with new version…"));
  if (base::Status st = ApplyUnix(exe_path, tmp_path); !st.ok()) {
    ::unlink(tmp_path.c_str());  // gone already when only the start failed
    SetError("Failed to apply update: " + st.error().message());
    TLOG("[updater] apply failed: {}", st.error().message());
  }
  return true;
}

base::Status Updater::ApplyUnix(const std::string& exe_path, const std::string& tmp_path) {
  TLOG("[updater] renaming {} → {}", tmp_path, exe_path);
  if (::rename(tmp_path.c_str(), exe_path.c_str()) != 0) {
    return base::Wrapf(base::ErrnoError(fmt::format("rename {} {}", tmp_path, exe_path), errno), "rename");
  }
  TLOG("[updater] launching new binary and exiting");
  base::SubprocessOptions opts;
  opts.program = exe_path;
  opts.args = options_.args;
  opts.output = base::OutputMode::kDiscard;
  // Its own session: it outlives this process, which ends in a moment.
  opts.detached = true;
  auto child = base::Subprocess::Start(std::move(opts));
  if (!child.ok()) return base::Wrapf(child.error(), "restart");
  RunShutdown();
  if (options_.exit) {
    options_.exit(0);
  } else {
    std::_Exit(0);
  }
  return base::Ok();
}

void Updater::RunShutdown() {
  if (!on_shutdown) return;
  struct Done {
    base::Mutex mu;
    base::CondVar cv;
    bool done GUARDED_BY(mu) = false;
  };
  auto done = std::make_shared<Done>();
  // Left behind if it overruns: the process exits regardless.
  std::thread([cb = on_shutdown, done] {
    cb();
    base::MutexLock lock(done->mu);
    done->done = true;
    done->cv.NotifyAll();
  }).detach();
  bool finished = false;
  {
    auto until = base::Clock::now() + options_.shutdown_limit;
    base::MutexLock lock(done->mu);
    while (!done->done && done->cv.WaitUntil(done->mu, until)) {
    }
    finished = done->done;
  }
  if (!finished) TLOG("[updater] shutdown timed out — forcing exit");
}

}  // namespace tavrin::updater
