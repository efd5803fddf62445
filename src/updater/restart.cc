// The restart into the new executable: the same process, its image replaced, nothing of the old one
// carried over but the standard descriptors, the arguments and the environment.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/fd.h"
#include "base/strings.h"
#include "base/subprocess.h"
#include "logging/log.h"
#include "updater/updater.h"

// Ours, for a restart whose options carry no environment. Declared by hand: macOS declares it in no
// header, and an executable (which this library always ends up in) has it on both systems.
extern char** environ;  // NOLINT(readability-redundant-declaration)

namespace tavrin::updater {

void MarkDescriptorsCloseOnExec() {
  // The open descriptors, listed by both systems in /dev/fd; the directory's own is among them.
  if (DIR* dir = ::opendir("/dev/fd"); dir != nullptr) {
    int own = ::dirfd(dir);
    while (dirent* e = ::readdir(dir)) {
      char* end = nullptr;
      long fd = std::strtol(e->d_name, &end, 10);
      if (end == e->d_name || *end != '\0' || fd < 3 || fd == own) continue;
      (void)base::SetCloseOnExec(static_cast<int>(fd));
    }
    ::closedir(dir);
    return;
  }
  // Without the listing, every number up to the limit.
  long limit = ::sysconf(_SC_OPEN_MAX);
  if (limit < 0 || limit > (1 << 20)) limit = 1 << 20;
  for (int fd = 3; fd < limit; fd++) (void)base::SetCloseOnExec(fd);
}

base::Status ExecInPlace(const std::string& path, const std::vector<std::string>& argv,
                         const std::vector<std::string>& env) {
  std::vector<std::string> args = argv;
  std::vector<std::string> vars = env;
  std::vector<char*> arg_ptrs = base::NullTerminated(args);
  std::vector<char*> env_ptrs = base::NullTerminated(vars);
  MarkDescriptorsCloseOnExec();
  ::execve(path.c_str(), arg_ptrs.data(), env_ptrs.data());
  return base::ErrnoError("exec " + path, errno);
}

bool Updater::RestartPending() const {
  base::MutexLock lock(mu_);
  return !restart_path_.empty();
}

base::Status Updater::Restart() {
  std::string path;
  {
    base::MutexLock lock(mu_);
    path = restart_path_;
  }
  if (path.empty()) return base::Error("no new executable waits for a restart");
  std::vector<std::string> argv = {path};
  argv.insert(argv.end(), options_.args.begin(), options_.args.end());
  std::vector<std::string> env = options_.env;
  if (env.empty()) {
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  }
  TLOG("[updater] replacing this process with {}", base::Quote(path));
  base::Status st = options_.exec ? options_.exec(path, argv, env) : ExecInPlace(path, argv, env);
  if (st.ok()) return st;  // only a test's stand-in for exec returns here
  {
    base::MutexLock lock(mu_);
    restart_path_.clear();
  }
  SetError("Failed to apply update: restart: " + st.error().message());
  TLOG("[updater] restart failed: {} — carrying on with v{}", st.error().message(), options_.current);
  return st;
}

}  // namespace tavrin::updater
