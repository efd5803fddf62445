// Loading the settings: the env files in precedence order, then the environment, and the data
// directory made on the way.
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

base::Result<std::string> DefaultDataDir() {
  auto home = base::HomeDir();
  if (!home.ok()) return home.error();
  std::string dir = base::JoinPath(*home, "Library", "Application Support", "Tavrin");
  if (auto made = base::MkdirAll(dir, 0700); !made.ok()) return base::Error::Wrap("create data dir", made.error());
  return dir;
}

base::Result<Config> Load() {
  base::LoadEnvFile(".env", /*override=*/false);
  if (auto exe = base::ExecutablePath(); exe.ok()) {
    base::LoadEnvFile(base::JoinPath(std::filesystem::path(*exe).parent_path().string(), kEnvFileName),
                      /*override=*/true);
  }
  auto data_dir = DefaultDataDir();
  if (!data_dir.ok()) return base::Error::Wrap("data dir", data_dir.error());
  base::LoadEnvFile(base::JoinPath(*data_dir, kEnvFileName), /*override=*/true);

  Config cfg;
  cfg.server_url = EnvOr("WENDRAKE_SERVER_URL", base::kDefaultServerURL);
  cfg.downloads_url = EnvOr("WENDRAKE_DOWNLOADS_URL", base::kDefaultDownloadsURL);
  cfg.auth_token = EnvOr("WENDRAKE_AUTH_TOKEN", "");
  cfg.syncthing_port = 8384;
  cfg.syncthing_data_dir = base::JoinPath(*data_dir, "syncthing");
  cfg.data_dir = *data_dir;
  return cfg;
}

}  // namespace tavrin::config
