#pragma once

// Configuring the engine and reading its state through its REST API.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"

namespace tavrin::base {
class HttpClient;
}

namespace tavrin::syncthing {

struct FolderDevice {
  std::string device_id;
};

struct DeviceConfig {
  std::string device_id;
  std::string name;
  std::vector<std::string> addresses;
  bool auto_accept_folders = false;
};

struct FolderConfig {
  std::string id;
  std::string label;
  std::string path;
  std::string type;
  std::vector<FolderDevice> devices;
  bool paused = false;
  std::string versioning_type;     // empty when the engine keeps no versions
  std::string versioning_max_age;  // the staggered versioning's maxAge in seconds, as the engine keeps it
};

struct Config {
  std::vector<DeviceConfig> devices;
  std::vector<FolderConfig> folders;
};

struct SystemStatus {
  std::string my_id;
};

// Folder types: a folder shared read-only with this computer's user only receives.
inline constexpr char kSendReceive[] = "sendreceive";
inline constexpr char kReceiveOnly[] = "receiveonly";

// How long a folder the agent adds keeps deleted and replaced files (the engine's staggered
// versioning, kept in the folder's .stversions).
inline constexpr int kDefaultKeepDays = 30;
inline constexpr char kStaggered[] = "staggered";

// Days a folder's versioning keeps files: 0 when it keeps none. A staggered versioning without a
// usable maxAge keeps them for ever, which the page cannot show as days: -1.
int KeepDays(const FolderConfig& folder);

// The folder every installation shares with its paired contacts.
inline constexpr char kSharedFolderID[] = "wendrake-shared";
inline constexpr char kSharedFolderLabel[] = "syncthing";

// A folder's completion. The percentage is 100 when the request failed, so a display never
// shows an unknown folder as lagging.
struct FolderCompletion {
  double percent = 100;
  base::Status err;
};

// A folder's state as the engine reports it, for showing, not for deciding.
struct FolderState {
  std::string state;    // the engine's word: "idle", "scanning", "syncing", "error", ...
  std::string error;    // why, when the folder has stopped
  std::string changed;  // when the state last changed, RFC 3339 as the engine wrote it
  int64_t local_files = 0;
  int64_t need_items = 0;  // items this computer still has to fetch
  int64_t global_bytes = 0;
  int64_t need_bytes = 0;
};

// One version the engine keeps of a file in the folder's version history. Times are RFC 3339 as
// the engine wrote them; version_time is also what names the version when it is restored.
struct FileVersion {
  std::string version_time;
  std::string mod_time;  // of the file when it was replaced or deleted
  int64_t size = 0;
};

// A file of the version history, with its versions newest first.
struct VersionedFile {
  std::string path;  // relative to the folder, "/"-separated
  std::vector<FileVersion> versions;
};

// What a RemoteChangeDetected event says: a file of the folder changed here because a remote
// device changed it.
struct RemoteChange {
  std::string folder;       // the engine's folder ID
  std::string path;         // relative to the folder, with the engine's separators
  std::string action;       // "added", "modified" or "deleted"
  std::string type;         // "file" or "dir"
  std::string modified_by;  // the short ID (first group) of the device that made the change
};

// One of the engine's events. Only the kinds the agent reads have their data decoded: the files
// of LocalIndexUpdated (changed here, scanned) and ItemFinished (fetched from or deleted by another
// computer), and RemoteChangeDetected's change.
struct Event {
  int64_t id = 0;
  std::string type;
  std::string time;                // RFC 3339, as the engine wrote it
  std::string folder;              // the engine's folder ID, for the events about files
  std::vector<std::string> paths;  // relative to the folder
  std::string action;              // ItemFinished's "update", "delete", ...
  std::optional<RemoteChange> remote_change;
};

// What the engine's database holds for a file of this computer's copy of a folder.
struct LocalFile {
  std::string modified_by;  // short device ID of the last change
  bool deleted = false;
};

// A request the dashboard's page makes of the engine's REST API, passed on with the engine's key.
struct ForwardRequest {
  std::string method;
  std::string target;                       // path and query, escapes as the page sent them: the engine decodes them
  std::optional<std::string> content_type;  // the body's type, when the page gave one
  std::string body;
};

// What of the engine's answer goes back to the page: its status and the body's type.
struct ForwardHead {
  int status = 0;
  std::string content_type;
};
using ForwardHeadSink = std::function<base::Status(const ForwardHead& head)>;
using ForwardBodySink = std::function<base::Status(std::string_view chunk)>;

// Configures the engine and reads its state over its REST API. Safe for concurrent use; the
// adding operations run one at a time so that no two of them extend a list from the same read.
class Client {
 public:
  static constexpr std::chrono::seconds kRequestTimeout{10};

  // base is "http://127.0.0.1:PORT"; every request, body included, must finish within timeout.
  Client(std::string base, std::string api_key, base::Duration timeout = kRequestTimeout);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  static std::string BaseURLForPort(int port);

  base::Result<std::string> DeviceID(const base::Context& ctx) const;
  base::Result<Config> GetConfig(const base::Context& ctx) const;

  // Each adding operation reads the configuration first and changes nothing when the item is
  // already there; existing items are never updated.
  base::Status EnsureSharedFolder(const base::Context& ctx, const std::string& path);
  base::Status AddDevice(const base::Context& ctx, const std::string& device_id, const std::string& name);
  base::Status AddDeviceToFolder(const base::Context& ctx, const std::string& folder_id, const std::string& device_id);
  // A folder is added with versioning that keeps deleted and replaced files for keep_days (0: none).
  base::Status AddFolder(const base::Context& ctx, const std::string& folder_id, const std::string& label,
                         const std::string& path, const std::string& type = kSendReceive,
                         int keep_days = kDefaultKeepDays);
  // Adds the folder, then each device and its share; per-device failures are logged, not returned.
  base::Status AddFolderWithDevices(const base::Context& ctx, const std::string& folder_id, const std::string& label,
                                    const std::string& path, const std::vector<std::string>& device_ids,
                                    const std::string& type = kSendReceive, int keep_days = kDefaultKeepDays);
  // Staggered versioning for keep_days (> 0), or none (0): the engine then keeps no versions.
  base::Status SetFolderVersioning(const base::Context& ctx, const std::string& folder_id, int keep_days) const;

  // Takes the device off the folder's list; nothing to do when it is not there.
  base::Status RemoveDeviceFromFolder(const base::Context& ctx, const std::string& folder_id,
                                      const std::string& device_id);
  // Removes the device from the engine; callers take it off every folder first.
  base::Status RemoveDevice(const base::Context& ctx, const std::string& device_id) const;

  base::Status SetFolderPath(const base::Context& ctx, const std::string& folder_id, const std::string& path) const;
  base::Status SetFolderType(const base::Context& ctx, const std::string& folder_id, const std::string& type) const;
  base::Status DeleteFolder(const base::Context& ctx, const std::string& folder_id) const;
  // The engine's own pause, for every configured folder; folders already so are left alone.
  base::Status SetAllFoldersPaused(const base::Context& ctx, bool paused) const;

  // The folder's version history, by path (sorted), each file's versions newest first.
  base::Result<std::vector<VersionedFile>> FolderVersions(const base::Context& ctx, const std::string& folder_id) const;
  // Puts the version of path named by version_time back in its place; the file there, if any,
  // becomes a version itself. The engine's own reason when it refuses.
  base::Status RestoreVersion(const base::Context& ctx, const std::string& folder_id, const std::string& path,
                              const std::string& version_time) const;

  // Has the engine scan one path of the folder now, so that a change made there syncs at once.
  base::Status ScanPath(const base::Context& ctx, const std::string& folder_id, const std::string& path) const;

  FolderCompletion FolderStatus(const base::Context& ctx, const std::string& folder_id) const;
  // The engine's error text while the folder is in its error state; empty otherwise.
  base::Result<std::string> FolderError(const base::Context& ctx, const std::string& folder_id) const;
  // Completion of every configured folder, 100 for those whose request failed.
  base::Result<std::map<std::string, double>> AllFolderStatuses(const base::Context& ctx) const;

  base::Result<FolderState> GetFolderState(const base::Context& ctx, const std::string& folder_id) const;
  // How far one remote device has the folder, as far as the engine knows.
  FolderCompletion DeviceCompletion(const base::Context& ctx, const std::string& folder_id,
                                    const std::string& device_id) const;
  // The device IDs the engine is connected to now.
  base::Result<std::set<std::string>> ConnectedDevices(const base::Context& ctx) const;

  // The events after since of the given types, waiting up to timeout for the first; limit > 0 keeps
  // only the latest that many. Empty after the wait when nothing happened.
  base::Result<std::vector<Event>> Events(const base::ContextPtr& ctx, int64_t since,
                                          const std::vector<std::string>& types, base::Duration timeout,
                                          int limit = 0) const;
  // The engine's record of this computer's copy of the file; it is written once the file is in place.
  base::Result<LocalFile> GetLocalFile(const base::Context& ctx, const std::string& folder_id,
                                       const std::string& path) const;

  // Direct connections only: relays off, NAT traversal and both discoveries on.
  base::Status ApplyDefaultOptions(const base::Context& ctx) const;
  // Replaces a legacy "default" listen address with explicit TCP and QUIC on port 22000.
  base::Status FixListenAddresses(const base::Context& ctx) const;

  // Makes the engine's own web interface ask for a user and password: when it has none, sets a
  // random pair that nobody keeps (the engine stores a hash; this client goes on with the API key).
  // True when it set them, false when the interface already had both.
  base::Result<bool> LockGUI(const base::Context& ctx) const;

  // Relays one request of the page and streams the answer: on_head first, then each chunk to
  // on_body. Only the key and the body's type go with it, and the page never sees the key. No time
  // limit of its own, for the engine's long polls: ctx bounds it. An error from a sink ends the
  // transfer and is returned; a failure before on_head ran means the engine did not answer.
  base::Status Forward(const base::Context& ctx, const ForwardRequest& req, const ForwardHeadSink& on_head,
                       const ForwardBodySink& on_body) const;

 private:
  base::Status Get(const base::Context& ctx, const std::string& path, std::string* body) const;
  base::Status DoJson(const base::Context& ctx, const std::string& method, const std::string& path,
                      const std::string& body, std::string* answer = nullptr) const;
  base::Status DeletePath(const base::Context& ctx, const std::string& path) const;
  // Replaces the folder's device list in one write, at the end of a change that read the list.
  base::Status SetFolderDevices(const base::Context& ctx, const std::string& folder_id,
                                const std::vector<std::string>& device_ids) const REQUIRES(mu_);

  std::string base_;
  std::string api_key_;
  std::unique_ptr<base::HttpClient> http_;
  std::unique_ptr<base::HttpClient> forward_http_;  // Forward's: no time limit
  // Guards no field: held from the configuration read to the end of the write of a change, so that
  // two changes never both build on the same read.
  base::Mutex mu_;
};

}  // namespace tavrin::syncthing
