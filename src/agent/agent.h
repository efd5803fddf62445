#pragma once
// The agent the process entry runs: keeps this computer's engine in step with the account.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/fs.h"
#include "base/mutex.h"
#include "base/task_group.h"
#include "config/config.h"
#include "config/desktop.h"
#include "nas/manager.h"
#include "pairing/client.h"
#include "syncthing/process.h"
#include "ui/provider.h"

namespace tavrin::api {
class Client;
struct Folder;
}  // namespace tavrin::api
namespace tavrin::syncthing {
class Client;
struct Event;
struct RemoteChange;
}  // namespace tavrin::syncthing

namespace tavrin::agent {

// What the updater offers the agent: a remote "upgrade" command checks for an update at once.
class UpgradeTrigger {
 public:
  virtual ~UpgradeTrigger() = default;
  virtual void TriggerNow(const base::ContextPtr& ctx) = 0;
};

// Periods and bounds of the agent's background work. The defaults are the production values; tests
// shorten them.
struct Options {
  base::Duration heartbeat = std::chrono::seconds(180);
  base::Duration command_poll = std::chrono::seconds(120);
  base::Duration token_refresh = std::chrono::seconds(480);
  // After a refresh that failed without an answer from the server (offline, time-out, 5xx): the
  // first retry, doubled at each further failure, never later than the next regular tick.
  base::Duration refresh_retry = std::chrono::seconds(15);
  base::Duration registration_retry = std::chrono::seconds(30);
  // After a failed set-up of a launched engine: the first retry, doubled at each further failure.
  base::Duration setup_retry = std::chrono::seconds(1);
  base::Duration deferred_registration = std::chrono::seconds(5);
  base::Duration device_loop = std::chrono::seconds(60);
  base::Duration folder_loop = std::chrono::seconds(90);
  base::Duration list_bound = std::chrono::seconds(5);  // Devices and Contacts
  // The status answers show the account's lists as last fetched, and fetch them anew behind their
  // answer once the copy is this old (by clock).
  base::Duration known_account_age = std::chrono::seconds(30);
  std::chrono::system_clock::duration online_window = std::chrono::seconds(600);
  base::Duration engine_timeout = std::chrono::seconds(10);
  base::Duration account_timeout = std::chrono::seconds(15);
  base::Duration nas_first_pass = std::chrono::seconds(5);
  base::Duration nas_period = std::chrono::seconds(300);
  // A "pair_accepted" counts only for an invitation sent to that user within this window.
  base::Duration invite_window = std::chrono::minutes(10);
  // The clock that window and the age of the known lists run on; base::Clock::now when unset. Tests
  // move their own on.
  std::function<base::Clock::time_point()> clock;
  syncthing::ProcessOptions process;
  // The URL the broker's address is derived from; empty means the configured server_url, as in
  // production. Tests point it at a broker of their own.
  std::string pairing_url;
  pairing::ClientOptions pairing;
};

// What one session refresh came to.
enum class RefreshOutcome {
  kNothing,     // no refresh token held: nobody to refresh
  kRefreshed,   // new tokens in use
  kRejected,    // the server refused the refresh token (4xx): signed out
  kFailed,      // no usable answer (network, time-out, 5xx): both tokens kept, retried soon
  kCanceled,    // cut short by shutdown: nothing changed, nothing logged
  kSuperseded,  // a sign-in or sign-out while the request was out stands
};

// The orchestrator: owns the engine process and its REST client and the account client, keeps this
// computer registered and alive at the account server, and keeps the engine's devices and folders in
// step with the account. The dashboard drives it through StateProvider.
class Agent : public ui::StateProvider, public ui::NASMounter {
 public:
  // cfg is shared with the process entry and must outlive the agent; the agent changes its auth_token
  // and server_url under its own lock from now on.
  static base::Result<std::unique_ptr<Agent>> New(config::Config& cfg, Options options = {});
  ~Agent() override;
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  // Starts the engine and the upkeep loops, blocks until ctx is cancelled, then stops the engine.
  // An error only when the engine could not be started.
  base::Status Run(const base::ContextPtr& ctx);
  // Ends the engine that an earlier run of the agent left running (after a crash of its own), so
  // that its port and database are free for ours. Called by the process entry before Run.
  void EndLeftoverEngine(const base::ContextPtr& ctx);

  // Refreshes the saved session once, with a client of its own; called by the process entry right
  // after New, before any task of the agent runs. Logs the outcome.
  void RestoreSession();

  // Set by the process entry before Run; may stay unset.
  void SetUpgradeTrigger(UpgradeTrigger* upd);
  // Where the pause is kept across restarts; set before Run. Unset, the pause lasts for this run.
  void SetDesktopSettings(config::DesktopSettings* settings);
  // Receives the notifications of pairings and folder invitations (a kind of tray/notifier.h and
  // a text); set before Run.
  void SetNotify(std::function<void(const std::string& kind, const std::string& text)> notify);

  // StateProvider.
  std::string DeviceID() override;
  bool IsRunning() override;
  bool IsLoggedIn() override;
  ui::DeviceList Devices() override;
  ui::ContactList Contacts() override;
  ui::KnownAccount LastKnownAccount() override;
  base::Status AddContact(const base::ContextPtr& ctx, const std::string& email) override;
  base::Status PairWithContact(const base::ContextPtr& ctx, const std::string& contact_user_id) override;
  base::Status PairManual(const base::ContextPtr& ctx, const std::string& device_id, const std::string& name) override;
  base::Result<std::string> CreateShareLink(const base::ContextPtr& ctx, const std::string& file_id) override;
  base::Status Register(const base::ContextPtr& ctx, const std::string& email, const std::string& password,
                        const std::string& display_name) override;
  base::Status Login(const base::ContextPtr& ctx, const std::string& email, const std::string& password,
                     const std::string& server_url) override;
  void Logout(const base::ContextPtr& ctx) override;
  std::string ServerURL() override;
  void SetServerURL(const std::string& url) override;
  bool SyncPaused() override;
  base::Status SetSyncPaused(const base::ContextPtr& ctx, bool paused) override;

  // The account's folders and the rest of what the page changes (operations.cc). The agent is the
  // only one that changes the engine's configuration and the account's folders; the rules of
  // order between the two live here.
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

  // The engine as the dashboard reads it.
  base::Result<syncthing::Config> EngineConfig(const base::Context& ctx) override;
  syncthing::FolderCompletion FolderCompletion(const base::Context& ctx, const std::string& folder_id) override;
  base::Result<syncthing::FolderState> FolderState(const base::Context& ctx, const std::string& folder_id) override;
  syncthing::FolderCompletion DeviceCompletion(const base::Context& ctx, const std::string& folder_id,
                                               const std::string& device_id) override;
  base::Result<std::set<std::string>> ConnectedDevices(const base::Context& ctx) override;
  base::Status ForwardToEngine(const base::Context& ctx, const syncthing::ForwardRequest& req,
                               const syncthing::ForwardHeadSink& on_head,
                               const syncthing::ForwardBodySink& on_body) override;

  // Version history (versions.cc).
  base::Result<int> FolderKeepDays(const base::ContextPtr& ctx, const std::string& folder_id) override;
  base::Status SetFolderKeepDays(const base::ContextPtr& ctx, const std::string& folder_id, int days) override;
  base::Result<std::vector<syncthing::VersionedFile>> FolderVersions(const base::ContextPtr& ctx,
                                                                     const std::string& folder_id) override;
  base::Status RestoreVersion(const base::ContextPtr& ctx, const std::string& folder_id, const std::string& path,
                              const std::string& version_time) override;

  // Conflicts (versions.cc).
  base::Result<std::vector<syncthing::Conflict>> Conflicts(const base::ContextPtr& ctx) override;
  base::Result<std::string> ResolveConflict(const base::ContextPtr& ctx, const std::string& folder_id,
                                            const std::string& conflict_path, syncthing::Keep keep) override;

  // The session's access token; empty when signed out.
  std::string AuthToken();
  // The engine's REST client, for the process entry's menu-bar progress and folder notices, which
  // only read.
  syncthing::Client* SyncthingClient();

  // NASMounter: one fetch-and-mount pass over the account's network shares, and the unmount of
  // one that this process mounted.
  void MountNAS(const base::ContextPtr& ctx) override;
  void UnmountNAS(const base::ContextPtr& ctx, const std::string& id) override;
  ui::NASMountState MountState(const std::string& id) override;

  // Bumped by every hint and broker connection; the page reloads what changed when it moves.
  ui::HintState Hints() override;
  // This computer changed the account's folders: its own loops need not wait for the server.
  void SyncSoon();

 private:
  Agent(config::Config& cfg, Options options, std::string binary, const std::string& api_key,
        const std::string& saved_access, std::string saved_refresh);

  // The parts below are run by Run's tasks and the engine's ready callback; the tests and the
  // benchmark drive them one step at a time through AgentTestPeer.
  friend class AgentTestPeer;
  // The account's lists, kept as the last known ones when the session that asked is still current.
  ui::DeviceList FetchDevices(const base::ContextPtr& ctx);
  ui::ContactList FetchContacts(const base::ContextPtr& ctx);
  std::uint64_t SessionGeneration() EXCLUDES(mu_);
  // Ok for a path the page gives a folder on this computer (here) or on another of the account's.
  static base::Status CheckPagePath(const std::string& path, bool here);
  // Ok when the share the page adds or changes names no mount point, or one that is mounted on
  // here (the rule the mount itself holds it to, the file system included); else why not.
  static base::Status CheckPageMountPoint(const api::Document& body);
  // Points this computer's copy of the account's folder at path (checked), once it is made.
  void MoveEngineFolder(const base::ContextPtr& ctx, const std::string& folder_id, const std::string& path);
  // Points the account and broker clients at another server; the session is the caller's business.
  void MoveServer(const std::string& url) EXCLUDES(mu_);
  void Remember(std::uint64_t gen, const std::function<void(ui::KnownAccount&)>& update) EXCLUDES(mu_, known_mu_);
  base::Status OnSyncthingReady(const base::ContextPtr& ctx);
  // OnSyncthingReady until it succeeds, a later launch takes over or ctx ends: without it the agent
  // has no device ID and applies nothing.
  void SetUpEngine(const base::ContextPtr& ctx);
  base::Status RegisterWithServer(const base::ContextPtr& ctx, const std::string& device_id);
  void HeartbeatLoop(const base::ContextPtr& ctx);
  void NasLoop(const base::ContextPtr& ctx);
  void CommandPollLoop(const base::ContextPtr& ctx);
  void TokenRefreshLoop(const base::ContextPtr& ctx);
  RefreshOutcome RefreshToken(const base::ContextPtr& ctx);
  // "Conflict in Photos: report.docx", for a conflict copy the engine just made or received.
  void NotifyConflict(const std::string& folder_id, const std::string& path);
  // The engine's ID of the folder the page names by either ID, and the engine's configuration of it.
  base::Result<syncthing::FolderConfig> EngineFolder(const base::ContextPtr& ctx, const std::string& folder_id);
  void AutoSyncFoldersLoop(const base::ContextPtr& ctx);
  void SyncFolders(const base::ContextPtr& ctx);
  void AutoSyncDevicesLoop(const base::ContextPtr& ctx);
  void SyncDevicesToSyncthing(const base::ContextPtr& ctx);
  std::string ServerDeviceId();

  // The engine's events (events.cc): one long poll for the kinds some handler reads, each event
  // handed to its kind's handler in the order the engine gave them.
  struct EngineEventHandler {
    const char* type;
    void (Agent::*handle)(const base::ContextPtr&, const syncthing::Event&);
  };
  // The kinds asked of the engine and their handlers: a new kind is one entry and its handler.
  static const std::vector<EngineEventHandler>& EngineEventHandlers();
  void EngineEventsLoop(const base::ContextPtr& ctx);
  void OnEngineEvent(const base::ContextPtr& ctx, const syncthing::Event& event);
  // A read-only member's computer changed a file here: put it back from the folder's versions.
  void OnRemoteChange(const base::ContextPtr& ctx, const syncthing::Event& event);
  // Files changed here or fetched: the conflict copies among them.
  void OnFileEvent(const base::ContextPtr& ctx, const syncthing::Event& event);
  // True when undone; false when it could not be and that was logged already.
  base::Result<bool> UndoChange(const base::ContextPtr& ctx, const syncthing::Event& event,
                                const syncthing::RemoteChange& change, const std::string& member);
  // Remembers, from a folder pass, the other members' computers that may only read each folder
  // this computer's user may write to.
  void RememberReadOnlyDevices(const std::vector<api::Folder>& folders);

  // Pairing: the broker connection, what the dashboard starts and what the broker's messages do.
  void PairingLoop(const base::ContextPtr& ctx);
  base::Status SendPairInvite(const base::ContextPtr& ctx, const std::string& user_id);
  void HandleIncomingPairRequest(const pairing::PairRequest& req);
  void HandlePairAccepted(const std::string& from_user_id, const std::string& syncthing_id);
  void HandlePairRejected(const std::string& from_user_id);
  // Notifies the account's pending folder invitations not notified before in this run; run on
  // every "invites" hint.
  void NotifyNewInvites(const base::ContextPtr& ctx);

  // The loops a wake runs a pass of at once. A wake during a pass gives one more pass after it.
  enum class Loop { kDevices, kFolders, kCommands };
  void Wake(std::initializer_list<Loop> loops);
  // A "sync_hint" from the broker: each topic wakes its loop; "invites" only tells the page.
  void OnSyncHint(const std::vector<std::string>& topics);

  struct Snapshot {
    std::string auth_token;
    std::string device_id;
    std::string server_device_id;
  };
  Snapshot TakeSnapshot();
  // The one place where the session changes: auth_token, the refresh token held in memory and the
  // account and pairing clients' tokens. SetSessionToken("") is the signed-out state.
  void SetSessionToken(const std::string& token, const std::string& refresh = "") REQUIRES(session_mu_) EXCLUDES(mu_);
  void RetryRegistration(const base::ContextPtr& ctx);
  void DeferredRegistration(const base::ContextPtr& ctx);
  void OnRegistered(const std::string& server_id);
  // Waits for the loop's next tick (every period) or a wake; false when ctx ended.
  bool WaitTick(const base::ContextPtr& ctx, Loop loop, base::Duration period, base::Clock::time_point& next);
  void PollCommands(const base::ContextPtr& ctx);
  // True when the account server's path may be used here; a refusal is logged once per entry and path,
  // under the tag given, not on every pass.
  bool AllowServerPath(const std::string& tag, const std::string& entry, const std::string& path,
                       base::ServerPathUse use);
  // As AllowServerPath, with the verdict already reached.
  bool AllowServerPath(const std::string& tag, const std::string& entry, const std::string& path,
                       const base::Status& allowed);
  // The path a listed folder gets here: checked (a refusal is logged once), cleaned and made; nullopt
  // when it cannot be used.
  std::optional<std::string> UsableFolderPath(const std::string& label, const std::string& path);
  // The contact's name (display name, else email) when the user is a mutual contact of whoever is
  // signed in; otherwise why not.
  base::Result<std::string> CheckMutualContact(const std::string& user_id);
  void Notify(const std::string& kind, const std::string& text);
  base::Clock::time_point Now() const;
  // Brings the engine's folders to the remembered pause. Folders added since are paused; with
  // also_resume, paused folders are resumed when the user has not paused syncing.
  void ApplyPause(const base::ContextPtr& ctx, bool also_resume);
  // Syncs the account's folder here, in a new folder of the Tavrin folder named after the label.
  // This computer's path is recorded at the server before the engine gets the folder: a folder
  // pass that finds the folder in the engine then also finds the path, and does not take the new
  // folder away.
  void SyncHere(const base::ContextPtr& ctx, const std::string& folder_id, const std::string& syncthing_id,
                const std::string& label, const std::string& type);
  // The server's ID of this computer: the account server lists it first.
  base::Result<std::string> FirstDeviceId(const base::ContextPtr& ctx);

  config::Config& cfg_;
  const Options options_;
  std::unique_ptr<syncthing::Process> process_;
  std::unique_ptr<syncthing::Client> engine_;
  std::unique_ptr<syncthing::ConflictWatch> conflicts_;  // on engine_
  std::unique_ptr<api::Client> server_;
  std::unique_ptr<pairing::PairingClient> pairing_;
  UpgradeTrigger* upd_ = nullptr;
  config::DesktopSettings* desktop_ = nullptr;
  std::function<void(const std::string&, const std::string&)> notify_;
  std::atomic<bool> paused_{false};  // this run's copy of the remembered pause
  nas::Manager nas_mgr_;

  // Serialises a change of session with the write of the token file, so the file and the tokens in
  // memory always agree.
  base::Mutex session_mu_;

  // Also guards cfg_.auth_token and cfg_.server_url, which the analysis cannot name; no network
  // call under it.
  base::Mutex mu_ ACQUIRED_AFTER(session_mu_);
  std::string device_id_ GUARDED_BY(mu_);
  std::string server_device_id_ GUARDED_BY(mu_);
  bool ready_once_ GUARDED_BY(mu_) = false;
  int setup_generation_ GUARDED_BY(mu_) = 0;  // one more for each launch's set-up
  bool loops_started_ GUARDED_BY(mu_) = false;
  std::uint64_t session_gen_ GUARDED_BY(mu_) = 0;  // bumped by every sign-in and sign-out
  // The refresh token of the session in use. The token file is its copy for the next start; this
  // one is what the refresh sends, so a failed write after the server rotated the token loses nothing.
  std::string refresh_ GUARDED_BY(mu_);
  // When the last invitation to each user was queued; an acceptance from anyone else is unsolicited.
  std::map<std::string, base::Clock::time_point> invites_sent_ GUARDED_BY(mu_);
  std::set<std::string> invites_notified_ GUARDED_BY(mu_);  // share IDs of folder invitations already notified
  // The restore at start found the server unreachable; the refresh completes it.
  bool restore_pending_ GUARDED_BY(mu_) = false;
  base::ContextPtr app_ctx_ GUARDED_BY(mu_);

  base::Mutex wake_mu_;
  base::CondVar wake_cv_;
  bool wake_[3] GUARDED_BY(wake_mu_) = {};  // by Loop
  ui::HintState hints_ GUARDED_BY(wake_mu_);

  // The account's computers and contacts as last fetched in the current session, for the status
  // answers that must not wait on the server.
  base::Mutex known_mu_ ACQUIRED_AFTER(mu_);
  ui::KnownAccount known_ GUARDED_BY(known_mu_);
  std::optional<base::Clock::time_point> known_at_ GUARDED_BY(known_mu_);
  std::uint64_t known_gen_ GUARDED_BY(known_mu_) = 0;  // the session it was fetched in
  bool known_refreshing_ GUARDED_BY(known_mu_) = false;

  // Engine folder ID -> short device ID (the ID's first group, as the engine's events name a
  // device) -> the member's name, for the computers of members who may only read the folder.
  base::Mutex readonly_mu_;
  std::map<std::string, std::map<std::string, std::string>> readonly_devices_ GUARDED_BY(readonly_mu_);
  std::set<std::string> unversioned_logged_ GUARDED_BY(readonly_mu_);  // folders whose missing versions were logged

  // Held from the read to the write of the record of the user's versioning choices.
  base::Mutex keep_days_mu_;
  base::Mutex refused_mu_;
  std::set<std::string> refused_logged_ GUARDED_BY(refused_mu_);  // tag, entry and path of each refusal logged

  // The page's work that goes on after its answer (an accepted invitation): ends with the agent.
  base::ContextPtr ops_ctx_ = base::WithCancel(base::Context::Background());
  base::TaskGroup tasks_;  // last: joined before the members above go
};

// A device ID in the form the engine reports its own: eight groups of seven base32 characters
// joined by dashes, each run of 13 data characters followed by its check character.
bool ValidDeviceID(std::string_view id);

// True when the account server refused a refresh token: a 4xx answer other than 408 and 429. Any
// other failure (no answer, time-out, 5xx) leaves the session as it is.
bool RefreshRejected(const base::Error& err);

// HOME/Tavrin, created with 0750 (failure ignored); "." when the home directory is unknown.
std::string SharedFolderBase();

}  // namespace tavrin::agent
