// Where the engine program is found, and how long its first answer may take.
#include "syncthing/binary.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

#include "base/build_info.h"
#include "base/fs.h"
#include "base/strings.h"
#include "base/subprocess.h"

namespace tavrin::syncthing {
namespace {

constexpr char kProgram[] = "syncthing";

enum class Presence { kPresent, kMissing, kUnknown };

Presence Examine(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return Presence::kPresent;
  return errno == ENOENT ? Presence::kMissing : Presence::kUnknown;
}

}  // namespace

bool IsExecutable(const std::string& path) { return base::IsExecutableFile(path); }

std::chrono::seconds ChooseGrace(const std::string& data_dir) {
  using namespace std::chrono_literals;
  // Anything but a clear "not there" counts as a config present: the short grace is the safe guess.
  if (Examine(base::JoinPath(data_dir, "config.xml")) == Presence::kMissing) return 180s;
  if (Examine(base::JoinPath(data_dir, "CURRENT")) == Presence::kPresent &&
      Examine(base::JoinPath(data_dir, "index.db")) == Presence::kMissing) {
    return 300s;
  }
  return 120s;
}

base::Result<std::string> ResolveBinary() {
  return detail::ResolveBinaryFrom(base::ExecutablePath(), PackageManagerDirs());
}

std::vector<std::string> PackageManagerDirs(std::string_view os) {
  if (os == "darwin") return {"/opt/homebrew/bin", "/usr/local/bin"};
  return {};
}

namespace detail {

base::Result<std::string> ResolveBinaryFrom(const base::Result<std::string>& executable_path,
                                            const std::vector<std::string>& package_dirs) {
  if (executable_path.ok()) {
    const std::string& exe = *executable_path;
    auto slash = exe.rfind('/');
    std::string dir = slash == std::string::npos ? "." : exe.substr(0, slash);
    std::string beside = base::JoinPath(dir.empty() ? "/" : dir, kProgram);
    if (IsExecutable(beside)) return beside;
  }
  if (const char* env = std::getenv("SYNCTHING_BIN"); env != nullptr && *env != '\0') {
    if (IsExecutable(env)) return std::string(env);
    return base::Errorf("SYNCTHING_BIN={} is not executable", base::Quote(env));
  }
  if (auto found = base::LookPath(kProgram); found.ok()) return *found;
  for (const std::string& dir : package_dirs) {
    std::string candidate = base::JoinPath(dir, kProgram);
    if (IsExecutable(candidate)) return candidate;
  }
  return base::Error(fmt::format("syncthing binary not found; install syncthing or set SYNCTHING_BIN\n"
                                 "Download: {}",
                                 base::kEngineDownloadURL),
                     base::ErrorKind::kNotFound);
}

}  // namespace detail
}  // namespace tavrin::syncthing
