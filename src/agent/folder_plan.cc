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

// One pass's planning: the account and the devices the engine has (with the members planned so far)
// are what each listed folder's steps depend on.
class Planner {
 public:
  Planner(const FolderPassInput& in, const UsablePath& usable_path) : in_(in), usable_path_(usable_path) {
    account_.insert(in.device_id);
    for (const auto& d : in.devices) {
      if (d.syncthing_device_id.empty()) continue;
      account_.insert(d.syncthing_device_id);
      if (d.syncthing_device_id != in.device_id) peers_.push_back(d.syncthing_device_id);
    }
    for (const auto& d : in.engine.devices) engine_devices_.insert(d.device_id);
    for (const auto& f : in.folders) {
      if (!f.syncthing_id.empty() && ThisComputer(f, in.server_device_id) != nullptr) wanted_.insert(f.syncthing_id);
    }
    plan_.share_devices = in.share_devices;
  }

  FolderPlan Plan() && {
    PlanRemovals();
    for (const auto& f : in_.folders) {
      if (!f.syncthing_id.empty()) PlanListed(f);
    }
    PlanVersioning();
    for (const auto& id : in_.share_devices) {
      if (listed_.count(id) == 0 && account_.count(id) == 0) plan_.prune_candidates.push_back(id);
    }
    return std::move(plan_);
  }

 private:
  bool Kept(const std::string& id) const { return id == syncthing::kSharedFolderID || wanted_.count(id) > 0; }

  int KeepDaysOf(const std::string& id) const {
    auto it = in_.keep_days.find(id);
    return it == in_.keep_days.end() ? syncthing::kDefaultKeepDays : it->second;
  }

  void PlanRemovals() {
    std::set<std::string> existing;
    for (const auto& f : in_.engine.folders) existing.insert(f.id);
    for (const auto& id : existing) {
      if (!Kept(id)) plan_.steps.push_back(RemoveFolder{id});
    }
  }

  // Only a folder keeping nothing is given versioning: one the user set in the engine's own way
  // (another type, other days) stays as it is, and one turned off here stays off.
  void PlanVersioning() {
    std::set<std::string> planned;
    for (const auto& ef : in_.engine.folders) {
      if (!Kept(ef.id) || !ef.versioning_type.empty() || !planned.insert(ef.id).second) continue;
      if (int days = KeepDaysOf(ef.id); days > 0) plan_.steps.push_back(SetVersioning{ef.id, ef.label, days});
    }
  }

  void PlanListed(const api::Folder& f) {
    std::vector<Member> members = MembersOf(f, account_);
    for (const auto& m : members) listed_.insert(m.id);
    const syncthing::FolderConfig* engine_folder = nullptr;
    for (const auto& ef : in_.engine.folders) {
      if (ef.id == f.syncthing_id && wanted_.count(ef.id) > 0) engine_folder = &ef;
    }
    // The common folder is pairing's: membership of a shared folder never touches it.
    if (engine_folder != nullptr && f.KnowsMembers() && f.syncthing_id != syncthing::kSharedFolderID) {
      PlanUnshares(f, *engine_folder, members);
    }

    const api::FolderPath* here = ThisComputer(f, in_.server_device_id);
    if (here == nullptr || here->local_path.empty()) return;
    std::optional<std::string> path = usable_path_(f, here->local_path);
    if (!path) return;

    std::vector<std::string> folder_peers = PlanMembers(f, members);
    const std::string type = f.permission == "readonly" ? syncthing::kReceiveOnly : syncthing::kSendReceive;
    if (engine_folder == nullptr) {
      plan_.steps.push_back(
          AddFolder{f.syncthing_id, f.label, *path, std::move(folder_peers), type, KeepDaysOf(f.syncthing_id)});
      return;
    }
    if (type == syncthing::kReceiveOnly && engine_folder->type != type) {
      plan_.steps.push_back(SetReceiveOnly{f.syncthing_id, f.label});
    }
    // Peers the configuration read already shows in the folder need no call: each call re-reads the
    // whole engine configuration, so calling for all of them makes a pass cost folders x peers.
    std::unordered_set<std::string> present;
    for (const auto& d : engine_folder->devices) present.insert(d.device_id);
    for (const auto& peer : folder_peers) {
      if (present.count(peer) == 0) plan_.steps.push_back(AddPeer{f.syncthing_id, f.label, peer});
    }
  }

  void PlanUnshares(const api::Folder& f, const syncthing::FolderConfig& engine_folder,
                    const std::vector<Member>& members) {
    for (const auto& d : engine_folder.devices) {
      if (account_.count(d.device_id) > 0 ||
          std::any_of(members.begin(), members.end(), [&](const Member& m) { return m.id == d.device_id; })) {
        continue;
      }
      plan_.steps.push_back(UnshareFolder{f.syncthing_id, f.label, d.device_id});
    }
  }

  // Another person's computer gets its own name and no more than this folder: it is added here,
  // not by the device pass, and never to the common folder. Returns the folder's peers.
  std::vector<std::string> PlanMembers(const api::Folder& f, const std::vector<Member>& members) {
    std::vector<std::string> folder_peers = peers_;
    for (const auto& m : members) {
      folder_peers.push_back(m.id);
      if (!engine_devices_.insert(m.id).second) continue;
      plan_.steps.push_back(AddMember{m.id, m.name, f.label});
      plan_.share_devices.insert(m.id);
    }
    return folder_peers;
  }

  const FolderPassInput& in_;
  const UsablePath& usable_path_;
  std::set<std::string> account_;           // the account's computers with an engine ID, this one included
  std::vector<std::string> peers_;          // the account's other computers, in the server's order
  std::set<std::string> engine_devices_;    // the engine's, and the members planned to be added
  std::unordered_set<std::string> wanted_;  // listed folders with an entry for this computer
  std::set<std::string> listed_;            // every member computer that some folder names
  FolderPlan plan_;
};

}  // namespace

FolderPlan PlanFolders(const FolderPassInput& in, const UsablePath& usable_path) {
  return Planner(in, usable_path).Plan();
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
