#pragma once

// The processes the tests of process supervision look for, and whether one still runs: they ask
// it of pids they did not start themselves (a child's child), and kill(pid, 0) cannot tell, as a
// zombie still answers it.

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace tavrin::testing {

// True for a process that exists and is not a zombie waiting to be reaped.
bool ProcessAlive(pid_t pid);

// Every live process whose command line (program and arguments) mentions the text.
std::vector<pid_t> ProcessesMentioning(const std::string& text);

// The live members of a process group. Zombies count as gone: in some containers nobody reaps
// orphans.
std::vector<pid_t> ProcessGroupMembers(pid_t pgid);

// The resident memory of a process in bytes; 0 once it is gone.
std::uint64_t ResidentBytes(pid_t pid);

}  // namespace tavrin::testing
