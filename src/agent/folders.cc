// Applies the account's folder list to the engine.
#include <optional>
#include <set>
#include <variant>

#include <nlohmann/json.hpp>

#include "agent/agent.h"
#include "agent/folder_plan.h"
#include "agent/keep_days.h"
#include "api/client.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/strings.h"
#include "logging/log.h"
#include "syncthing/client.h"
#include "syncthing/config_repair.h"

namespace tavrin::agent {
namespace {

constexpr char kShareDevicesFile[] = "share_devices.json";

// The devices this agent added to the engine for shares: only those may it remove again.
std::set<std::string> LoadShareDevices(const std::string& dir) {
  std::set<std::string> out;
  auto text = base::ReadFile(base::JoinPath(dir, kShareDevicesFile));
  if (!text.ok()) return out;
  auto doc = base::ParseJSON(*text);
  if (!doc.ok() || !doc->is_array()) return out;
  for (const auto& id : *doc) {
    if (id.is_string()) out.insert(id.get<std::string>());
  }
  return out;
}

void SaveShareDevices(const std::string& dir, const std::set<std::string>& ids) {
  std::string path = base::JoinPath(dir, kShareDevicesFile);
  if (auto st = base::WriteFile(path, nlohmann::json(ids).dump(), 0600); !st.ok()) {
    TLOG("[agent] sync-folders: save {}: {}", path, st.error().message());
  }
}

// The engine is read before the server: SyncHere (operations.cc) records a new folder's path at the
// server before it adds the folder to the engine, so a folder this read finds is in the list
// fetched after it, and a pass never removes a folder that is being created.
std::optional<FolderPassInput> ReadFolderPass(const base::ContextPtr& ctx, const syncthing::Client& engine,
                                              api::Client& server) {
  FolderPassInput in;
  auto cfg = engine.GetConfig(*ctx);
  if (!cfg.ok()) {
    if (!ctx->Done()) TLOG("[agent] sync-folders: list syncthing folders failed: {}", cfg.error().message());
    return std::nullopt;
  }
  in.engine = std::move(*cfg);
  auto folders = server.ListFolders(ctx);
  if (!folders.ok()) {
    if (!ctx->Done()) TLOG("[agent] sync-folders: fetch failed: {}", folders.error().message());
    return std::nullopt;
  }
  in.folders = std::move(*folders);
  auto devices = server.ListDevices(ctx);
  if (!devices.ok()) {
    if (!ctx->Done()) TLOG("[agent] sync-folders: list devices failed: {}", devices.error().message());
    return std::nullopt;
  }
  in.devices = std::move(*devices);
  return in;
}

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
// clang 14 does not deduce an aggregate's template arguments on its own.
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// A failed step is logged and the pass goes on. Returns the members whose addition failed.
std::set<std::string> ApplyFolderSteps(const base::Context& ctx, syncthing::Client& engine,
                                       const std::vector<FolderStep>& steps) {
  std::set<std::string> failed;
  auto apply = Overloaded{
      [&](const RemoveFolder& s) {
        TLOG("[agent] sync-folders: removing {} from Syncthing (no longer in server list)", base::Quote(s.folder_id));
        if (auto st = engine.DeleteFolder(ctx, s.folder_id); !st.ok()) {
          TLOG("[agent] sync-folders: delete {}: {}", base::Quote(s.folder_id), st.error().message());
        }
      },
      [&](const UnshareFolder& s) {
        TLOG("[agent] sync-folders: {} is no longer shared with {}", base::Quote(s.label), s.device_id);
        if (auto st = engine.RemoveDeviceFromFolder(ctx, s.folder_id, s.device_id); !st.ok()) {
          TLOG("[agent] sync-folders: unshare {}: {}", base::Quote(s.label), st.error().message());
        }
      },
      [&](const AddMember& s) {
        if (auto st = engine.AddDevice(ctx, s.device_id, s.name); !st.ok()) {
          TLOG("[agent] sync-folders: add member {} of {}: {}", s.name, base::Quote(s.label), st.error().message());
          failed.insert(s.device_id);
        }
      },
      [&](const SetReceiveOnly& s) {
        TLOG("[agent] sync-folders: {} is shared read-only: receiving only", base::Quote(s.label));
        if (auto st = engine.SetFolderType(ctx, s.folder_id, syncthing::kReceiveOnly); !st.ok()) {
          TLOG("[agent] sync-folders: set type of {}: {}", base::Quote(s.label), st.error().message());
        }
      },
      [&](const AddPeer& s) {
        if (auto st = engine.AddDeviceToFolder(ctx, s.folder_id, s.device_id); !st.ok()) {
          TLOG("[agent] sync-folders: add peer to {}: {}", base::Quote(s.label), st.error().message());
        }
      },
      [&](const AddFolder& s) {
        TLOG("[agent] sync-folders: adding {} to Syncthing at {} (peers: {})", base::Quote(s.label), s.path,
             s.peers.size());
        if (auto st = engine.AddFolderWithDevices(ctx, s.folder_id, s.label, s.path, s.peers, s.type, s.keep_days);
            !st.ok()) {
          TLOG("[agent] sync-folders: AddFolderWithDevices {} failed: {}", base::Quote(s.label), st.error().message());
          return;
        }
        TLOG("[agent] sync-folders: {} added to Syncthing with {} peer(s)", base::Quote(s.label), s.peers.size());
      },
      [&](const SetVersioning& s) {
        TLOG("[agent] sync-folders: {} keeps deleted and replaced files for {} days", base::Quote(s.label),
             s.keep_days);
        if (auto st = engine.SetFolderVersioning(ctx, s.folder_id, s.keep_days); !st.ok()) {
          TLOG("[agent] sync-folders: versioning of {}: {}", base::Quote(s.label), st.error().message());
        }
      },
  };
  for (const auto& step : steps) std::visit(apply, step);
  return failed;
}

// A device added for a share that no folder names any more goes, once no folder of the engine has it.
// The engine is read again: the steps just applied changed its folders.
void PruneShareDevices(const base::Context& ctx, const syncthing::Client& engine,
                       const std::vector<std::string>& candidates, std::set<std::string>& record) {
  if (candidates.empty()) return;
  auto cfg = engine.GetConfig(ctx);
  if (!cfg.ok()) return;
  for (const auto& id : UnusedDevices(candidates, *cfg)) {
    TLOG("[agent] sync-folders: removing device {} (no shared folder lists it)", id);
    if (auto st = engine.RemoveDevice(ctx, id); !st.ok()) {
      TLOG("[agent] sync-folders: {}", st.error().message());
      continue;
    }
    record.erase(id);
  }
}

}  // namespace

void Agent::AutoSyncFoldersLoop(const base::ContextPtr& ctx) {
  auto next = base::Clock::now() + options_.folder_loop;
  // A folder a pass adds starts unpaused in the engine; while syncing is paused it is paused at once.
  SyncFolders(ctx);
  ApplyPause(ctx, false);
  while (WaitTick(ctx, Loop::kFolders, options_.folder_loop, next)) {
    SyncFolders(ctx);
    ApplyPause(ctx, false);
  }
}

void Agent::SyncFolders(const base::ContextPtr& ctx) {
  Snapshot s = TakeSnapshot();
  if (s.auth_token.empty() || s.server_device_id.empty() || !engine_) return;
  std::optional<FolderPassInput> in = ReadFolderPass(ctx, *engine_, *server_);
  if (!in) return;
  RememberReadOnlyDevices(in->folders);
  in->device_id = s.device_id;
  in->server_device_id = s.server_device_id;
  in->share_devices = LoadShareDevices(cfg_.data_dir);
  {
    base::MutexLock lock(keep_days_mu_);
    in->keep_days = LoadKeepDays(cfg_.data_dir);
  }

  FolderPlan plan = PlanFolders(
      *in, [this](const api::Folder& f, const std::string& path) { return UsableFolderPath(f.label, path); });
  std::set<std::string> record = std::move(plan.share_devices);
  for (const auto& id : ApplyFolderSteps(*ctx, *engine_, plan.steps)) {
    if (in->share_devices.count(id) == 0) record.erase(id);
  }
  PruneShareDevices(*ctx, *engine_, plan.prune_candidates, record);
  if (record != in->share_devices) SaveShareDevices(cfg_.data_dir, record);
  if (!plan.steps.empty()) syncthing::KeepConfigCopy(cfg_.syncthing_data_dir);
}

std::optional<std::string> Agent::UsableFolderPath(const std::string& label, const std::string& path) {
  if (!AllowServerPath("[agent] sync-folders:", label, path, base::ServerPathUse::kFolder)) return std::nullopt;
  // The path that was checked is the one used: the system would resolve ".." through symbolic links.
  std::string clean = base::CleanPath(path);
  if (auto st = base::MkdirAll(clean, 0750); !st.ok()) {
    TLOG("[agent] sync-folders: mkdir {}: {}", clean, st.error().message());
    return std::nullopt;
  }
  return clean;
}

bool Agent::AllowServerPath(const std::string& tag, const std::string& entry, const std::string& path,
                            base::ServerPathUse use) {
  auto home = base::HomeDir();
  return AllowServerPath(tag, entry, path,
                         home.ok() ? base::CheckServerPath(path, *home, use) : base::Status(home.error()));
}

bool Agent::AllowServerPath(const std::string& tag, const std::string& entry, const std::string& path,
                            const base::Status& allowed) {
  if (allowed.ok()) return true;
  std::string key = tag + '\0' + entry + '\0' + path;
  {
    base::MutexLock lock(refused_mu_);
    if (!refused_logged_.insert(key).second) return false;
  }
  TLOG("{} refusing path {} of {} from the server: {}", tag, base::Quote(path), base::Quote(entry),
       allowed.error().message());
  return false;
}

std::string SharedFolderBase() {
  auto home = base::HomeDir();
  if (!home.ok()) return ".";
  std::string dir = base::JoinPath(*home, "Tavrin");
  (void)base::MkdirAll(dir, 0750);
  return dir;
}

}  // namespace tavrin::agent
