// Installing a release: a private temporary file beside the executable, a trial start of it, the
// rename over the executable, and the restart asked of the application.
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <string_view>

#include "base/fs.h"
#include "base/strings.h"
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
  // Tried before anything is replaced: a new executable that cannot start leaves this process and
  // its executable as they are, and the next release can still be installed.
  if (base::Status st = TryExecutable(ctx, tmp_path, version); !st.ok()) {
    ::unlink(tmp_path.c_str());
    if (ctx->Done()) return false;
    SetError("The new version did not start: " + st.error().message());
    TLOG("[updater] new executable refused: {}", st.error().message());
    return true;
  }
  SetState(MakeState("restarting", version, 100, "Restarting with new version…"));
  if (base::Status st = ApplyUnix(exe_path, tmp_path); !st.ok()) {
    ::unlink(tmp_path.c_str());
    SetError("Failed to apply update: " + st.error().message());
    TLOG("[updater] apply failed: {}", st.error().message());
  }
  return true;
}

base::Status Updater::TryExecutable(const base::ContextPtr& ctx, const std::string& path, const std::string& version) {
  base::SubprocessOptions o;
  o.program = path;
  o.args = {"--version"};
  auto trial = base::WithTimeout(ctx, options_.trial_limit);
  auto run = base::Run(*trial, std::move(o));
  if (!run.ok()) return run.error();
  if (trial->Done() && !ctx->Done()) {
    return base::Errorf("--version: no answer within {}", base::FormatDuration(options_.trial_limit));
  }
  if (!run->status.Success()) return base::Errorf("--version: {}", run->status.String());
  std::string_view said = run->output;
  while (!said.empty() && std::isspace(static_cast<unsigned char>(said.back()))) said.remove_suffix(1);
  if (auto nl = said.rfind('\n'); nl != std::string_view::npos) said.remove_prefix(nl + 1);
  std::string_view want = version;
  if (!want.empty() && (want[0] == 'v' || want[0] == 'V')) want.remove_prefix(1);
  // Another version than announced would be offered the same update again at every check.
  if (said != want) return base::Errorf("it is version {}, not {}", base::Quote(said), want);
  TLOG("[updater] the new executable starts: v{}", said);
  return base::Ok();
}

base::Status Updater::ApplyUnix(const std::string& exe_path, const std::string& tmp_path) {
  TLOG("[updater] renaming {} → {}", tmp_path, exe_path);
  if (::rename(tmp_path.c_str(), exe_path.c_str()) != 0) {
    return base::Wrapf(base::ErrnoError(fmt::format("rename {} {}", tmp_path, exe_path), errno), "rename");
  }
  {
    base::MutexLock lock(mu_);
    restart_path_ = exe_path;
  }
  TLOG("[updater] restarting in place once the application has stopped");
  if (on_restart) on_restart();
  return base::Ok();
}

}  // namespace tavrin::updater
