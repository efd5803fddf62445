#pragma once

#include <string>

#include "base/error.h"

namespace tavrin::syncthing {

// The engine's API key, made once and reused on every start, from "st_state.json" in dataDir.
// A file that is missing, damaged or holds an empty key is replaced by one with a new key.
base::Result<std::string> LoadOrCreateAPIKey(const std::string& dataDir);

// Records the engine's device ID beside the key; an empty ID leaves "device_id" out.
base::Status SaveDeviceID(const std::string& dataDir, const std::string& deviceID);

}  // namespace tavrin::syncthing
