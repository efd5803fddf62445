// What /proc says of each process.
#include <cstdio>
#include <filesystem>
#include <string>

#include "testing/process_state.h"
#include "testing/temp_dir.h"

namespace tavrin::testing {

// The state letter of /proc/PID/stat follows the parenthesised command name, which may hold any
// character: the last parenthesis ends it.
bool ProcessAlive(pid_t pid) {
  std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  auto paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z';
}

std::vector<pid_t> ProcessesMentioning(const std::string& text) {
  std::vector<pid_t> pids;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cmdline = ReadFile(entry.path().string() + "/cmdline");
    if (cmdline.find(text) == std::string::npos) continue;
    pid_t pid = std::stoi(name);
    if (ProcessAlive(pid)) pids.push_back(pid);
  }
  return pids;
}

std::vector<pid_t> ProcessGroupMembers(pid_t pgid) {
  std::vector<pid_t> members;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat = ReadFile(entry.path().string() + "/stat");
    auto paren = stat.rfind(')');
    if (paren == std::string::npos) continue;
    char state = 0;
    int ppid = 0, pgrp = 0;
    if (std::sscanf(stat.c_str() + paren + 1, " %c %d %d", &state, &ppid, &pgrp) != 3) continue;
    if (pgrp == pgid && state != 'Z' && state != 'X') members.push_back(static_cast<pid_t>(std::stoi(name)));
  }
  return members;
}

std::uint64_t ResidentBytes(pid_t pid) {
  std::string status = ReadFile("/proc/" + std::to_string(pid) + "/status");
  auto at = status.find("\nVmRSS:");
  return at == std::string::npos ? 0 : std::stoull(status.substr(at + 7)) * 1024;  // in kB
}

}  // namespace tavrin::testing
