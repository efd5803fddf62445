#include "config/config.h"

#include <cstdlib>
#include <filesystem>

#include "base/build_info.h"
#include "base/env_file.h"
#include "base/fs.h"

namespace tavrin::config {
namespace {

constexpr char kEnvFileName[] = "wendrake.env";

std::string EnvOr(const char* name, const std::string& fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? std::string(value) : fallback;
}

}  // namespace

base::Result<std::string> defaultDataDir() {
  auto home = base::HomeDir();
  if (!home.ok()) return home.error();
  std::string dir = base::JoinPath(*home, "Library", "Application Support", "Tavrin");
  if (auto made = base::MkdirAll(dir, 0700); !made.ok()) return base::Error::Wrap("create data dir", made.error());
  return dir;
}

base::Result<Config> Load() {
  base::LoadEnvFile(".env", /*override=*/false);
  if (auto exe = base::ExecutablePath(); exe.ok()) {
    base::LoadEnvFile(base::JoinPath(std::filesystem::path(*exe).parent_path().string(), kEnvFileName), /*override=*/true);
  }
  auto dataDir = defaultDataDir();
  if (!dataDir.ok()) return base::Error::Wrap("data dir", dataDir.error());
  base::LoadEnvFile(base::JoinPath(*dataDir, kEnvFileName), /*override=*/true);

  Config cfg;
  cfg.ServerURL = EnvOr("WENDRAKE_SERVER_URL", base::kDefaultServerURL);
  cfg.DownloadsURL = EnvOr("WENDRAKE_DOWNLOADS_URL", base::kDefaultDownloadsURL);
  cfg.AuthToken = EnvOr("WENDRAKE_AUTH_TOKEN", "");
  cfg.SyncthingPort = 8384;
  cfg.SyncthingDataDir = base::JoinPath(*dataDir, "syncthing");
  cfg.DataDir = *dataDir;
  return cfg;
}

}  // namespace tavrin::config
