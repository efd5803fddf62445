// Process listings on Linux (/proc) and macOS (sysctl), the launch record, and ending a leftover
// engine's whole session without touching any other engine.
#include "syncthing/leftover.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <sstream>

#ifdef __linux__
#include <dirent.h>
#endif
#ifdef __APPLE__
#include <libproc.h>
#include <sys/proc.h>
#include <sys/sysctl.h>
#endif

#include "base/fs.h"
#include "base/json.h"
#include "base/strings.h"
#include "logging/log.h"

namespace tavrin::syncthing {

#ifdef __linux__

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

#elif defined(__APPLE__)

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
  // KERN_PROCARGS2: argc, the executable's path, padding NULs, then argc NUL-terminated arguments.
  std::vector<std::string> args;
  int mib[3] = {CTL_KERN, KERN_PROCARGS2, pid};
  size_t size = 0;
  if (::sysctl(mib, 3, nullptr, &size, nullptr, 0) != 0 || size < sizeof(int)) return args;
  std::string buf(size, '\0');
  if (::sysctl(mib, 3, buf.data(), &size, nullptr, 0) != 0 || size < sizeof(int)) return args;
  buf.resize(size);
  int argc = 0;
  std::memcpy(&argc, buf.data(), sizeof argc);
  size_t at = buf.find('\0', sizeof argc);  // end of the executable's path
  if (at == std::string::npos) return args;
  at = buf.find_first_not_of('\0', at);
  while (at != std::string::npos && at < buf.size() && static_cast<int>(args.size()) < argc) {
    size_t nul = buf.find('\0', at);
    args.push_back(buf.substr(at, nul == std::string::npos ? std::string::npos : nul - at));
    if (nul == std::string::npos) break;
    at = nul + 1;
  }
  return args;
}

#else

std::optional<ProcessEntry> LookupProcess(pid_t) { return std::nullopt; }
std::vector<ProcessEntry> ListProcesses() { return {}; }
std::vector<std::string> ProcessArgs(pid_t) { return {}; }

#endif

base::Status RecordEngine(const std::string& path, pid_t pid) {
  auto self = LookupProcess(pid);
  if (!self) return base::Errorf("engine PID {} not found", pid);
  base::OrderedJson doc = base::OrderedJson::object();
  doc["pid"] = pid;
  doc["start_time"] = self->start_time;
  return base::WriteFile(path, base::EncodeJSONIndent(doc), 0600);
}

namespace {

struct Recorded {
  pid_t pid = 0;
  uint64_t start_time = 0;
};

std::optional<Recorded> ReadRecord(const std::string& path) {
  auto text = base::ReadFile(path);
  if (!text.ok()) return std::nullopt;
  auto doc = base::ParseJSON(*text);
  if (!doc.ok() || !doc->is_object()) return std::nullopt;
  auto pid = doc->find("pid");
  auto start = doc->find("start_time");
  if (pid == doc->end() || start == doc->end() || !pid->is_number_unsigned() || !start->is_number_unsigned()) {
    return std::nullopt;
  }
  Recorded r{static_cast<pid_t>(pid->get<uint64_t>()), start->get<uint64_t>()};
  if (r.pid <= 1) return std::nullopt;
  return r;
}

// Still the very process that was found: same PID and start time, not yet gone.
bool StillThere(const ProcessEntry& p) {
  auto now = LookupProcess(p.pid);
  return now && !now->zombie && now->start_time == p.start_time;
}

// Waits until none of the processes is left; false when the time ran out or ctx ended.
bool WaitGone(const base::ContextPtr& ctx, const std::vector<ProcessEntry>& procs, base::Duration limit) {
  auto until = base::Clock::now() + limit;
  for (;;) {
    if (std::none_of(procs.begin(), procs.end(), StillThere)) return true;
    if (base::Clock::now() >= until || !ctx->Sleep(std::chrono::milliseconds(50))) return false;
  }
}

}  // namespace

int EndLeftoverEngine(const base::ContextPtr& ctx, const std::string& path, const std::string& home,
                      base::Duration grace) {
  auto rec = ReadRecord(path);
  if (!rec) return 0;
  // Another process under the recorded PID: ours is long gone, and so is its session (a PID is not
  // handed out again while a session still bears it).
  if (auto now = LookupProcess(rec->pid); now && !now->zombie && now->start_time != rec->start_time) return 0;
  const std::string home_arg = "--home=" + home;
  auto has_our_home = [&](pid_t pid) {
    auto args = ProcessArgs(pid);
    return std::find(args.begin(), args.end(), home_arg) != args.end();
  };
  std::vector<ProcessEntry> found;
  bool monitor_found = false;
  for (const auto& p : ListProcesses()) {
    if (p.zombie) continue;
    bool monitor = p.pid == rec->pid && p.start_time == rec->start_time;
    // The engine was launched leading a session of its own, so the session's ID is the recorded
    // PID; members started before it cannot be of that launch.
    bool launched = p.pid != rec->pid && p.session == rec->pid && p.start_time >= rec->start_time;
    if ((monitor || launched) && has_our_home(p.pid)) {
      found.push_back(p);
      monitor_found = monitor_found || monitor;
    }
  }
  if (found.empty()) return 0;
  TLOG("[syncthing] engine of an earlier run still running (PID {}), stopping it",
       monitor_found ? rec->pid : found.front().pid);
  // The monitor hands the interrupt on to the inner engine; without it each gets one.
  for (const auto& p : found) {
    if ((!monitor_found || p.pid == rec->pid) && StillThere(p)) ::kill(p.pid, SIGINT);
  }
  if (WaitGone(ctx, found, grace)) return static_cast<int>(found.size());
  if (ctx->Done()) return static_cast<int>(found.size());
  TLOG("[syncthing] engine of an earlier run did not stop within {}, killing it", base::FormatDuration(grace));
  for (const auto& p : found) {
    if (StillThere(p)) ::kill(p.pid, SIGKILL);
  }
  (void)WaitGone(ctx, found, grace);
  return static_cast<int>(found.size());
}

}  // namespace tavrin::syncthing
