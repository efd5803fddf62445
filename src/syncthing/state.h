#pragma once

// The engine's API key and device ID, kept across starts in the data directory.

#include <string>

#include "base/error.h"

namespace tavrin::syncthing {

// The engine's API key, made once and reused on every start, from "st_state.json" in data_dir.
// A file that is missing, damaged or holds an empty key is replaced by one with a new key.
base::Result<std::string> LoadOrCreateAPIKey(const std::string& data_dir);

// Records the engine's device ID beside the key; an empty ID leaves "device_id" out.
base::Status SaveDeviceID(const std::string& data_dir, const std::string& device_id);

}  // namespace tavrin::syncthing
