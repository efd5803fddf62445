#pragma once

// Folders, their per-computer paths, and sharing them with other users.

#include "server/http.h"
#include "server/services.h"

namespace tavrin::server {

// Folders and their per-device paths: /folders, /folders/{id}, /folder-paths/{folder}/{device}.
void AddFolderRoutes(Router& router, const Services& services);

// Sharing folders with other users: /folder-shares/{folder}[/{share}], /folder-invites[/{share}/...].
void AddFolderShareRoutes(Router& router, const Services& services);

// Who may see a folder: its owner, and users whose share of it is accepted. Everyone else is
// told it does not exist.
struct FolderAccess {
  bool found = false;
  bool owner = false;
  std::string permission;  // "owner", or the accepted share's "readwrite" / "readonly"
};
FolderAccess AccessOf(Db& db, const std::string& folder_id, const std::string& user_id);

// A share row selected as: id, folder_id, user_id, display_name, email, permission, status, created_at.
base::OrderedJson ShareJson(const Query& q);

// A folder as its viewer sees it: the paths of the viewer's own devices, the other members' devices
// that hold it (without their paths), and the shares only for the owner.
base::OrderedJson FolderJson(Db& db, const std::string& folder_id, const Caller& viewer, const FolderAccess& access);

}  // namespace tavrin::server
