#pragma once

// Finding the engine program to run, and the grace its launch gets.

#include <chrono>
#include <string>

#include "base/error.h"

namespace tavrin::syncthing {

// The engine program: "syncthing" beside our own executable, then $SYNCTHING_BIN, then $PATH.
base::Result<std::string> ResolveBinary();

// True for a path that exists (symlinks followed), is not a directory and has an execute bit.
bool IsExecutable(const std::string& path);

// How long a launch may take to answer: longer on a fresh home (keys are made) and while an old
// index database is being migrated.
std::chrono::seconds ChooseGrace(const std::string& data_dir);

namespace detail {
// ResolveBinary with our executable's path given, so tests can place a program beside it.
base::Result<std::string> ResolveBinaryFrom(const base::Result<std::string>& executable_path);
}  // namespace detail

}  // namespace tavrin::syncthing
