#pragma once

// The engine's names for conflict copies. When a file changed on two computers before they met,
// the engine keeps the losing version beside it as
//   <name without its extension>.sync-conflict-<YYYYMMDD>-<HHMMSS>-<device>.<extension>
// where <device> is the first group of a device ID: measured with engine 1.19, the computer whose
// version won, not the one whose edit the copy holds.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tavrin::syncthing {

struct ConflictName {
  std::string original;           // the file the copy conflicts with, a path when given one
  std::string short_device;       // empty in the names of engines that wrote none
  std::chrono::sys_seconds time;  // as the engine wrote it: the local time of its computer
};

// The conflict a file name (a last path element or a path) stands for, if it is a conflict copy.
std::optional<ConflictName> ParseConflictName(std::string_view path);

// A name for keeping a conflict copy beside the original: "report (from Laptop, 2027-01-03).docx",
// numbered from 2 ("... 2027-01-03 2).docx") when taken is true for it.
std::string ReadableConflictName(std::string_view original, std::string_view from, std::chrono::sys_seconds time,
                                 const std::function<bool(const std::string&)>& taken);

// Where the engine's versioning keeps a version of path (relative to the folder), kept at time
// (the local time of this computer): "<dir>/<stem>~YYYYMMDD-HHMMSS<ext>" below .stversions.
std::string VersionName(std::string_view path, std::chrono::sys_seconds time);

}  // namespace tavrin::syncthing
