#pragma once

// Finding the engine program to run, and the grace its launch gets.

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/build_info.h"
#include "base/error.h"

namespace tavrin::syncthing {

// The engine program: "syncthing" beside our own executable, then $SYNCTHING_BIN, then $PATH, then
// PackageManagerDirs(): an agent started at login gets launchd's PATH, which holds none of them.
base::Result<std::string> ResolveBinary();

// Where the platform's package manager puts programs, in the order searched: on darwin Homebrew's
// folders, "/opt/homebrew/bin" (Apple silicon) then "/usr/local/bin" (Intel); none elsewhere,
// where the login session's PATH already has them.
std::vector<std::string> PackageManagerDirs(std::string_view os = base::kOS);

// True for a path that exists (symlinks followed), is not a directory and has an execute bit.
bool IsExecutable(const std::string& path);

// How long a launch may take to answer: longer on a fresh home (keys are made) and while an old
// index database is being migrated.
std::chrono::seconds ChooseGrace(const std::string& data_dir);

namespace detail {
// ResolveBinary with our executable's path and the package manager's folders given, so tests can
// place a program beside it or in a folder of their own.
base::Result<std::string> ResolveBinaryFrom(const base::Result<std::string>& executable_path,
                                            const std::vector<std::string>& package_dirs = {});
}  // namespace detail

}  // namespace tavrin::syncthing
