#pragma once
// The user's choice, per engine folder, of how long deleted and replaced files are kept (0: none).
// It lives in the data directory's folder_versioning.json, not only in the engine's configuration,
// so that the folder pass can tell a folder turned off by the user from one that never had
// versioning, and so that a folder added again gets the days chosen for it.
#include <map>
#include <string>

#include "base/error.h"

namespace tavrin::agent {

inline constexpr char kKeepDaysFile[] = "folder_versioning.json";

// Empty when there is no record or it cannot be read: every folder then keeps the default.
std::map<std::string, int> LoadKeepDays(const std::string& data_dir);
base::Status SaveKeepDays(const std::string& data_dir, const std::map<std::string, int>& days);

}  // namespace tavrin::agent
