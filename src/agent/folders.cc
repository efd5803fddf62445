// Applies the account's folder list to the engine.
#include <algorithm>
#include <set>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "agent/agent.h"
#include "api/client.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/subprocess.h"
#include "logging/log.h"
#include "syncthing/client.h"

namespace tavrin::agent {
namespace {

// A member computer: another person's, given by the server for one folder.
struct Member {
  std::string id;
  std::string name;
};

constexpr char kShareDevicesFile[] = "share_devices.json";

// The folder's computers that are neither this one nor the account's: other people's.
std::vector<Member> MembersOf(const api::Folder& f, const std::set<std::string>& account) {
  std::vector<Member> out;
  for (const auto& dp : f.device_paths) {
    const std::string id = dp.syncthing_device_id.value_or("");
    if (!ValidDeviceID(id) || account.count(id) > 0) continue;
    if (std::any_of(out.begin(), out.end(), [&](const Member& m) { return m.id == id; })) continue;
    out.push_back({id, dp.name.empty() ? id.substr(0, 7) : dp.name});
  }
  return out;
}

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

  // The engine is read before the server: the dashboard records a new folder's path at the server
  // before it adds the folder to the engine, so a folder this read finds is in the list fetched
  // after it, and a pass never removes a folder that is being created.
  auto cfg = engine_->GetConfig(*ctx);
  if (!cfg.ok()) {
    if (!ctx->Done()) TLOG("[agent] sync-folders: list syncthing folders failed: {}", cfg.error().message());
    return;
  }
  auto listed_folders = server_->ListFolders(ctx);
  if (!listed_folders.ok()) {
    if (!ctx->Done()) TLOG("[agent] sync-folders: fetch failed: {}", listed_folders.error().message());
    return;
  }
  const std::vector<api::Folder>& folders = *listed_folders;
  auto devices = server_->ListDevices(ctx);
  if (!devices.ok()) {
    if (!ctx->Done()) TLOG("[agent] sync-folders: list devices failed: {}", devices.error().message());
    return;
  }

  std::set<std::string> existing;
  for (const auto& f : cfg->folders) existing.insert(f.id);
  std::unordered_set<std::string> wanted;
  for (const auto& f : folders) {
    if (f.syncthing_id.empty()) continue;
    for (const auto& dp : f.device_paths) {
      if (dp.device_id == s.server_device_id) {
        wanted.insert(f.syncthing_id);
        break;
      }
    }
  }

  for (const auto& id : existing) {
    if (id == syncthing::kSharedFolderID || wanted.count(id) > 0) continue;
    TLOG("[agent] sync-folders: removing {} from Syncthing (no longer in server list)", base::Quote(id));
    if (auto st = engine_->DeleteFolder(*ctx, id); !st.ok()) {
      TLOG("[agent] sync-folders: delete {}: {}", base::Quote(id), st.error().message());
    }
  }

  std::vector<std::string> peers;
  std::set<std::string> account{s.device_id};
  for (const auto& d : *devices) {
    if (d.syncthing_device_id.empty()) continue;
    account.insert(d.syncthing_device_id);
    if (d.syncthing_device_id != s.device_id) peers.push_back(d.syncthing_device_id);
  }
  std::set<std::string> engine_devices;
  for (const auto& d : cfg->devices) engine_devices.insert(d.device_id);
  std::set<std::string> share_devices = LoadShareDevices(cfg_.data_dir);
  const size_t recorded = share_devices.size();
  std::set<std::string> listed;  // every member computer that some folder names

  for (const auto& f : folders) {
    if (f.syncthing_id.empty()) continue;
    std::vector<Member> members = MembersOf(f, account);
    for (const auto& m : members) listed.insert(m.id);
    const syncthing::FolderConfig* engine_folder = nullptr;
    for (const auto& ef : cfg->folders) {
      if (ef.id == f.syncthing_id && wanted.count(ef.id) > 0) engine_folder = &ef;
    }
    // The common folder is pairing's: membership of a shared folder never touches it.
    if (engine_folder != nullptr && f.KnowsMembers() && f.syncthing_id != syncthing::kSharedFolderID) {
      for (const auto& d : engine_folder->devices) {
        if (account.count(d.device_id) > 0 ||
            std::any_of(members.begin(), members.end(), [&](const Member& m) { return m.id == d.device_id; })) {
          continue;
        }
        TLOG("[agent] sync-folders: {} is no longer shared with {}", base::Quote(f.label), d.device_id);
        if (auto st = engine_->RemoveDeviceFromFolder(*ctx, f.syncthing_id, d.device_id); !st.ok()) {
          TLOG("[agent] sync-folders: unshare {}: {}", base::Quote(f.label), st.error().message());
        }
      }
    }

    std::string local_path;
    bool found = false;
    for (const auto& dp : f.device_paths) {
      if (dp.device_id == s.server_device_id) {
        local_path = dp.local_path;
        found = true;
        break;
      }
    }
    if (!found || local_path.empty()) continue;
    if (!AllowServerPath("[agent] sync-folders:", f.label, local_path, base::ServerPathUse::kFolder)) continue;
    // The path that was checked is the one used: the system would resolve ".." through symbolic links.
    local_path = base::CleanPath(local_path);
    if (auto st = base::MkdirAll(local_path, 0750); !st.ok()) {
      TLOG("[agent] sync-folders: mkdir {}: {}", local_path, st.error().message());
      continue;
    }

    // Another person's computer gets its own name and no more than this folder: it is added here,
    // not by the device pass, and never to the common folder.
    std::vector<std::string> folder_peers = peers;
    for (const auto& m : members) {
      folder_peers.push_back(m.id);
      if (engine_devices.count(m.id) > 0) continue;
      if (auto st = engine_->AddDevice(*ctx, m.id, m.name); !st.ok()) {
        TLOG("[agent] sync-folders: add member {} of {}: {}", m.name, base::Quote(f.label), st.error().message());
        continue;
      }
      engine_devices.insert(m.id);
      share_devices.insert(m.id);
    }
    const std::string type = f.permission == "readonly" ? syncthing::kReceiveOnly : syncthing::kSendReceive;

    if (engine_folder != nullptr) {
      if (type == syncthing::kReceiveOnly && engine_folder->type != type) {
        TLOG("[agent] sync-folders: {} is shared read-only: receiving only", base::Quote(f.label));
        if (auto st = engine_->SetFolderType(*ctx, f.syncthing_id, type); !st.ok()) {
          TLOG("[agent] sync-folders: set type of {}: {}", base::Quote(f.label), st.error().message());
        }
      }
      // Peers the configuration read already shows in the folder need no call: each call re-reads the
      // whole engine configuration, so calling for all of them makes a pass cost folders x peers.
      std::unordered_set<std::string> present;
      for (const auto& d : engine_folder->devices) present.insert(d.device_id);
      for (const auto& peer : folder_peers) {
        if (present.count(peer) > 0) continue;
        if (auto st = engine_->AddDeviceToFolder(*ctx, f.syncthing_id, peer); !st.ok()) {
          TLOG("[agent] sync-folders: add peer to {}: {}", base::Quote(f.label), st.error().message());
        }
      }
      continue;
    }

    TLOG("[agent] sync-folders: adding {} to Syncthing at {} (peers: {})", base::Quote(f.label), local_path,
         folder_peers.size());
    if (auto st = engine_->AddFolderWithDevices(*ctx, f.syncthing_id, f.label, local_path, folder_peers, type);
        !st.ok()) {
      TLOG("[agent] sync-folders: AddFolderWithDevices {} failed: {}", base::Quote(f.label), st.error().message());
      continue;
    }
    TLOG("[agent] sync-folders: {} added to Syncthing with {} peer(s)", base::Quote(f.label), folder_peers.size());
  }

  bool record_changed = share_devices.size() != recorded;
  PruneShareDevices(ctx, listed, account, share_devices, record_changed);
  if (record_changed) SaveShareDevices(cfg_.data_dir, share_devices);
}

// A device added for a share that no folder names any more goes, once no folder of the engine has it:
// one that pairing or the user also gave a folder stays.
void Agent::PruneShareDevices(const base::ContextPtr& ctx, const std::set<std::string>& listed,
                              const std::set<std::string>& account, std::set<std::string>& share_devices,
                              bool& changed) {
  std::vector<std::string> stale;
  for (const auto& id : share_devices) {
    if (listed.count(id) == 0 && account.count(id) == 0) stale.push_back(id);
  }
  if (stale.empty()) return;
  auto cfg = engine_->GetConfig(*ctx);
  if (!cfg.ok()) return;
  for (const auto& id : stale) {
    bool in_use = std::any_of(cfg->folders.begin(), cfg->folders.end(), [&](const syncthing::FolderConfig& f) {
      return std::any_of(f.devices.begin(), f.devices.end(), [&](const auto& d) { return d.device_id == id; });
    });
    if (in_use) continue;
    TLOG("[agent] sync-folders: removing device {} (no shared folder lists it)", id);
    if (auto st = engine_->RemoveDevice(*ctx, id); !st.ok()) {
      TLOG("[agent] sync-folders: {}", st.error().message());
      continue;
    }
    share_devices.erase(id);
    changed = true;
  }
}

bool Agent::AllowServerPath(const std::string& tag, const std::string& entry, const std::string& path,
                            base::ServerPathUse use) {
  auto home = base::HomeDir();
  base::Status allowed = home.ok() ? base::CheckServerPath(path, *home, use) : base::Status(home.error());
  if (allowed.ok()) return true;
  std::string key = tag + '\0' + entry + '\0' + path;
  {
    std::lock_guard lock(refused_mu_);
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

void PinToSidebar(const std::string& path) {
  auto ctx = base::Context::Background();
  base::SubprocessOptions sfl;
  sfl.program = "sfltool";
  sfl.args = {"add-bookmark", path};
  sfl.output = base::OutputMode::kDiscard;
  if (auto r = base::Run(*ctx, sfl); r.ok() && r->status.Success()) return;
  base::SubprocessOptions osa;
  osa.program = "osascript";
  // The path is quoted for AppleScript so that a quote or backslash in it cannot end the string.
  osa.args = {"-e", "tell application \"Finder\" to add POSIX file " + base::AppleScriptQuote(path) + " to sidebar"};
  osa.output = base::OutputMode::kDiscard;
  (void)base::Run(*ctx, osa);
}

}  // namespace tavrin::agent
