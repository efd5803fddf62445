#pragma once

// The agent's settings at startup: account server, downloads, engine port and data directory.

#include <string>

#include "base/error.h"

namespace tavrin::config {

// The settings of the running process, read once at startup. The agent changes auth_token and
// server_url while it runs, under its own lock; a non-empty auth_token means a user is signed in.
struct Config {
  std::string server_url;
  std::string downloads_url;
  std::string auth_token;
  int syncthing_port = 8384;
  std::string syncthing_data_dir;
  std::string syncthing_api_key;
  std::string data_dir;
};

// Gathers the settings from env files and the environment and makes sure the data directory exists.
// Precedence, highest first: the data directory's wendrake.env, the executable directory's
// wendrake.env, the process environment, the working directory's .env.
base::Result<Config> Load();

// HOME/Library/Application Support/Tavrin, created with 0700 when missing.
base::Result<std::string> DefaultDataDir();

}  // namespace tavrin::config
