#pragma once

// The stand-in for the agent when there is none.

#include <memory>
#include <optional>
#include <set>
#include <string>

#include "base/mutex.h"
#include "ui/provider.h"

namespace tavrin::api {
class Client;
}

namespace tavrin::ui {

// Stands in for the agent when it could not be built: no state, fixed answers, no engine. Its
// registration and sign-in fail with kNotReady, so the account endpoints sign in at the server
// themselves and hand it the token (UseToken); the account calls go to the address saved in
// Settings, else to ServerURL, on a client of its own.
class StubProvider : public StateProvider {
 public:
  StubProvider();
  ~StubProvider() override;

  // The token of a sign-in the dashboard made itself; empty forgets it.
  void UseToken(const std::string& token);

  std::string DeviceID() override { return ""; }
  bool IsRunning() override { return false; }
  bool IsLoggedIn() override { return false; }
  DeviceList Devices() override { return std::nullopt; }
  HintState Hints() override { return {}; }
  ContactList Contacts() override { return std::nullopt; }
  KnownAccount LastKnownAccount() override { return {}; }
  base::Status AddContact(const base::ContextPtr&, const std::string&) override { return base::Error("not available"); }
  base::Status PairWithContact(const base::ContextPtr&, const std::string&) override {
    return base::Error("syncthing not available");
  }
  base::Status PairManual(const base::ContextPtr&, const std::string&, const std::string&) override {
    return base::Error("syncthing not available");
  }
  base::Result<std::string> CreateShareLink(const base::ContextPtr&, const std::string&) override {
    return base::Error("not available");
  }
  base::Status Register(const base::ContextPtr&, const std::string&, const std::string&, const std::string&) override {
    return base::Error("agent not initialized — check log for details", base::ErrorKind::kNotReady);
  }
  base::Status Login(const base::ContextPtr&, const std::string&, const std::string&, const std::string&) override {
    return base::Error("agent not initialized", base::ErrorKind::kNotReady);
  }
  void Logout(const base::ContextPtr&) override { UseToken(""); }
  // Nothing configured: an address saved in Settings is the dashboard's, used for the account calls
  // but not reported.
  std::string ServerURL() override { return ""; }
  void SetServerURL(const std::string& url) override;
  bool SyncPaused() override { return false; }
  base::Status SetSyncPaused(const base::ContextPtr&, bool) override { return base::Error("syncthing not available"); }

  base::Result<api::Answer> ShowMe(const base::ContextPtr& ctx) override;
  base::Result<api::Answer> ShowFolders(const base::ContextPtr& ctx) override;
  base::Result<api::Answer> ShowFolder(const base::ContextPtr& ctx, const std::string& folder_id) override;
  base::Result<api::Answer> CreateFolder(const base::ContextPtr& ctx, const std::optional<std::string>& label,
                                         const api::Document& body) override;
  base::Result<api::Answer> UpdateFolder(const base::ContextPtr& ctx, const std::string& folder_id,
                                         const api::Document& body) override;
  base::Result<api::Answer> DeleteFolder(const base::ContextPtr& ctx, const std::string& folder_id) override;
  base::Result<api::Answer> SetFolderPath(const base::ContextPtr& ctx, const std::string& folder_id,
                                          const std::string& device_id, const std::string& local_path) override;
  base::Result<api::Answer> RemoveFolderPath(const base::ContextPtr& ctx, const std::string& folder_id,
                                             const std::string& device_id) override;
  base::Result<api::Answer> ShowFolderShares(const base::ContextPtr& ctx, const std::string& folder_id) override;
  base::Result<api::Answer> ShareFolder(const base::ContextPtr& ctx, const std::string& folder_id,
                                        const api::Document& body) override;
  base::Result<api::Answer> RevokeShare(const base::ContextPtr& ctx, const std::string& folder_id,
                                        const std::string& share_id) override;
  base::Result<api::Answer> ShowFolderInvites(const base::ContextPtr& ctx) override;
  base::Result<api::Answer> AnswerFolderInvite(const base::ContextPtr& ctx, const std::string& share_id,
                                               bool accept) override;
  base::Result<api::Answer> SendDeviceCommand(const base::ContextPtr& ctx, const std::string& device_id,
                                              const api::Document& body) override;
  base::Result<api::Answer> ShowNas(const base::ContextPtr& ctx) override;
  base::Result<api::Answer> AddNas(const base::ContextPtr& ctx, const api::Document& body) override;
  base::Result<api::Answer> ChangeNas(const base::ContextPtr& ctx, const std::string& nas_id,
                                      const api::Document& body) override;
  base::Result<api::Answer> RemoveNas(const base::ContextPtr& ctx, const std::string& nas_id) override;

  base::Result<syncthing::Config> EngineConfig(const base::Context& ctx) override;
  syncthing::FolderCompletion FolderCompletion(const base::Context& ctx, const std::string& folder_id) override;
  base::Result<syncthing::FolderState> FolderState(const base::Context& ctx, const std::string& folder_id) override;
  syncthing::FolderCompletion DeviceCompletion(const base::Context& ctx, const std::string& folder_id,
                                               const std::string& device_id) override;
  base::Result<std::set<std::string>> ConnectedDevices(const base::Context& ctx) override;
  base::Status ForwardToEngine(const base::Context& ctx, const syncthing::ForwardRequest& req,
                               const syncthing::ForwardHeadSink& on_head,
                               const syncthing::ForwardBodySink& on_body) override;
  base::Result<int> FolderKeepDays(const base::ContextPtr& ctx, const std::string& folder_id) override;
  base::Status SetFolderKeepDays(const base::ContextPtr& ctx, const std::string& folder_id, int days) override;
  base::Result<std::vector<syncthing::VersionedFile>> FolderVersions(const base::ContextPtr& ctx,
                                                                     const std::string& folder_id) override;
  base::Status RestoreVersion(const base::ContextPtr& ctx, const std::string& folder_id, const std::string& path,
                              const std::string& version_time) override;
  base::Result<std::vector<syncthing::Conflict>> Conflicts(const base::ContextPtr& ctx) override;
  base::Result<std::string> ResolveConflict(const base::ContextPtr& ctx, const std::string& folder_id,
                                            const std::string& conflict_path, syncthing::Keep keep) override;

 private:
  // The client, pointed at the address in force.
  api::Client& Account();

  base::Mutex mu_;  // also held while the client's address is set
  std::string saved_url_ GUARDED_BY(mu_);
  std::unique_ptr<api::Client> account_;
};

// The error of an engine read without an engine.
base::Error NoEngine();

}  // namespace tavrin::ui
