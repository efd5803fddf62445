#pragma once

// Finding the engine processes of an earlier run of the agent. The agent is not the engine's
// parent after a crash of its own, so each launch is recorded on disk (PID and start time) and the
// next run recognises what is left by that record and by the engine's "--home" argument.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace tavrin::syncthing {

// A process as the system lists it. start_time is in the system's own unit (clock ticks since boot
// on Linux, microseconds since the epoch on macOS): only equality and order are used.
struct ProcessEntry {
  pid_t pid = 0;
  pid_t session = 0;
  uint64_t start_time = 0;
  bool zombie = false;
};

std::vector<ProcessEntry> ListProcesses();
std::optional<ProcessEntry> LookupProcess(pid_t pid);
// The process's command line, program first; empty when it cannot be read.
std::vector<std::string> ProcessArgs(pid_t pid);

// The command line in an answer of macOS's KERN_PROCARGS2 sysctl, program first. The answer holds
// argc as a native int, the executable's path, NUL padding, the arguments as NUL-terminated
// strings, then the environment the same way. Yields at most argc strings, and only whole ones;
// nothing when the answer is too short for argc and the path. An answer too long for its buffer
// loses its beginning, not its end, which no parse can tell: only whole answers are handed over.
std::vector<std::string> ParseProcArgs2(std::string_view answer);

// Records the engine just launched, replacing the file at once (mode 0600).
base::Status RecordEngine(const std::string& path, pid_t pid);

// Ends whatever of the engine recorded at path still runs with "--home=" + home: the recorded
// process itself when its start time matches, and the members of its session started after it
// (the inner engine outlives a killed monitor). Interrupt first, kill after the grace. Processes
// with another home or a PID that has since been reused are never touched. Returns how many
// processes were found.
int EndLeftoverEngine(const base::ContextPtr& ctx, const std::string& path, const std::string& home,
                      base::Duration grace);

}  // namespace tavrin::syncthing
