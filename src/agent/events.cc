// The engine's events: one long poll, and what each kind of event makes the agent do.
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "agent/agent.h"
#include "api/records.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/strings.h"
#include "logging/log.h"
#include "syncthing/client.h"
#include "tray/notifier.h"

namespace tavrin::agent {
namespace {

using namespace std::chrono_literals;

// How long one poll waits for an event; the engine answers at once when one is there.
constexpr base::Duration kEventWait = 60s;
// The restored version of a file may be listed a moment after the change's event.
constexpr int kVersionTries = 10;
constexpr int kSettleTries = 100;
constexpr base::Duration kVersionRetry = 100ms;

// The engine's events name a device by the first group of its ID.
std::string ShortDeviceID(const std::string& id) { return id.substr(0, id.find('-')); }

// An engine path kept inside its folder: relative, no "..".
bool InsideFolder(const std::string& rel) {
  if (rel.empty() || rel[0] == '/') return false;
  size_t start = 0;
  while (start <= rel.size()) {
    size_t end = rel.find('/', start);
    if (end == std::string::npos) end = rel.size();
    if (rel.compare(start, end - start, "..") == 0 && end - start == 2) return false;
    start = end + 1;
  }
  return true;
}

// The name the engine's simple and staggered versioning give an old copy: name~YYYYMMDD-HHMMSS.ext.
std::string VersionName(const std::string& rel, std::chrono::system_clock::time_point at) {
  std::time_t t = std::chrono::system_clock::to_time_t(at);
  std::tm tm{};
  localtime_r(&t, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "~%Y%m%d-%H%M%S", &tm);
  size_t slash = rel.rfind('/');
  size_t dot = rel.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash) || dot == slash + 1) return rel + stamp;
  return rel.substr(0, dot) + stamp + rel.substr(dot);
}

// Moves a file a read-only member added into the folder's .stversions, which the engine never
// syncs, so that taking it away loses nothing.
base::Status SetAside(const std::string& folder_path, const std::string& rel) {
  std::string from = base::JoinPath(folder_path, rel);
  std::string to =
      base::JoinPath(base::JoinPath(folder_path, ".stversions"), VersionName(rel, std::chrono::system_clock::now()));
  size_t slash = to.rfind('/');
  if (auto st = base::MkdirAll(to.substr(0, slash), 0750); !st.ok()) return st;
  if (::rename(from.c_str(), to.c_str()) != 0) {
    if (errno == ENOENT) return base::Ok();  // gone already
    return base::Errorf("move {} aside: {}", base::Quote(from), std::strerror(errno));
  }
  return base::Ok();
}

// The newest old copy set aside no later than the change (version times have whole seconds).
std::optional<std::string> VersionBefore(const std::vector<syncthing::FileVersion>& versions,
                                         std::optional<std::chrono::system_clock::time_point> change_at) {
  std::optional<std::string> best;
  std::chrono::system_clock::time_point best_at{};
  for (const auto& v : versions) {
    auto at = base::ParseRFC3339(v.version_time);
    if (!at.ok()) continue;
    if (change_at && *at > *change_at + 1s) continue;
    if (!best || *at > best_at) {
      best = v.version_time;
      best_at = *at;
    }
  }
  return best;
}

}  // namespace

const std::vector<Agent::EngineEventHandler>& Agent::EngineEventHandlers() {
  static const std::vector<EngineEventHandler> handlers = {
      {"RemoteChangeDetected", &Agent::OnRemoteChange},
      {"LocalIndexUpdated", &Agent::OnFileEvent},
      {"ItemFinished", &Agent::OnFileEvent},
  };
  return handlers;
}

void Agent::OnFileEvent(const base::ContextPtr&, const syncthing::Event& event) { conflicts_->OnEvent(event); }

void Agent::EngineEventsLoop(const base::ContextPtr& ctx) {
  // The copies already there, before the events that bring new ones; events the engine kept from
  // before are read too: each copy is checked on disk when listed.
  conflicts_->WalkFolders(*ctx);
  std::vector<std::string> types;
  for (const auto& h : EngineEventHandlers()) types.push_back(h.type);
  int64_t since = 0;
  bool failing = false;
  while (!ctx->Done()) {
    if (failing) {
      // A restarted engine counts its events from one again: a count beyond its latest would
      // wait forever. Asking for the latest alone starts the engine's list for these kinds, too.
      auto latest = engine_->Events(ctx, 0, types, 1s, 1);
      if (!latest.ok()) {
        if (!ctx->Sleep(1s)) return;
        continue;
      }
      int64_t last = latest->empty() ? 0 : latest->back().id;
      if (last < since) since = 0;
      failing = false;
    }
    auto events = engine_->Events(ctx, since, types, kEventWait);
    if (!events.ok()) {
      if (ctx->Done()) return;
      TLOG("[agent] engine events: {}", events.error().message());
      failing = true;
      if (!ctx->Sleep(1s)) return;
      continue;
    }
    for (const auto& e : *events) {
      if (e.id <= since) continue;
      since = e.id;
      OnEngineEvent(ctx, e);
    }
  }
}

void Agent::OnEngineEvent(const base::ContextPtr& ctx, const syncthing::Event& event) {
  for (const auto& h : EngineEventHandlers()) {
    if (event.type == h.type) (this->*h.handle)(ctx, event);
  }
}

void Agent::RememberReadOnlyDevices(const std::vector<api::Folder>& folders) {
  std::map<std::string, std::map<std::string, std::string>> devices;
  for (const auto& f : folders) {
    // A member who may only read has a receive-only engine folder: nothing of it to watch here.
    if (f.permission == "readonly") continue;
    auto& members = devices[f.syncthing_id];
    for (const auto& p : f.device_paths) {
      if (p.permission != "readonly" || !p.syncthing_device_id || p.syncthing_device_id->empty()) continue;
      members[ShortDeviceID(*p.syncthing_device_id)] = p.user_name.empty() ? p.name : p.user_name;
    }
  }
  base::MutexLock lock(readonly_mu_);
  readonly_devices_ = std::move(devices);
}

void Agent::OnRemoteChange(const base::ContextPtr& ctx, const syncthing::Event& event) {
  const syncthing::RemoteChange& change = *event.remote_change;
  std::string member;
  {
    base::MutexLock lock(readonly_mu_);
    auto folder = readonly_devices_.find(change.folder);
    if (folder == readonly_devices_.end()) return;
    auto device = folder->second.find(change.modified_by);
    if (device == folder->second.end()) return;
    member = device->second;
  }
  // This computer's own changes never come as remote ones; the check keeps it so whatever the server lists.
  if (change.modified_by == ShortDeviceID(TakeSnapshot().device_id)) return;
  auto undone = UndoChange(ctx, event, change, member);
  if (!undone.ok()) {
    if (!ctx->Done()) {
      TLOG("[agent] {} {} {} in folder {}, which they may only read; not undone: {}", member, change.action,
           base::Quote(change.path), change.folder, undone.error().message());
    }
    return;
  }
  if (!*undone) return;
  std::string text = fmt::format("{} changed {}, which they may only read; undone", member, change.path);
  TLOG("[agent] {} (folder {}, {})", text, change.folder, change.action);
  Notify(tray::kNoticeReadOnlyUndone, text);
}

base::Result<bool> Agent::UndoChange(const base::ContextPtr& ctx, const syncthing::Event& event,
                                     const syncthing::RemoteChange& change, const std::string& member) {
  if (change.type != "file") return base::Error("only files are put back");
  if (!InsideFolder(change.path)) return base::Errorf("path {} is outside the folder", base::Quote(change.path));
  auto cfg = engine_->GetConfig(*ctx);
  if (!cfg.ok()) return cfg.error();
  const syncthing::FolderConfig* folder = nullptr;
  for (const auto& f : cfg->folders) {
    if (f.id == change.folder) folder = &f;
  }
  if (folder == nullptr) return base::Error("the folder is gone from the engine");
  if (folder->path.empty()) return base::Error("the folder has no path");

  // The engine may tell of the change while it still puts the file in place: an undo before
  // then would be overwritten by it. Its record of the file is written once the file is there.
  for (int attempt = 0;; attempt++) {
    auto local = engine_->GetLocalFile(*ctx, change.folder, change.path);
    if (local.ok() && local->modified_by == change.modified_by) break;
    if (attempt + 1 >= kSettleTries) return base::Error("the change never settled in the engine");
    if (!ctx->Sleep(kVersionRetry)) return *ctx->Err();
  }
  if (change.action == "added") {
    if (auto st = SetAside(folder->path, change.path); !st.ok()) return st.error();
    // The watcher would see the file gone in a second or so; the scan makes it now.
    if (auto st = engine_->ScanPath(*ctx, change.folder, change.path); !st.ok()) return st.error();
    return true;
  }
  if (folder->versioning_type.empty()) {
    bool first = false;
    {
      base::MutexLock lock(readonly_mu_);
      first = unversioned_logged_.insert(change.folder).second;
    }
    if (first) {
      TLOG(
          "[agent] {} changed {} in folder {}, which they may only read; it could not be undone: the folder "
          "keeps no old versions",
          member, base::Quote(change.path), change.folder);
    }
    return false;  // logged once per folder, not at each change
  }
  std::optional<std::chrono::system_clock::time_point> at;
  if (auto t = base::ParseRFC3339(event.time); t.ok()) at = *t;
  for (int attempt = 0;; attempt++) {
    auto versions = engine_->FolderVersions(*ctx, change.folder);
    if (!versions.ok()) return versions.error();
    std::optional<std::string> version;
    for (const auto& file : *versions) {
      if (file.path == change.path) version = VersionBefore(file.versions, at);
    }
    if (version) {
      // The restore waits out the second the version was set aside in, which it would take the
      // name of.
      if (auto st = engine_->RestoreVersion(*ctx, change.folder, change.path, *version); !st.ok()) {
        return st.error();
      }
      return true;
    }
    if (attempt + 1 >= kVersionTries) return base::Error("no earlier version kept");
    if (!ctx->Sleep(kVersionRetry)) return *ctx->Err();
  }
}

}  // namespace tavrin::agent
