// Keeping and restoring the engine's last good configuration.
#include "syncthing/config_repair.h"

#include <stdio.h>
#include <sys/stat.h>

#include <cerrno>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "base/fs.h"
#include "logging/log.h"

namespace tavrin::syncthing {

bool ConfigUnreadable(std::string_view output) {
  // The engine's words (1.19) for a config.xml it could not parse, cut or empty.
  return output.find("Failed to initialize config: failed to load config") != std::string_view::npos;
}

base::Status KeepGoodConfig(const std::string& home) {
  auto config = base::ReadFile(base::JoinPath(home, "config.xml"));
  if (!config.ok()) return config.error();
  return base::WriteFile(base::JoinPath(home, kGoodConfigName), *config, 0600);
}

void KeepConfigCopy(const std::string& home) {
  base::Status st = KeepGoodConfig(home);
  if (!st.ok() && !base::Is(st.error(), base::ErrorKind::kNotFound)) {
    TLOG("[syncthing] keep a copy of the configuration: {}", st.error().message());
  }
}

base::Result<ConfigRepair> RepairConfig(const std::string& home, std::chrono::system_clock::time_point now,
                                        bool use_good_copy) {
  const std::string config = base::JoinPath(home, "config.xml");
  ConfigRepair out;
  out.damaged_path = config + fmt::format(".damaged-{:%Y%m%d-%H%M%S}", fmt::gmtime(now));
  if (::rename(config.c_str(), out.damaged_path.c_str()) != 0) {
    return base::ErrnoError("keep " + config + " as " + out.damaged_path, errno);
  }
  if (!use_good_copy) return out;
  auto good = base::ReadFile(base::JoinPath(home, kGoodConfigName));
  if (!good.ok()) {
    if (base::Is(good.error(), base::ErrorKind::kNotFound)) return out;
    return good.error();
  }
  if (base::Status st = base::WriteFile(config, *good, 0600); !st.ok()) return st.error();
  out.restored = true;
  return out;
}

}  // namespace tavrin::syncthing
