// What the page asks of the account and of this computer's engine: each change goes to the
// account server and brings the engine along, in the order that keeps the folder pass from undoing
// it; the page's reads of both.
#include "agent/agent.h"

#include <cctype>

#include "agent/keep_days.h"
#include "api/client.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/strings.h"
#include "logging/log.h"
#include "syncthing/client.h"

namespace tavrin::agent {
namespace {

// Where a folder named by the label goes on this computer: inside the Tavrin folder of the home,
// clear of every engine folder, the common folder and the network drives' mount root. The label may
// come from another person, who shares the folder.
base::Result<std::string> NewFolderPath(const base::ContextPtr& ctx, syncthing::Client& engine,
                                        const std::string& label) {
  auto home = base::HomeDir();
  if (!home.ok()) return home.error();
  std::string tavrin = base::JoinPath(*home, "Tavrin");
  std::vector<std::string> taken = {base::JoinPath(tavrin, "syncthing"), base::JoinPath(*home, nas::kNasFolder)};
  auto cfg = engine.GetConfig(*ctx);
  if (!cfg.ok()) return cfg.error();
  for (const auto& f : cfg->folders) taken.push_back(f.path);
  return base::FreeFolderPath(tavrin, label, taken);
}

}  // namespace

base::Result<std::string> Agent::FirstDeviceId(const base::ContextPtr& ctx) {
  auto devices = server_->ListDevices(ctx);
  if (!devices.ok()) return devices.error();
  if (devices->empty()) return base::Error("no devices");
  if (devices->front().id.empty()) return base::Error("no device id");
  return devices->front().id;
}

void Agent::SyncHere(const base::ContextPtr& ctx, const std::string& folder_id, const std::string& syncthing_id,
                     const std::string& label, const std::string& type) {
  auto path = NewFolderPath(ctx, *engine_, label);
  if (!path.ok()) {
    TLOG("[folders] no local folder for {}: {}", base::Quote(label), path.error().message());
    return;
  }
  const std::string& local_path = *path;
  (void)base::MkdirAll(local_path, 0750);
  if (!folder_id.empty()) {
    if (auto self = FirstDeviceId(ctx); self.ok()) (void)server_->SetFolderPath(ctx, folder_id, *self, local_path);
  }
  int keep_days = syncthing::kDefaultKeepDays;
  {
    base::MutexLock lock(keep_days_mu_);
    auto record = LoadKeepDays(cfg_.data_dir);
    if (auto it = record.find(syncthing_id); it != record.end()) keep_days = it->second;
  }
  if (base::Status st = engine_->AddFolder(*ctx, syncthing_id, label, local_path, type, keep_days); !st.ok()) {
    TLOG("[folders] syncthing AddFolder: {}", st.error().message());
  }
}

base::Result<api::Answer> Agent::ShowMe(const base::ContextPtr& ctx) { return server_->ShowMe(ctx); }

base::Result<api::Answer> Agent::ShowFolders(const base::ContextPtr& ctx) { return server_->ShowFolders(ctx); }

base::Result<api::Answer> Agent::ShowFolder(const base::ContextPtr& ctx, const std::string& folder_id) {
  return server_->ShowFolder(ctx, folder_id);
}

base::Result<api::Answer> Agent::CreateFolder(const base::ContextPtr& ctx, const std::optional<std::string>& label,
                                              const api::Document& body) {
  auto created = server_->CreateFolder(ctx, body);
  if (!created.ok()) return created.error();
  if (label && !created->folder.syncthing_id.empty()) {
    SyncHere(ctx, created->folder.id, created->folder.syncthing_id, *label, syncthing::kSendReceive);
  }
  SyncSoon();
  return created->answer;
}

base::Result<api::Answer> Agent::UpdateFolder(const base::ContextPtr& ctx, const std::string& folder_id,
                                              const api::Document& body) {
  return server_->UpdateFolder(ctx, folder_id, body);
}

base::Result<api::Answer> Agent::DeleteFolder(const base::ContextPtr& ctx, const std::string& folder_id) {
  auto folder = server_->GetFolder(ctx, folder_id);
  // Removed from the engine first; it stays removed even if the server then refuses.
  if (folder.ok() && !folder->syncthing_id.empty()) (void)engine_->DeleteFolder(*ctx, folder->syncthing_id);
  auto answer = server_->DeleteFolder(ctx, folder_id);
  // A folder pass under way may have read the server's list before the delete and add the folder
  // back; the next one takes it away again.
  if (answer.ok()) SyncSoon();
  return answer;
}

base::Result<api::Answer> Agent::SetFolderPath(const base::ContextPtr& ctx, const std::string& folder_id,
                                               const std::string& device_id, const std::string& local_path) {
  std::string path = local_path;
  if (!path.empty()) {
    // The page sets paths for the account's other computers too: only this computer's is held to
    // this home's rules and changes the local engine. Either way the checked path is the one kept.
    auto self = FirstDeviceId(ctx);
    const bool here = self.ok() && *self == device_id;
    if (base::Status st = CheckPagePath(path, here); !st.ok()) return st.error();
    path = base::CleanPath(path);
    if (here) MoveEngineFolder(ctx, folder_id, path);
  }
  auto answer = server_->SetFolderPath(ctx, folder_id, device_id, path);
  if (answer.ok()) SyncSoon();
  return answer;
}

void Agent::MoveEngineFolder(const base::ContextPtr& ctx, const std::string& folder_id, const std::string& path) {
  auto folder = server_->GetFolder(ctx, folder_id);
  if (!folder.ok() || folder->syncthing_id.empty()) return;
  (void)base::MkdirAll(path, 0750);
  if (base::Status st = engine_->SetFolderPath(*ctx, folder->syncthing_id, path); !st.ok()) {
    TLOG("[folders] syncthing SetFolderPath: {}", st.error().message());
  }
}

base::Status Agent::CheckPagePath(const std::string& path, bool here) {
  if (!here) {
    // Whole paths as the page takes them: that computer may be a Windows one (D:\..., \\server\...),
    // and its own agent checks the rest.
    const bool drive = path.size() >= 3 && std::isalpha(static_cast<unsigned char>(path[0])) != 0 && path[1] == ':' &&
                       (path[2] == '\\' || path[2] == '/');
    if (!drive && !path.starts_with('/') && !path.starts_with("~/") && !path.starts_with("\\\\")) {
      return base::Error("a folder's path must be absolute", base::ErrorKind::kRefused);
    }
    return base::Ok();
  }
  // The rules the folder pass holds the server's paths to: a path the pass would refuse is never made.
  auto home = base::HomeDir();
  if (!home.ok()) return home.error();
  if (base::Status st = base::CheckServerPath(path, *home, base::ServerPathUse::kFolder); !st.ok()) {
    return base::Error(fmt::format("not a place for a synced folder: {}", st.error().message()),
                       base::ErrorKind::kRefused);
  }
  return base::Ok();
}

base::Result<api::Answer> Agent::RemoveFolderPath(const base::ContextPtr& ctx, const std::string& folder_id,
                                                  const std::string& device_id) {
  return server_->RemoveFolderPath(ctx, folder_id, device_id);
}

base::Result<api::Answer> Agent::ShowFolderShares(const base::ContextPtr& ctx, const std::string& folder_id) {
  return server_->ShowFolderShares(ctx, folder_id);
}

base::Result<api::Answer> Agent::ShareFolder(const base::ContextPtr& ctx, const std::string& folder_id,
                                             const api::Document& body) {
  return server_->ShareFolder(ctx, folder_id, body);
}

base::Result<api::Answer> Agent::RevokeShare(const base::ContextPtr& ctx, const std::string& folder_id,
                                             const std::string& share_id) {
  return server_->RevokeShare(ctx, folder_id, share_id);
}

base::Result<api::Answer> Agent::ShowFolderInvites(const base::ContextPtr& ctx) {
  return server_->ShowFolderInvites(ctx);
}

base::Result<api::Answer> Agent::AnswerFolderInvite(const base::ContextPtr& ctx, const std::string& share_id,
                                                    bool accept) {
  auto answered = server_->AnswerFolderInvite(ctx, share_id, accept);
  if (!answered.ok()) return answered.error();
  if (accept && !answered->folder_id.empty()) {
    // The page's answer does not wait for the engine; bounded so that a peer that never answers
    // cannot keep the task forever.
    tasks_.Go([this, ctx = base::WithTimeout(ops_ctx_, std::chrono::seconds(60)), folder_id = answered->folder_id] {
      auto folder = server_->GetFolder(ctx, folder_id);
      if (!folder.ok() || folder->syncthing_id.empty()) return;
      SyncHere(ctx, folder_id, folder->syncthing_id, folder->label,
               folder->permission == "readonly" ? syncthing::kReceiveOnly : syncthing::kSendReceive);
      // The folder's other members come with the next folder pass: now, not in 90 s.
      SyncSoon();
    });
  }
  return answered->answer;
}

base::Result<api::Answer> Agent::SendDeviceCommand(const base::ContextPtr& ctx, const std::string& device_id,
                                                   const api::Document& body) {
  return server_->SendDeviceCommand(ctx, device_id, body);
}

base::Result<api::Answer> Agent::ShowNas(const base::ContextPtr& ctx) { return server_->ShowNas(ctx); }

base::Result<api::Answer> Agent::AddNas(const base::ContextPtr& ctx, const api::Document& body) {
  if (base::Status st = CheckPageMountPoint(body); !st.ok()) return st.error();
  return server_->AddNas(ctx, body);
}

base::Result<api::Answer> Agent::ChangeNas(const base::ContextPtr& ctx, const std::string& nas_id,
                                           const api::Document& body) {
  if (base::Status st = CheckPageMountPoint(body); !st.ok()) return st.error();
  return server_->ChangeNas(ctx, nas_id, body);
}

base::Status Agent::CheckPageMountPoint(const api::Document& body) {
  // What is not an object, or a mount point that is not a string, is the server's to refuse; an
  // empty one is the server's default inside the network drives' folder.
  base::Json fields = base::Json::parse(body.json, nullptr, false);
  if (!fields.is_object()) return base::Ok();
  auto given = fields.find("mount_point");
  if (given == fields.end() || !given->is_string() || given->get<std::string>().empty()) return base::Ok();
  nas::Connection c;
  c.mount_point = given->get<std::string>();
  auto home = base::HomeDir();
  if (!home.ok()) return home.error();
  auto mount_point = nas::CheckedMountPoint(c);
  base::Status allowed = mount_point.ok() ? nas::CheckMountFolder(*mount_point, *home) : mount_point.error();
  if (allowed.ok() || !base::Is(allowed.error(), base::ErrorKind::kRefused)) return allowed;
  return base::Error(fmt::format("not a place to mount a share: {}", allowed.error().message()),
                     base::ErrorKind::kRefused);
}

base::Result<api::Answer> Agent::RemoveNas(const base::ContextPtr& ctx, const std::string& nas_id) {
  return server_->RemoveNas(ctx, nas_id);
}

base::Result<syncthing::Config> Agent::EngineConfig(const base::Context& ctx) { return engine_->GetConfig(ctx); }

syncthing::FolderCompletion Agent::FolderCompletion(const base::Context& ctx, const std::string& folder_id) {
  return engine_->FolderStatus(ctx, folder_id);
}

base::Result<syncthing::FolderState> Agent::FolderState(const base::Context& ctx, const std::string& folder_id) {
  return engine_->GetFolderState(ctx, folder_id);
}

syncthing::FolderCompletion Agent::DeviceCompletion(const base::Context& ctx, const std::string& folder_id,
                                                    const std::string& device_id) {
  return engine_->DeviceCompletion(ctx, folder_id, device_id);
}

base::Result<std::set<std::string>> Agent::ConnectedDevices(const base::Context& ctx) {
  return engine_->ConnectedDevices(ctx);
}

base::Status Agent::ForwardToEngine(const base::Context& ctx, const syncthing::ForwardRequest& req,
                                    const syncthing::ForwardHeadSink& on_head,
                                    const syncthing::ForwardBodySink& on_body) {
  return engine_->Forward(ctx, req, on_head, on_body);
}

}  // namespace tavrin::agent
