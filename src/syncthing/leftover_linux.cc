// Processes as /proc shows them: one directory per process, its stat line and command line.
#include "syncthing/leftover.h"

#include <dirent.h>

#include <cstdlib>
#include <sstream>

#include <fmt/format.h>

#include "base/fs.h"

namespace tavrin::syncthing {

std::optional<ProcessEntry> LookupProcess(pid_t pid) {
  auto stat = base::ReadFile(fmt::format("/proc/{}/stat", pid));
  if (!stat.ok()) return std::nullopt;
  // "pid (comm) state ppid pgrp session ... starttime(22nd) ...": comm may hold anything, so the
  // fields are counted from its last ')'.
  auto paren = stat->rfind(')');
  if (paren == std::string::npos) return std::nullopt;
  std::istringstream in(stat->substr(paren + 1));
  std::vector<std::string> fields;
  for (std::string f; in >> f && fields.size() < 20;) fields.push_back(f);
  if (fields.size() < 20) return std::nullopt;
  ProcessEntry e;
  e.pid = pid;
  try {
    e.session = static_cast<pid_t>(std::stol(fields[3]));
    e.start_time = std::stoull(fields[19]);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  e.zombie = fields[0] == "Z" || fields[0] == "X";
  return e;
}

std::vector<ProcessEntry> ListProcesses() {
  std::vector<ProcessEntry> out;
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return out;
  while (dirent* entry = ::readdir(dir)) {
    char* end = nullptr;
    long pid = std::strtol(entry->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    if (auto e = LookupProcess(static_cast<pid_t>(pid))) out.push_back(*e);
  }
  ::closedir(dir);
  return out;
}

std::vector<std::string> ProcessArgs(pid_t pid) {
  std::vector<std::string> args;
  auto text = base::ReadFile(fmt::format("/proc/{}/cmdline", pid));
  if (!text.ok()) return args;
  std::string_view rest = *text;
  while (!rest.empty()) {
    auto nul = rest.find('\0');
    args.emplace_back(rest.substr(0, nul));
    if (nul == std::string_view::npos) break;
    rest.remove_prefix(nul + 1);
  }
  return args;
}

}  // namespace tavrin::syncthing
