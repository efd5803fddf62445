#pragma once

// What the dashboard reads from and asks of the agent, and the stand-in for when there is none.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "api/records.h"
#include "base/context.h"
#include "base/error.h"
#include "syncthing/client.h"
#include "syncthing/conflicts.h"

namespace tavrin::ui {

// One computer registered to the signed-in account.
struct DeviceInfo {
  std::string id;
  std::string name;
  std::string username;
  std::string platform;
  std::string syncthing_device_id;
  std::string agent_version;
  std::optional<std::chrono::system_clock::time_point> last_seen_at;  // null when never seen
  bool is_online = false;
};

// One contact of the signed-in user.
struct ContactInfo {
  std::string id;
  std::string email;
  std::string display_name;
  bool mutual = false;
  bool is_online = false;
};

// An absent list is written as JSON null, an empty one as [].
using DeviceList = std::optional<std::vector<DeviceInfo>>;

// What the page polls to reload a view as soon as the account changes: seq moves with every hint,
// and each topic's counter with the hints that named it.
struct HintState {
  uint64_t seq = 0;
  std::map<std::string, uint64_t> topics;
};
using ContactList = std::optional<std::vector<ContactInfo>>;

// What the account server said last about the account's computers and contacts: absent until it
// first answered.
struct KnownAccount {
  DeviceList devices;
  ContactList contacts;
};

// Everything the dashboard reads from or asks of the agent. Every operation is safe to call
// concurrently with every other; operations that talk to a server stop when ctx ends.
class StateProvider {
 public:
  virtual ~StateProvider() = default;

  virtual std::string DeviceID() = 0;
  virtual bool IsRunning() = 0;
  virtual bool IsLoggedIn() = 0;
  // Never fail: an unreachable server gives an empty list within a few seconds.
  virtual DeviceList Devices() = 0;
  virtual HintState Hints() = 0;
  virtual ContactList Contacts() = 0;
  // Without waiting on the server, for answers that must come at once; an old copy is refreshed in
  // the background.
  virtual KnownAccount LastKnownAccount() = 0;
  virtual base::Status AddContact(const base::ContextPtr& ctx, const std::string& email) = 0;
  virtual base::Status PairWithContact(const base::ContextPtr& ctx, const std::string& contact_user_id) = 0;
  virtual base::Status PairManual(const base::ContextPtr& ctx, const std::string& device_id,
                                  const std::string& name) = 0;
  virtual base::Result<std::string> CreateShareLink(const base::ContextPtr& ctx, const std::string& file_id) = 0;
  virtual base::Status Register(const base::ContextPtr& ctx, const std::string& email, const std::string& password,
                                const std::string& display_name) = 0;
  // Signs in at server_url (empty: the configured server). Only a sign-in that succeeds makes that
  // address the configured one; a failed one changes nothing.
  virtual base::Status Login(const base::ContextPtr& ctx, const std::string& email, const std::string& password,
                             const std::string& server_url) = 0;
  virtual void Logout(const base::ContextPtr& ctx) = 0;
  virtual std::string ServerURL() = 0;
  // The address saved in Settings: the account calls below go there from now on.
  virtual void SetServerURL(const std::string& url) = 0;
  // The engine's own pause of every folder, as the user last set it; it survives a restart.
  virtual bool SyncPaused() = 0;
  // Remembers the choice, then applies it to the engine's folders; a failure to apply is returned,
  // and the next engine start applies it anyway.
  virtual base::Status SetSyncPaused(const base::ContextPtr& ctx, bool paused) = 0;

  // The account's folders, paths, shares, invitations, commands and network shares. Each answers
  // the account server's answer for the page as it came, and fails in the words of
  // api::Client's page calls. The changes also bring this computer's engine along where they
  // concern it, before answering unless said otherwise; without an engine they only go to the
  // account server.
  virtual base::Result<api::Answer> ShowMe(const base::ContextPtr& ctx) = 0;
  virtual base::Result<api::Answer> ShowFolders(const base::ContextPtr& ctx) = 0;
  virtual base::Result<api::Answer> ShowFolder(const base::ContextPtr& ctx, const std::string& folder_id) = 0;
  // A folder of that label for the account, synced here in a new folder of the Tavrin folder
  // when the server's answer names it. label is the page's, already checked to be one folder
  // name; none when the page sent none, and then nothing is made here.
  virtual base::Result<api::Answer> CreateFolder(const base::ContextPtr& ctx, const std::optional<std::string>& label,
                                                 const api::Document& body) = 0;
  virtual base::Result<api::Answer> UpdateFolder(const base::ContextPtr& ctx, const std::string& folder_id,
                                                 const api::Document& body) = 0;
  // Off this computer's engine first, whatever the server then says.
  virtual base::Result<api::Answer> DeleteFolder(const base::ContextPtr& ctx, const std::string& folder_id) = 0;
  // The folder's path on one of the account's computers (the server's device ID); this
  // computer's engine follows when it is this computer and the path is not empty.
  virtual base::Result<api::Answer> SetFolderPath(const base::ContextPtr& ctx, const std::string& folder_id,
                                                  const std::string& device_id, const std::string& local_path) = 0;
  virtual base::Result<api::Answer> RemoveFolderPath(const base::ContextPtr& ctx, const std::string& folder_id,
                                                     const std::string& device_id) = 0;
  virtual base::Result<api::Answer> ShowFolderShares(const base::ContextPtr& ctx, const std::string& folder_id) = 0;
  virtual base::Result<api::Answer> ShareFolder(const base::ContextPtr& ctx, const std::string& folder_id,
                                                const api::Document& body) = 0;
  virtual base::Result<api::Answer> RevokeShare(const base::ContextPtr& ctx, const std::string& folder_id,
                                                const std::string& share_id) = 0;
  virtual base::Result<api::Answer> ShowFolderInvites(const base::ContextPtr& ctx) = 0;
  // An accepted invitation's folder is added here after the answer, in a task of the provider.
  virtual base::Result<api::Answer> AnswerFolderInvite(const base::ContextPtr& ctx, const std::string& share_id,
                                                       bool accept) = 0;
  virtual base::Result<api::Answer> SendDeviceCommand(const base::ContextPtr& ctx, const std::string& device_id,
                                                      const api::Document& body) = 0;
  virtual base::Result<api::Answer> ShowNas(const base::ContextPtr& ctx) = 0;
  virtual base::Result<api::Answer> AddNas(const base::ContextPtr& ctx, const api::Document& body) = 0;
  virtual base::Result<api::Answer> ChangeNas(const base::ContextPtr& ctx, const std::string& nas_id,
                                              const api::Document& body) = 0;
  virtual base::Result<api::Answer> RemoveNas(const base::ContextPtr& ctx, const std::string& nas_id) = 0;

  // What the dashboard reads of this computer's engine. Without an engine each fails with kNotReady
  // ("syncthing not running"), and completions are 100.
  virtual base::Result<syncthing::Config> EngineConfig(const base::Context& ctx) = 0;
  virtual syncthing::FolderCompletion FolderCompletion(const base::Context& ctx, const std::string& folder_id) = 0;
  virtual base::Result<syncthing::FolderState> FolderState(const base::Context& ctx, const std::string& folder_id) = 0;
  virtual syncthing::FolderCompletion DeviceCompletion(const base::Context& ctx, const std::string& folder_id,
                                                       const std::string& device_id) = 0;
  virtual base::Result<std::set<std::string>> ConnectedDevices(const base::Context& ctx) = 0;
  // The page's request of the engine's REST API (syncthing::Client::Forward).
  virtual base::Status ForwardToEngine(const base::Context& ctx, const syncthing::ForwardRequest& req,
                                       const syncthing::ForwardHeadSink& on_head,
                                       const syncthing::ForwardBodySink& on_body) = 0;

  // A folder's version history. folder_id is the engine's ID of the folder, or the account's ID of a
  // folder the engine has; kNotFound for any other. Days: 0 when it keeps nothing, -1 for ever.
  virtual base::Result<int> FolderKeepDays(const base::ContextPtr& ctx, const std::string& folder_id) = 0;
  // Remembers the choice, where the folder pass reads it, then applies it to the engine.
  virtual base::Status SetFolderKeepDays(const base::ContextPtr& ctx, const std::string& folder_id, int days) = 0;
  virtual base::Result<std::vector<syncthing::VersionedFile>> FolderVersions(const base::ContextPtr& ctx,
                                                                             const std::string& folder_id) = 0;
  virtual base::Status RestoreVersion(const base::ContextPtr& ctx, const std::string& folder_id,
                                      const std::string& path, const std::string& version_time) = 0;

  // Every conflict copy of every engine folder, by folder and path.
  virtual base::Result<std::vector<syncthing::Conflict>> Conflicts(const base::ContextPtr& ctx) = 0;
  // Nothing is lost: the version that gives way goes to the folder's version history, or both stay
  // under readable names. Answers the path of the copy kept beside the original for kBoth, else
  // the original's. kNotFound when there is no such conflict copy, kRefused for a path outside it.
  virtual base::Result<std::string> ResolveConflict(const base::ContextPtr& ctx, const std::string& folder_id,
                                                    const std::string& conflict_path, syncthing::Keep keep) = 0;
};

// Where a network share is mounted, else why not (both empty before the first attempt).
struct NASMountState {
  std::string mounted_at;
  std::string error;
};

// Offered by providers that can mount the account's network shares.
class NASMounter {
 public:
  virtual ~NASMounter() = default;
  virtual void MountNAS(const base::ContextPtr& ctx) = 0;
  // Unmounts a share that this process mounted, once the account no longer has it.
  virtual void UnmountNAS(const base::ContextPtr& ctx, const std::string& id) = 0;
  virtual NASMountState MountState(const std::string& id) = 0;
};

}  // namespace tavrin::ui
