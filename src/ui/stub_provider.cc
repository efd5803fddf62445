// The stand-in's account calls: the page's calls on a client of its own, nothing here to keep in step.
#include "ui/stub_provider.h"

#include "api/client.h"

namespace tavrin::ui {

base::Error NoEngine() { return base::Error("syncthing not running", base::ErrorKind::kNotReady); }

StubProvider::StubProvider() : account_(std::make_unique<api::Client>("", "")) {}

StubProvider::~StubProvider() = default;

void StubProvider::UseToken(const std::string& token) { account_->SetToken(token); }

void StubProvider::SetServerURL(const std::string& url) {
  base::MutexLock lock(mu_);
  saved_url_ = url;
}

api::Client& StubProvider::Account() {
  std::string fallback = ServerURL();  // virtual: asked outside the lock
  base::MutexLock lock(mu_);
  account_->SetBaseURL(saved_url_.empty() ? fallback : saved_url_);
  return *account_;
}

base::Result<api::Answer> StubProvider::ShowMe(const base::ContextPtr& ctx) { return Account().ShowMe(ctx); }

base::Result<api::Answer> StubProvider::ShowFolders(const base::ContextPtr& ctx) { return Account().ShowFolders(ctx); }

base::Result<api::Answer> StubProvider::ShowFolder(const base::ContextPtr& ctx, const std::string& folder_id) {
  return Account().ShowFolder(ctx, folder_id);
}

base::Result<api::Answer> StubProvider::CreateFolder(const base::ContextPtr& ctx, const std::optional<std::string>&,
                                                     const api::Document& body) {
  auto created = Account().CreateFolder(ctx, body);
  if (!created.ok()) return created.error();
  return created->answer;
}

base::Result<api::Answer> StubProvider::UpdateFolder(const base::ContextPtr& ctx, const std::string& folder_id,
                                                     const api::Document& body) {
  return Account().UpdateFolder(ctx, folder_id, body);
}

base::Result<api::Answer> StubProvider::DeleteFolder(const base::ContextPtr& ctx, const std::string& folder_id) {
  return Account().DeleteFolder(ctx, folder_id);
}

base::Result<api::Answer> StubProvider::SetFolderPath(const base::ContextPtr& ctx, const std::string& folder_id,
                                                      const std::string& device_id, const std::string& local_path) {
  return Account().SetFolderPath(ctx, folder_id, device_id, local_path);
}

base::Result<api::Answer> StubProvider::RemoveFolderPath(const base::ContextPtr& ctx, const std::string& folder_id,
                                                         const std::string& device_id) {
  return Account().RemoveFolderPath(ctx, folder_id, device_id);
}

base::Result<api::Answer> StubProvider::ShowFolderShares(const base::ContextPtr& ctx, const std::string& folder_id) {
  return Account().ShowFolderShares(ctx, folder_id);
}

base::Result<api::Answer> StubProvider::ShareFolder(const base::ContextPtr& ctx, const std::string& folder_id,
                                                    const api::Document& body) {
  return Account().ShareFolder(ctx, folder_id, body);
}

base::Result<api::Answer> StubProvider::RevokeShare(const base::ContextPtr& ctx, const std::string& folder_id,
                                                    const std::string& share_id) {
  return Account().RevokeShare(ctx, folder_id, share_id);
}

base::Result<api::Answer> StubProvider::ShowFolderInvites(const base::ContextPtr& ctx) {
  return Account().ShowFolderInvites(ctx);
}

base::Result<api::Answer> StubProvider::AnswerFolderInvite(const base::ContextPtr& ctx, const std::string& share_id,
                                                           bool accept) {
  auto answered = Account().AnswerFolderInvite(ctx, share_id, accept);
  if (!answered.ok()) return answered.error();
  return answered->answer;
}

base::Result<api::Answer> StubProvider::SendDeviceCommand(const base::ContextPtr& ctx, const std::string& device_id,
                                                          const api::Document& body) {
  return Account().SendDeviceCommand(ctx, device_id, body);
}

base::Result<api::Answer> StubProvider::ShowNas(const base::ContextPtr& ctx) { return Account().ShowNas(ctx); }

base::Result<api::Answer> StubProvider::AddNas(const base::ContextPtr& ctx, const api::Document& body) {
  return Account().AddNas(ctx, body);
}

base::Result<api::Answer> StubProvider::ChangeNas(const base::ContextPtr& ctx, const std::string& nas_id,
                                                  const api::Document& body) {
  return Account().ChangeNas(ctx, nas_id, body);
}

base::Result<api::Answer> StubProvider::RemoveNas(const base::ContextPtr& ctx, const std::string& nas_id) {
  return Account().RemoveNas(ctx, nas_id);
}

base::Result<syncthing::Config> StubProvider::EngineConfig(const base::Context&) { return NoEngine(); }

syncthing::FolderCompletion StubProvider::FolderCompletion(const base::Context&, const std::string&) {
  return {100, NoEngine()};
}

base::Result<syncthing::FolderState> StubProvider::FolderState(const base::Context&, const std::string&) {
  return NoEngine();
}

syncthing::FolderCompletion StubProvider::DeviceCompletion(const base::Context&, const std::string&,
                                                           const std::string&) {
  return {100, NoEngine()};
}

base::Result<std::set<std::string>> StubProvider::ConnectedDevices(const base::Context&) { return NoEngine(); }

base::Status StubProvider::ForwardToEngine(const base::Context&, const syncthing::ForwardRequest&,
                                           const syncthing::ForwardHeadSink&, const syncthing::ForwardBodySink&) {
  return NoEngine();
}

base::Result<int> StubProvider::FolderKeepDays(const base::ContextPtr&, const std::string&) { return NoEngine(); }

base::Status StubProvider::SetFolderKeepDays(const base::ContextPtr&, const std::string&, int) { return NoEngine(); }

base::Result<std::vector<syncthing::VersionedFile>> StubProvider::FolderVersions(const base::ContextPtr&,
                                                                                 const std::string&) {
  return NoEngine();
}

base::Status StubProvider::RestoreVersion(const base::ContextPtr&, const std::string&, const std::string&,
                                          const std::string&) {
  return NoEngine();
}

base::Result<std::vector<syncthing::Conflict>> StubProvider::Conflicts(const base::ContextPtr&) { return NoEngine(); }

base::Result<std::string> StubProvider::ResolveConflict(const base::ContextPtr&, const std::string&, const std::string&,
                                                        syncthing::Keep) {
  return NoEngine();
}

}  // namespace tavrin::ui
