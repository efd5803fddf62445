#include "agent/folder_plan.h"

#include <algorithm>
#include <unordered_set>

#include "agent/agent.h"

namespace tavrin::agent {
namespace {

// A member computer: another person's, given by the server for one folder.
struct Member {
  std::string id;
  std::string name;
};

// The folder's computers that are neither this one nor the account's: other people's.
std::vector<Member> MembersOf(const api::Folder& f, const std::set<std::string>& account) {
  std::vector<Member> out;
  for (const auto& dp : f.device_paths) {
    const std::string id = dp.syncthing_device_id.value_or("");
    if (!ValidDeviceID(id) || account.count(id) > 0) continue;
    if (std::any_of(out.begin(), out.end(), [&](const Member& m) { return m.id == id; })) continue;
    out.push_back({id, dp.name.empty() ? id.substr(0, 7) : dp.name});
  }
  return out;
}

const api::FolderPath* ThisComputer(const api::Folder& f, const std::string& server_device_id) {
  for (const auto& dp : f.device_paths) {
    if (dp.device_id == server_device_id) return &dp;
  }
  return nullptr;
}

bool HasDevice(const syncthing::FolderConfig& f, const std::string& id) {
  return std::any_of(f.devices.begin(), f.devices.end(), [&](const auto& d) { return d.device_id == id; });
}

}  // namespace

FolderPlan PlanFolders(const FolderPassInput& in, const UsablePath& usable_path) {
  FolderPlan plan;
  std::unordered_set<std::string> wanted;
  for (const auto& f : in.folders) {
    if (!f.syncthing_id.empty() && ThisComputer(f, in.server_device_id) != nullptr) wanted.insert(f.syncthing_id);
  }
  std::set<std::string> existing;
  for (const auto& f : in.engine.folders) existing.insert(f.id);
  for (const auto& id : existing) {
    if (id != syncthing::kSharedFolderID && wanted.count(id) == 0) plan.steps.push_back(RemoveFolder{id});
  }

  std::vector<std::string> peers;
  std::set<std::string> account{in.device_id};
  for (const auto& d : in.devices) {
    if (d.syncthing_device_id.empty()) continue;
    account.insert(d.syncthing_device_id);
    if (d.syncthing_device_id != in.device_id) peers.push_back(d.syncthing_device_id);
  }
  std::set<std::string> engine_devices;
  for (const auto& d : in.engine.devices) engine_devices.insert(d.device_id);
  plan.share_devices = in.share_devices;
  std::set<std::string> listed;  // every member computer that some folder names

  for (const auto& f : in.folders) {
    if (f.syncthing_id.empty()) continue;
    std::vector<Member> members = MembersOf(f, account);
    for (const auto& m : members) listed.insert(m.id);
    const syncthing::FolderConfig* engine_folder = nullptr;
    for (const auto& ef : in.engine.folders) {
      if (ef.id == f.syncthing_id && wanted.count(ef.id) > 0) engine_folder = &ef;
    }
    // The common folder is pairing's: membership of a shared folder never touches it.
    if (engine_folder != nullptr && f.KnowsMembers() && f.syncthing_id != syncthing::kSharedFolderID) {
      for (const auto& d : engine_folder->devices) {
        if (account.count(d.device_id) > 0 ||
            std::any_of(members.begin(), members.end(), [&](const Member& m) { return m.id == d.device_id; })) {
          continue;
        }
        plan.steps.push_back(UnshareFolder{f.syncthing_id, f.label, d.device_id});
      }
    }

    const api::FolderPath* here = ThisComputer(f, in.server_device_id);
    if (here == nullptr || here->local_path.empty()) continue;
    std::optional<std::string> path = usable_path(f, here->local_path);
    if (!path) continue;

    // Another person's computer gets its own name and no more than this folder: it is added here,
    // not by the device pass, and never to the common folder.
    std::vector<std::string> folder_peers = peers;
    for (const auto& m : members) {
      folder_peers.push_back(m.id);
      if (!engine_devices.insert(m.id).second) continue;
      plan.steps.push_back(AddMember{m.id, m.name, f.label});
      plan.share_devices.insert(m.id);
    }
    const std::string type = f.permission == "readonly" ? syncthing::kReceiveOnly : syncthing::kSendReceive;

    if (engine_folder == nullptr) {
      plan.steps.push_back(AddFolder{f.syncthing_id, f.label, *path, std::move(folder_peers), type});
      continue;
    }
    if (type == syncthing::kReceiveOnly && engine_folder->type != type) {
      plan.steps.push_back(SetReceiveOnly{f.syncthing_id, f.label});
    }
    // Peers the configuration read already shows in the folder need no call: each call re-reads the
    // whole engine configuration, so calling for all of them makes a pass cost folders x peers.
    std::unordered_set<std::string> present;
    for (const auto& d : engine_folder->devices) present.insert(d.device_id);
    for (const auto& peer : folder_peers) {
      if (present.count(peer) == 0) plan.steps.push_back(AddPeer{f.syncthing_id, f.label, peer});
    }
  }

  for (const auto& id : in.share_devices) {
    if (listed.count(id) == 0 && account.count(id) == 0) plan.prune_candidates.push_back(id);
  }
  return plan;
}

// One that pairing or the user also gave a folder stays.
std::vector<std::string> UnusedDevices(const std::vector<std::string>& candidates, const syncthing::Config& engine) {
  std::vector<std::string> out;
  for (const auto& id : candidates) {
    if (std::none_of(engine.folders.begin(), engine.folders.end(),
                     [&](const syncthing::FolderConfig& f) { return HasDevice(f, id); })) {
      out.push_back(id);
    }
  }
  return out;
}

}  // namespace tavrin::agent
