#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace tavrin::base {
class HttpClient;
}

namespace tavrin::syncthing {

struct FolderDevice {
  std::string DeviceID;
};

struct STDevice {
  std::string DeviceID;
  std::string Name;
  std::vector<std::string> Addresses;
  bool AutoAcceptFolders = false;
};

struct STFolder {
  std::string ID;
  std::string Label;
  std::string Path;
  std::string Type;
  std::vector<FolderDevice> Devices;
  bool Paused = false;
};

struct STConfig {
  std::vector<STDevice> Devices;
  std::vector<STFolder> Folders;
};

struct SystemStatus {
  std::string MyID;
};

// The folder every installation shares with its paired contacts.
inline constexpr char kSharedFolderID[] = "wendrake-shared";
inline constexpr char kSharedFolderLabel[] = "syncthing";

// A folder's completion. The percentage is 100 when the request failed, so a display never
// shows an unknown folder as lagging.
struct FolderCompletion {
  double percent = 100;
  base::Status err;
};

// Configures the engine and reads its state over its REST API. Safe for concurrent use; the
// adding operations run one at a time so that no two of them extend a list from the same read.
class Client {
 public:
  static constexpr std::chrono::seconds kRequestTimeout{10};

  // base is "http://127.0.0.1:PORT"; every request, body included, must finish within timeout.
  Client(std::string base, std::string apiKey, base::Duration timeout = kRequestTimeout);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  static std::string BaseURLForPort(int port);

  base::Result<std::string> DeviceID(const base::Context& ctx) const;
  base::Result<STConfig> GetConfig(const base::Context& ctx) const;

  // Each adding operation reads the configuration first and changes nothing when the item is
  // already there; existing items are never updated.
  base::Status EnsureSharedFolder(const base::Context& ctx, const std::string& path);
  base::Status AddDevice(const base::Context& ctx, const std::string& deviceID, const std::string& name);
  base::Status AddDeviceToFolder(const base::Context& ctx, const std::string& folderID, const std::string& deviceID);
  base::Status AddFolder(const base::Context& ctx, const std::string& folderID, const std::string& label,
                         const std::string& path);
  // Adds the folder, then each device and its share; per-device failures are logged, not returned.
  base::Status AddFolderWithDevices(const base::Context& ctx, const std::string& folderID, const std::string& label,
                                    const std::string& path, const std::vector<std::string>& deviceIDs);

  base::Status SetFolderPath(const base::Context& ctx, const std::string& folderID, const std::string& path) const;
  base::Status DeleteFolder(const base::Context& ctx, const std::string& folderID) const;

  FolderCompletion FolderStatus(const base::Context& ctx, const std::string& folderID) const;
  // Completion of every configured folder, 100 for those whose request failed.
  base::Result<std::map<std::string, double>> AllFolderStatuses(const base::Context& ctx) const;

  // Direct connections only: relays off, NAT traversal and both discoveries on.
  base::Status ApplyDefaultOptions(const base::Context& ctx) const;
  // Replaces a legacy "default" listen address with explicit TCP and QUIC on port 22000.
  base::Status FixListenAddresses(const base::Context& ctx) const;

  // Makes the engine's own web interface ask for a user and password: when it has none, sets a
  // random pair that nobody keeps (the engine stores a hash; this client goes on with the API key).
  // True when it set them, false when the interface already had both.
  base::Result<bool> LockGUI(const base::Context& ctx) const;

  const std::string& APIKey() const { return apiKey_; }
  const std::string& BaseURL() const { return base_; }

 private:
  base::Status get(const base::Context& ctx, const std::string& path, std::string* body) const;
  base::Status doJSON(const base::Context& ctx, const std::string& method, const std::string& path,
                      const std::string& body) const;
  base::Status del(const base::Context& ctx, const std::string& path) const;

  std::string base_;
  std::string apiKey_;
  std::unique_ptr<base::HttpClient> http_;
  std::mutex mu_;  // held from the configuration read to the end of the write of an adding operation
};

}  // namespace tavrin::syncthing
