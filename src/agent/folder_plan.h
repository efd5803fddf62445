#pragma once
// The folder pass's decisions, apart from the calls that carry them out: from what the engine has and
// what the account lists, the changes that bring the engine in line, in the order they are made.
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "api/records.h"
#include "syncthing/client.h"

namespace tavrin::agent {

// Takes off the engine a folder that the account no longer lists for this computer.
struct RemoveFolder {
  std::string folder_id;
  bool operator==(const RemoveFolder&) const = default;
};

// Takes a device off a folder whose share with it has ended.
struct UnshareFolder {
  std::string folder_id;
  std::string label;
  std::string device_id;
  bool operator==(const UnshareFolder&) const = default;
};

// Adds another person's computer to the engine under its name, for the folder (label) that lists it.
struct AddMember {
  std::string device_id;
  std::string name;
  std::string label;
  bool operator==(const AddMember&) const = default;
};

// Makes a folder shared read-only with this computer's user receive only.
struct SetReceiveOnly {
  std::string folder_id;
  std::string label;
  bool operator==(const SetReceiveOnly&) const = default;
};

// Shares a folder the engine has with one more device.
struct AddPeer {
  std::string folder_id;
  std::string label;
  std::string device_id;
  bool operator==(const AddPeer&) const = default;
};

// Adds a folder to the engine, shared with the given devices.
struct AddFolder {
  std::string folder_id;
  std::string label;
  std::string path;
  std::vector<std::string> peers;
  std::string type;
  int keep_days = syncthing::kDefaultKeepDays;
  bool operator==(const AddFolder&) const = default;
};

// Gives a folder that keeps no versions the versioning that keeps deleted and replaced files.
struct SetVersioning {
  std::string folder_id;
  std::string label;
  int keep_days = 0;
  bool operator==(const SetVersioning&) const = default;
};

using FolderStep =
    std::variant<RemoveFolder, UnshareFolder, AddMember, SetReceiveOnly, AddPeer, AddFolder, SetVersioning>;

// What a pass starts from. The engine's configuration is read before the server's lists.
struct FolderPassInput {
  syncthing::Config engine;
  std::vector<api::Folder> folders;     // the account's, in the server's order
  std::vector<api::Device> devices;     // the account's computers
  std::string device_id;                // this computer's engine device ID
  std::string server_device_id;         // this computer's ID at the server
  std::set<std::string> share_devices;  // the record of devices added for shares
  // The days the user chose per engine folder (0: off); a folder without a choice keeps the default.
  // Read after the engine, so that a choice saved before the engine was changed is always seen.
  std::map<std::string, int> keep_days;
};

// The path a folder is to have here, given the one the server lists for this computer (not empty);
// nullopt when it cannot be used (refused, or its directory could not be made).
using UsablePath = std::function<std::optional<std::string>(const api::Folder& folder, const std::string& path)>;

struct FolderPlan {
  std::vector<FolderStep> steps;  // in the order they are applied
  // Devices of the record that neither the account nor any listed folder names: each goes once the
  // engine, read again after the steps, shows it on no folder.
  std::vector<std::string> prune_candidates;
  // The record once every AddMember has succeeded.
  std::set<std::string> share_devices;
};

// Pure but for usable_path, which is called in list order for each listed folder that names a path
// for this computer.
FolderPlan PlanFolders(const FolderPassInput& in, const UsablePath& usable_path);

// The candidates that no folder of the engine has: those it can lose.
std::vector<std::string> UnusedDevices(const std::vector<std::string>& candidates, const syncthing::Config& engine);

}  // namespace tavrin::agent
