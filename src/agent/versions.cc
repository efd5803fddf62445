// A folder's version history: how long it keeps deleted and replaced files, what it keeps, and
// putting a version back; and the conflict copies. The engine keeps the versions; the agent keeps
// the user's choice.
#include <nlohmann/json.hpp>

#include "agent/agent.h"
#include "agent/keep_days.h"
#include "api/client.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/strings.h"
#include "logging/log.h"
#include "syncthing/client.h"
#include "syncthing/conflict_name.h"
#include "tray/notifier.h"

namespace tavrin::agent {

std::map<std::string, int> LoadKeepDays(const std::string& data_dir) {
  std::map<std::string, int> out;
  auto text = base::ReadFile(base::JoinPath(data_dir, kKeepDaysFile));
  if (!text.ok()) return out;
  auto doc = base::ParseJSON(*text);
  if (!doc.ok() || !doc->is_object()) return out;
  for (const auto& [id, days] : doc->items()) {
    if (days.is_number_integer() && days.get<int64_t>() >= 0) out[id] = static_cast<int>(days.get<int64_t>());
  }
  return out;
}

base::Status SaveKeepDays(const std::string& data_dir, const std::map<std::string, int>& days) {
  return base::WriteFile(base::JoinPath(data_dir, kKeepDaysFile), nlohmann::json(days).dump(), 0600);
}

base::Result<syncthing::FolderConfig> Agent::EngineFolder(const base::ContextPtr& ctx, const std::string& folder_id) {
  auto cfg = engine_->GetConfig(*ctx);
  if (!cfg.ok()) return cfg.error();
  auto find = [&](const std::string& id) -> const syncthing::FolderConfig* {
    for (const auto& f : cfg->folders) {
      if (f.id == id) return &f;
    }
    return nullptr;
  };
  if (const auto* f = find(folder_id)) return *f;
  // The page's folder views know the account's ID of a folder.
  if (IsLoggedIn()) {
    if (auto listed = server_->GetFolder(ctx, folder_id); listed.ok() && !listed->syncthing_id.empty()) {
      if (const auto* f = find(listed->syncthing_id)) return *f;
    }
  }
  return base::Error(fmt::format("no folder {} on this computer", base::Quote(folder_id)), base::ErrorKind::kNotFound);
}

base::Result<int> Agent::FolderKeepDays(const base::ContextPtr& ctx, const std::string& folder_id) {
  auto folder = EngineFolder(ctx, folder_id);
  if (!folder.ok()) return folder.error();
  return syncthing::KeepDays(*folder);
}

base::Status Agent::SetFolderKeepDays(const base::ContextPtr& ctx, const std::string& folder_id, int days) {
  auto folder = EngineFolder(ctx, folder_id);
  if (!folder.ok()) return folder.error();
  // Saved before the engine changes: a folder pass reads the record after the engine, so it never
  // sees the engine turned off without the choice that turned it off.
  {
    base::MutexLock lock(keep_days_mu_);
    std::map<std::string, int> record = LoadKeepDays(cfg_.data_dir);
    record[folder->id] = days;
    if (base::Status st = SaveKeepDays(cfg_.data_dir, record); !st.ok()) {
      return base::Wrapf(st.error(), "save the folder's versioning");
    }
  }
  if (base::Status st = engine_->SetFolderVersioning(*ctx, folder->id, days); !st.ok()) return st;
  if (days == 0) {
    TLOG("[folders] {} keeps no deleted or replaced files", base::Quote(folder->label));
  } else {
    TLOG("[folders] {} keeps deleted and replaced files for {} days", base::Quote(folder->label), days);
  }
  return base::Ok();
}

base::Result<std::vector<syncthing::VersionedFile>> Agent::FolderVersions(const base::ContextPtr& ctx,
                                                                          const std::string& folder_id) {
  auto folder = EngineFolder(ctx, folder_id);
  if (!folder.ok()) return folder.error();
  // The engine answers 500 for a folder without versioning: it keeps nothing to list.
  if (syncthing::KeepDays(*folder) == 0) return std::vector<syncthing::VersionedFile>{};
  return engine_->FolderVersions(*ctx, folder->id);
}

base::Status Agent::RestoreVersion(const base::ContextPtr& ctx, const std::string& folder_id, const std::string& path,
                                   const std::string& version_time) {
  auto folder = EngineFolder(ctx, folder_id);
  if (!folder.ok()) return folder.error();
  if (base::Status st = engine_->RestoreVersion(*ctx, folder->id, path, version_time); !st.ok()) return st;
  TLOG("[folders] restored {} in {} from {}", base::Quote(path), base::Quote(folder->label), version_time);
  return base::Ok();
}

void Agent::NotifyConflict(const std::string& folder_id, const std::string& path) {
  auto name = syncthing::ParseConflictName(path);
  if (!name) return;
  std::string label = folder_id;
  auto ctx = base::WithTimeout(base::Context::Background(), options_.engine_timeout);
  if (auto cfg = engine_->GetConfig(*ctx); cfg.ok()) {
    for (const auto& f : cfg->folders) {
      if (f.id == folder_id && !f.label.empty()) label = f.label;
    }
  }
  const std::string& original = name->original;
  auto slash = original.rfind('/');
  Notify(tray::kNoticeConflict,
         "Conflict in " + label + ": " + (slash == std::string::npos ? original : original.substr(slash + 1)));
}

base::Result<std::vector<syncthing::Conflict>> Agent::Conflicts(const base::ContextPtr& ctx) {
  return conflicts_->List(*ctx);
}

base::Result<std::string> Agent::ResolveConflict(const base::ContextPtr& ctx, const std::string& folder_id,
                                                 const std::string& conflict_path, syncthing::Keep keep) {
  auto folder = EngineFolder(ctx, folder_id);
  if (!folder.ok()) return folder.error();
  return conflicts_->Resolve(*ctx, *folder, conflict_path, keep);
}

}  // namespace tavrin::agent
