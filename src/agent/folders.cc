// Applies the account's folder list to the engine.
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

struct DevicePath {
  std::string device_id;
  std::string local_path;
};

struct ServerFolder {
  std::string label;
  std::string syncthing_id;
  std::vector<DevicePath> device_paths;
};

std::vector<ServerFolder> ParseFolders(const nlohmann::json& body) {
  std::vector<ServerFolder> out;
  if (!body.is_object()) return out;
  auto list = body.find("folders");
  if (list == body.end() || !list->is_array()) return out;
  for (const auto& f : *list) {
    if (!f.is_object()) continue;
    ServerFolder sf{base::StringOr(f, "label"), base::StringOr(f, "syncthing_id"), {}};
    if (auto dp = f.find("device_paths"); dp != f.end() && dp->is_array()) {
      for (const auto& p : *dp) {
        if (p.is_object()) sf.device_paths.push_back({base::StringOr(p, "device_id"), base::StringOr(p, "local_path")});
      }
    }
    out.push_back(std::move(sf));
  }
  return out;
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
  Snapshot s = snapshot();
  if (s.auth_token.empty() || s.server_device_id.empty() || !st_) return;

  // The engine is read before the server: the dashboard records a new folder's path at the server
  // before it adds the folder to the engine, so a folder this read finds is in the list fetched
  // after it, and a pass never removes a folder that is being created.
  auto cfg = st_->GetConfig(*ctx);
  if (!cfg.ok()) {
    if (!ctx->Done()) TLOG("[agent] sync-folders: list syncthing folders failed: {}", cfg.error().message());
    return;
  }
  nlohmann::json body;
  if (auto st = server_->Get(ctx, "/folders", &body); !st.ok()) {
    if (!ctx->Done()) TLOG("[agent] sync-folders: fetch failed: {}", st.error().message());
    return;
  }
  std::vector<ServerFolder> folders = ParseFolders(body);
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
    if (auto st = st_->DeleteFolder(*ctx, id); !st.ok()) {
      TLOG("[agent] sync-folders: delete {}: {}", base::Quote(id), st.error().message());
    }
  }

  std::vector<std::string> peers;
  for (const auto& d : *devices) {
    if (!d.syncthing_device_id.empty() && d.syncthing_device_id != s.device_id) peers.push_back(d.syncthing_device_id);
  }

  for (const auto& f : folders) {
    if (f.syncthing_id.empty()) continue;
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

    if (existing.count(f.syncthing_id) > 0) {
      // Peers the configuration read already shows in the folder need no call: each call re-reads the
      // whole engine configuration, so calling for all of them makes a pass cost folders x peers.
      std::unordered_set<std::string> present;
      for (const auto& ef : cfg->folders) {
        if (ef.id != f.syncthing_id) continue;
        for (const auto& d : ef.devices) present.insert(d.device_id);
      }
      for (const auto& peer : peers) {
        if (present.count(peer) > 0) continue;
        if (auto st = st_->AddDeviceToFolder(*ctx, f.syncthing_id, peer); !st.ok()) {
          TLOG("[agent] sync-folders: add peer to {}: {}", base::Quote(f.label), st.error().message());
        }
      }
      continue;
    }

    TLOG("[agent] sync-folders: adding {} to Syncthing at {} (peers: {})", base::Quote(f.label), local_path,
         peers.size());
    if (auto st = st_->AddFolderWithDevices(*ctx, f.syncthing_id, f.label, local_path, peers); !st.ok()) {
      TLOG("[agent] sync-folders: AddFolderWithDevices {} failed: {}", base::Quote(f.label), st.error().message());
      continue;
    }
    existing.insert(f.syncthing_id);
    TLOG("[agent] sync-folders: {} added to Syncthing with {} peer(s)", base::Quote(f.label), peers.size());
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
