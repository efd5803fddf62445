// The kernel's process records through sysctl, and the command lines as ps(1) prints them: the
// tests' own stand-ins are what is looked for, and ps reads their arguments as the kernel keeps them.
#include <libproc.h>
#include <sys/proc.h>
#include <sys/sysctl.h>

#include <cstdlib>
#include <sstream>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/subprocess.h"
#include "testing/process_state.h"

namespace tavrin::testing {

// KERN_PROC_PID: no record for a pid that is gone, p_stat SZOMB for a zombie.
bool ProcessAlive(pid_t pid) {
  int mib[4] = {CTL_KERN, KERN_PROC, KERN_PROC_PID, pid};
  struct kinfo_proc info {};
  size_t size = sizeof info;
  if (::sysctl(mib, 4, &info, &size, nullptr, 0) != 0 || size < sizeof info) return false;
  return info.kp_proc.p_stat != SZOMB;
}

std::vector<pid_t> ProcessesMentioning(const std::string& text) {
  std::vector<pid_t> pids;
  base::SubprocessOptions ps;
  ps.program = "/bin/ps";
  ps.args = {"-axww", "-o", "pid=", "-o", "args="};  // every process, whole lines, no header
  auto run = base::Run(*base::Context::Background(), ps);
  if (!run.ok()) return pids;
  std::istringstream lines(run->output);
  for (std::string line; std::getline(lines, line);) {
    char* end = nullptr;
    long pid = std::strtol(line.c_str(), &end, 10);
    if (end == line.c_str() || pid <= 0) continue;
    if (std::string_view(end).find(text) == std::string_view::npos) continue;
    if (ProcessAlive(static_cast<pid_t>(pid))) pids.push_back(static_cast<pid_t>(pid));
  }
  return pids;
}

// KERN_PROC_PGRP: a record for each process of the group, zombies (SZOMB) among them.
std::vector<pid_t> ProcessGroupMembers(pid_t pgid) {
  std::vector<pid_t> members;
  int mib[4] = {CTL_KERN, KERN_PROC, KERN_PROC_PGRP, pgid};
  size_t size = 0;
  if (::sysctl(mib, 4, nullptr, &size, nullptr, 0) != 0) return members;
  std::vector<struct kinfo_proc> procs(size / sizeof(struct kinfo_proc) + 8);  // room for a few more
  size = procs.size() * sizeof(struct kinfo_proc);
  if (::sysctl(mib, 4, procs.data(), &size, nullptr, 0) != 0) return members;
  procs.resize(size / sizeof(struct kinfo_proc));
  for (const auto& p : procs) {
    if (p.kp_proc.p_stat != SZOMB) members.push_back(p.kp_proc.p_pid);
  }
  return members;
}

std::uint64_t ResidentBytes(pid_t pid) {
  struct proc_taskinfo info {};
  int n = ::proc_pidinfo(pid, PROC_PIDTASKINFO, 0, &info, sizeof info);
  return n == static_cast<int>(sizeof info) ? info.pti_resident_size : 0;
}

}  // namespace tavrin::testing
