#pragma once

// Folders and shares: the account's folders, their paths, shares and invitations, each engine
// folder's sync state, and the engine's own API as the page uses it for folder settings.

#include <map>
#include <memory>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "base/mutex.h"
#include "ui/http.h"
#include "ui/provider.h"

namespace tavrin::ui {

class FoldersArea {
 public:
  // The engine is asked for a folder's state no more often than state_refresh.
  FoldersArea(StateProvider& provider, base::Duration state_refresh)
      : provider_(provider), state_refresh_(state_refresh) {}

  void HandleFolders(Request& r, ResponseWriter& w);
  void HandleFolderAdd(Request& r, ResponseWriter& w);
  void HandleFolder(Request& r, ResponseWriter& w);
  void HandleFolderUpdate(Request& r, ResponseWriter& w);
  void HandleFolderDelete(Request& r, ResponseWriter& w);
  void HandleFolderPathSet(Request& r, ResponseWriter& w);
  void HandleFolderPathDelete(Request& r, ResponseWriter& w);
  void HandleFolderShares(Request& r, ResponseWriter& w);
  void HandleFolderShareAdd(Request& r, ResponseWriter& w);
  void HandleFolderShareDelete(Request& r, ResponseWriter& w);
  void HandleFolderInvites(Request& r, ResponseWriter& w);
  void HandleFolderInviteAccept(Request& r, ResponseWriter& w);
  void HandleFolderInviteReject(Request& r, ResponseWriter& w);
  // Each engine folder's sync state (folder_state.cc).
  void HandleFolderStates(Request& r, ResponseWriter& w);
  // A folder's version history (versions.cc): how long it is kept, what it holds, restoring.
  void HandleVersioning(Request& r, ResponseWriter& w);
  void HandleVersioningSet(Request& r, ResponseWriter& w);
  void HandleVersions(Request& r, ResponseWriter& w);
  void HandleVersionRestore(Request& r, ResponseWriter& w);
  // Conflict copies in every folder, and resolving one (versions.cc).
  void HandleConflicts(Request& r, ResponseWriter& w);
  void HandleConflictResolve(Request& r, ResponseWriter& w);
  // /ui/syncthing/...: the engine's REST API, with the engine's key added by the provider.
  void HandleEngineRelay(Request& r, ResponseWriter& w);

 private:
  void AnswerFolderInvite(Request& r, ResponseWriter& w, bool accept);

  StateProvider& provider_;
  const base::Duration state_refresh_;

  struct FolderStateEntry {
    base::Clock::time_point at;
    std::shared_ptr<const nlohmann::ordered_json> entry;
  };
  base::Mutex state_mu_;
  std::map<std::string, FolderStateEntry> states_ GUARDED_BY(state_mu_);  // by engine folder ID
};

}  // namespace tavrin::ui
