#pragma once

// What the dashboard reads from and asks of the agent, and the stand-in for when there is none.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace tavrin::syncthing {
class Client;
}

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
  // The page changed the account's folders or paths: run this computer's folder and device passes now.
  virtual void SyncSoon() = 0;
  virtual ContactList Contacts() = 0;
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
  virtual void SetServerURL(const std::string& url) = 0;
  virtual std::string AuthToken() = 0;
  // The engine's REST client, or null when there is no engine.
  virtual syncthing::Client* SyncthingClient() = 0;
  // The engine's own pause of every folder, as the user last set it; it survives a restart.
  virtual bool SyncPaused() = 0;
  // Remembers the choice, then applies it to the engine's folders; a failure to apply is returned,
  // and the next engine start applies it anyway.
  virtual base::Status SetSyncPaused(const base::ContextPtr& ctx, bool paused) = 0;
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

// Stands in for the agent when it could not be built: no state, fixed answers, no side effects.
// Its registration and sign-in fail with kNotReady, so the account endpoints talk to the server
// themselves.
class StubProvider : public StateProvider {
 public:
  std::string DeviceID() override { return ""; }
  bool IsRunning() override { return false; }
  bool IsLoggedIn() override { return false; }
  DeviceList Devices() override { return std::nullopt; }
  HintState Hints() override { return {}; }
  void SyncSoon() override {}  // no loops to run
  ContactList Contacts() override { return std::nullopt; }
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
  void Logout(const base::ContextPtr&) override {}
  std::string ServerURL() override { return ""; }
  void SetServerURL(const std::string&) override {}
  std::string AuthToken() override { return ""; }
  syncthing::Client* SyncthingClient() override { return nullptr; }
  bool SyncPaused() override { return false; }
  base::Status SetSyncPaused(const base::ContextPtr&, bool) override { return base::Error("syncthing not available"); }
};

}  // namespace tavrin::ui
