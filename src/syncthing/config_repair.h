#pragma once

// An engine that cannot read its config.xml exits at once, at every start, and sync stops for
// good: the agent keeps a copy of the last configuration the engine read, and puts it back.

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tavrin::syncthing {

// Beside config.xml in the engine's home.
inline constexpr char kGoodConfigName[] = "config.xml.last-good";

// Whether what one launch of the engine wrote says that it could not read config.xml.
bool ConfigUnreadable(std::string_view output);

// Copies config.xml to the last good copy, replacing it atomically: call it once the engine has
// read the file, and after changes made to it.
base::Status KeepGoodConfig(const std::string& home);
// The same, logging a failure; a home without config.xml yet has nothing to keep.
void KeepConfigCopy(const std::string& home);

struct ConfigRepair {
  bool restored = false;     // the last good copy is in place; else the engine starts afresh
  std::string damaged_path;  // where the unreadable file was kept
};

// Moves the unreadable config.xml aside, named for the time, and puts the last good copy in its
// place when use_good_copy (a copy that failed once is not tried again). Without one the engine
// writes a fresh configuration at its next start; its identity is kept either way, for it lives in
// cert.pem and key.pem.
base::Result<ConfigRepair> RepairConfig(const std::string& home, std::chrono::system_clock::time_point now,
                                        bool use_good_copy = true);

}  // namespace tavrin::syncthing
