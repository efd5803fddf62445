// The launch record, and ending a leftover engine's whole session without touching any other
// engine. The process listings are each system's own (leftover_linux.cc, leftover_mac.cc).
#include "syncthing/leftover.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "base/fs.h"
#include "base/json.h"
#include "base/strings.h"
#include "logging/log.h"

namespace tavrin::syncthing {

std::vector<std::string> ParseProcArgs2(std::string_view answer) {
  std::vector<std::string> args;
  int argc = 0;
  if (answer.size() < sizeof argc) return args;
  std::memcpy(&argc, answer.data(), sizeof argc);
  size_t at = answer.find('\0', sizeof argc);  // the end of the executable's path
  if (at == std::string_view::npos) return args;
  at = answer.find_first_not_of('\0', at);
  while (at != std::string_view::npos && static_cast<int>(args.size()) < argc) {
    size_t nul = answer.find('\0', at);
    // A string the answer cuts is not the argument: "--home=/a/b" may be the start of "--home=/a/bc".
    if (nul == std::string_view::npos) break;
    args.emplace_back(answer.substr(at, nul - at));
    at = nul + 1;
  }
  return args;
}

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
