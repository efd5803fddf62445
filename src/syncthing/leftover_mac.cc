// Processes as libproc and sysctl report them: the list of PIDs, each one's BSD info, and its
// command line through KERN_PROCARGS2.
#include "syncthing/leftover.h"

#include <libproc.h>
#include <limits.h>
#include <sys/proc.h>
#include <sys/sysctl.h>
#include <unistd.h>

#include <algorithm>
#include <string>

namespace tavrin::syncthing {

std::optional<ProcessEntry> LookupProcess(pid_t pid) {
  proc_bsdinfo info{};
  if (::proc_pidinfo(pid, PROC_PIDTBSDINFO, 0, &info, sizeof info) != static_cast<int>(sizeof info)) {
    return std::nullopt;
  }
  ProcessEntry e;
  e.pid = pid;
  e.session = ::getsid(pid);
  e.start_time = static_cast<uint64_t>(info.pbi_start_tvsec) * 1000000 + info.pbi_start_tvusec;
  e.zombie = info.pbi_status == SZOMB;
  return e;
}

std::vector<ProcessEntry> ListProcesses() {
  std::vector<ProcessEntry> out;
  int n = ::proc_listallpids(nullptr, 0);
  if (n <= 0) return out;
  // Room for processes started in between.
  std::vector<pid_t> pids(static_cast<size_t>(n) * 2);
  n = ::proc_listallpids(pids.data(), static_cast<int>(pids.size() * sizeof(pid_t)));
  for (int i = 0; i < n; ++i) {
    if (pids[i] <= 0) continue;
    if (auto e = LookupProcess(pids[i])) out.push_back(*e);
  }
  return out;
}

std::vector<std::string> ProcessArgs(pid_t pid) {
  int mib[3] = {CTL_KERN, KERN_PROCARGS2, pid};
  size_t size = 0;
  if (::sysctl(mib, 3, nullptr, &size, nullptr, 0) != 0 || size == 0) return {};
  // An answer longer than the buffer keeps its end and loses its beginning, so one that fills the
  // buffer may be cut (the process exec'd a longer command line since the size was asked): it is
  // asked again with more room. A whole answer leaves room over.
  constexpr size_t kLargest = ARG_MAX + sizeof(int);
  for (size_t room = std::min(size + 1024, kLargest);; room = std::min(room * 2, kLargest)) {
    std::string answer(room, '\0');
    size_t len = answer.size();
    if (::sysctl(mib, 3, answer.data(), &len, nullptr, 0) != 0) return {};
    if (len < answer.size()) {
      answer.resize(len);
      return ParseProcArgs2(answer);
    }
    if (room == kLargest) return {};
  }
}

}  // namespace tavrin::syncthing
