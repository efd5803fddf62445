#pragma once

#include <string>

#include "base/error.h"

namespace tavrin::config {

// The settings of the running process, read once at startup. The agent changes AuthToken and
// ServerURL while it runs, under its own lock; a non-empty AuthToken means a user is signed in.
struct Config {
  std::string ServerURL;
  std::string DownloadsURL;
  std::string AuthToken;
  int SyncthingPort = 8384;
  std::string SyncthingDataDir;
  std::string SyncthingAPIKey;
  std::string DataDir;
};

// Gathers the settings from env files and the environment and makes sure the data directory exists.
// Precedence, highest first: the data directory's wendrake.env, the executable directory's
// wendrake.env, the process environment, the working directory's .env.
base::Result<Config> Load();

// HOME/Library/Application Support/Tavrin, created with 0700 when missing.
base::Result<std::string> defaultDataDir();

}  // namespace tavrin::config
