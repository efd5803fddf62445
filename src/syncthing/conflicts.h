#pragma once

// The engine's conflict copies in every folder: found once by walking each folder, then from the
// engine's file events, which the agent's events loop hands over (never by walking on a timer),
// listed with both versions' details, and resolved so that nothing is lost.

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "syncthing/client.h"

namespace tavrin::syncthing {

// A conflict copy: path is the file it conflicts with, both relative to the folder; from names
// the computer that made the copy's version. Times are RFC 3339.
struct Conflict {
  std::string folder_id;
  std::string folder_label;
  std::string path;
  std::string conflict_path;
  std::string from;
  std::string time;  // from the copy's name
  int64_t size = 0;
  int64_t original_size = 0;      // 0 and
  std::string original_mod_time;  // empty when the original is not there
};

// Which version stays in the file's place: the original (the copy goes to the version history),
// the conflict copy (the original goes there), or both (the copy under a readable name).
enum class Keep { kOriginal, kConflict, kBoth };

class ConflictWatch {
 public:
  // self_id is this computer's device ID, for naming its own versions.
  ConflictWatch(const Client& engine, std::function<std::string()> self_id);

  // Called, outside the watch's lock, once for each conflict copy that an event brings; never for
  // the copies found by the walk. Set before the first event.
  std::function<void(const std::string& folder_id, const std::string& path)> on_new;

  // One walk of every engine folder, before the engine's events are followed.
  void WalkFolders(const base::Context& ctx);
  // Each of the engine's LocalIndexUpdated and ItemFinished events, in order.
  void OnEvent(const Event& event);
  // Those still on disk, by folder and path.
  base::Result<std::vector<Conflict>> List(const base::Context& ctx);
  // kNotFound when there is no such copy, kRefused for a path that is not a conflict copy inside
  // the folder. Answers the path of the copy beside the original for kBoth, else the original's.
  base::Result<std::string> Resolve(const base::Context& ctx, const FolderConfig& folder,
                                    const std::string& conflict_path, Keep keep);

 private:
  // True when the copy was not known before and has never been announced.
  bool Add(const std::string& folder_id, const std::string& path, bool present);

  const Client& engine_;
  std::function<std::string()> self_id_;
  base::Mutex mu_;
  std::set<std::pair<std::string, std::string>> found_ GUARDED_BY(mu_);  // (engine folder ID, path)
  std::set<std::pair<std::string, std::string>> announced_ GUARDED_BY(mu_);
};

}  // namespace tavrin::syncthing
