// The engine's conflict copies.
#include "syncthing/conflicts.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

#include <algorithm>

#include "base/fs.h"
#include "base/json.h"
#include "base/strings.h"
#include "logging/log.h"
#include "syncthing/conflict_name.h"

namespace tavrin::syncthing {
namespace {

// The engine's own files and its version history are no part of the folder's content.
bool EngineOwned(const std::string& name) {
  return name == ".stversions" || name == ".stfolder" || name == ".stignore" || name.rfind(".syncthing.", 0) == 0;
}

// The conflict copies below root, as paths relative to it.
void Walk(const base::Context& ctx, const std::string& root, const std::string& rel, std::vector<std::string>& found) {
  if (ctx.Done()) return;
  DIR* d = ::opendir((rel.empty() ? root : root + "/" + rel).c_str());
  if (d == nullptr) return;
  std::vector<std::pair<std::string, bool>> entries;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == ".." || EngineOwned(name)) continue;
    entries.emplace_back(name, e->d_type == DT_DIR);
  }
  ::closedir(d);
  for (const auto& [name, dir] : entries) {
    std::string path = rel.empty() ? name : rel + "/" + name;
    if (dir) {
      Walk(ctx, root, path, found);
    } else if (ParseConflictName(name)) {
      found.push_back(path);
    }
  }
}

// The copy's time is the local time of the computer that made it, in no zone: read as this
// computer's.
std::string LocalTimeText(std::chrono::sys_seconds wall) {
  time_t as_utc = std::chrono::system_clock::to_time_t(wall);
  std::tm tm{};
  gmtime_r(&as_utc, &tm);
  tm.tm_isdst = -1;
  time_t local = mktime(&tm);
  return base::FormatRFC3339Local(std::chrono::system_clock::from_time_t(local));
}

std::chrono::sys_seconds LocalNow() {
  time_t now = time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  return std::chrono::sys_days(std::chrono::year(tm.tm_year + 1900) / (tm.tm_mon + 1) / tm.tm_mday) +
         std::chrono::hours(tm.tm_hour) + std::chrono::minutes(tm.tm_min) + std::chrono::seconds(tm.tm_sec);
}

bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// A path the page names inside a folder: relative, no empty, "." or ".." element, not in the
// engine's own files.
bool InsideFolder(const std::string& path) {
  if (path.empty() || path.front() == '/') return false;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    std::string part = path.substr(start, end - start);
    if (part.empty() || part == "." || part == ".." || (start == 0 && EngineOwned(part))) return false;
    start = end + 1;
  }
  return true;
}

base::Status Move(const std::string& from, const std::string& to) {
  if (std::rename(from.c_str(), to.c_str()) != 0) {
    return base::Errorf("move {} to {}: {}", from, to, base::ErrnoText(errno));
  }
  return base::Ok();
}

// Moves root/path into the folder's version history, named as the engine names its versions, at a
// second no version of it has yet.
base::Status KeepAsVersion(const std::string& root, const std::string& from_path, const std::string& as_path) {
  auto t = LocalNow();
  std::string target;
  for (int i = 0;; i++) {
    target = base::JoinPath(root, VersionName(as_path, t + std::chrono::seconds(i)));
    if (!Exists(target)) break;
  }
  auto slash = target.rfind('/');
  if (base::Status st = base::MkdirAll(target.substr(0, slash), 0755); !st.ok()) return st;
  return Move(base::JoinPath(root, from_path), target);
}

}  // namespace

ConflictWatch::ConflictWatch(const Client& engine, std::function<std::string()> self_id)
    : engine_(engine), self_id_(std::move(self_id)) {}

bool ConflictWatch::Add(const std::string& folder_id, const std::string& path, bool present) {
  base::MutexLock lock(mu_);
  if (!present) {
    found_.erase({folder_id, path});
    return false;
  }
  found_.insert({folder_id, path});
  return announced_.insert({folder_id, path}).second;
}

void ConflictWatch::WalkFolders(const base::Context& ctx) {
  auto cfg = engine_.GetConfig(ctx);
  if (!cfg.ok()) return;
  for (const auto& f : cfg->folders) {
    std::vector<std::string> found;
    Walk(ctx, f.path, "", found);
    for (const auto& p : found) Add(f.id, p, true);
  }
}

void ConflictWatch::OnEvent(const Event& event) {
  for (const auto& p : event.paths) {
    if (!ParseConflictName(p)) continue;
    if (Add(event.folder, p, event.action != "delete") && on_new) on_new(event.folder, p);
  }
}

base::Result<std::vector<Conflict>> ConflictWatch::List(const base::Context& ctx) {
  auto cfg = engine_.GetConfig(ctx);
  if (!cfg.ok()) return cfg.error();
  std::set<std::pair<std::string, std::string>> known;
  {
    base::MutexLock lock(mu_);
    known = found_;
  }
  const std::string self = self_id_();
  std::vector<Conflict> out;
  std::set<std::pair<std::string, std::string>> gone;
  for (const auto& [folder_id, path] : known) {
    const FolderConfig* folder = nullptr;
    for (const auto& f : cfg->folders) {
      if (f.id == folder_id) folder = &f;
    }
    auto name = ParseConflictName(path);
    struct stat st {};
    if (folder == nullptr || !name || ::stat(base::JoinPath(folder->path, path).c_str(), &st) != 0) {
      gone.insert({folder_id, path});
      continue;
    }
    Conflict c;
    c.folder_id = folder_id;
    c.folder_label = folder->label.empty() ? folder_id : folder->label;
    c.path = name->original;
    c.conflict_path = path;
    c.time = LocalTimeText(name->time);
    c.size = st.st_size;
    if (name->short_device.empty()) {
      c.from = "another computer";
    } else if (self.rfind(name->short_device, 0) == 0) {
      c.from = "this computer";
    } else {
      c.from = name->short_device;
      for (const auto& d : cfg->devices) {
        if (d.device_id.rfind(name->short_device, 0) == 0 && !d.name.empty()) c.from = d.name;
      }
    }
    struct stat orig {};
    if (::stat(base::JoinPath(folder->path, name->original).c_str(), &orig) == 0) {
      c.original_size = orig.st_size;
      c.original_mod_time = base::FormatRFC3339Local(std::chrono::system_clock::from_time_t(orig.st_mtime));
    }
    out.push_back(std::move(c));
  }
  if (!gone.empty()) {
    base::MutexLock lock(mu_);
    for (const auto& g : gone) found_.erase(g);
  }
  return out;
}

base::Result<std::string> ConflictWatch::Resolve(const base::Context& ctx, const FolderConfig& folder,
                                                 const std::string& conflict_path, Keep keep) {
  if (!InsideFolder(conflict_path)) {
    return base::Error("conflict_path must be a path inside the folder", base::ErrorKind::kRefused);
  }
  auto name = ParseConflictName(conflict_path);
  if (!name) return base::Error("not a conflict copy: " + conflict_path, base::ErrorKind::kRefused);
  const std::string& root = folder.path;
  if (!Exists(base::JoinPath(root, conflict_path))) {
    return base::Error("no conflict copy " + base::Quote(conflict_path), base::ErrorKind::kNotFound);
  }
  const std::string& original = name->original;
  std::string kept = original;
  switch (keep) {
    case Keep::kOriginal:
      if (base::Status st = KeepAsVersion(root, conflict_path, original); !st.ok()) return st.error();
      break;
    case Keep::kConflict:
      if (Exists(base::JoinPath(root, original))) {
        if (base::Status st = KeepAsVersion(root, original, original); !st.ok()) return st.error();
      }
      if (base::Status st = Move(base::JoinPath(root, conflict_path), base::JoinPath(root, original)); !st.ok()) {
        return st.error();
      }
      break;
    case Keep::kBoth: {
      std::string from = "another computer";
      Add(folder.id, conflict_path, true);
      if (auto listed = List(ctx); listed.ok()) {
        for (const auto& c : *listed) {
          if (c.folder_id == folder.id && c.conflict_path == conflict_path) from = c.from;
        }
      }
      kept = ReadableConflictName(original, from, name->time, [&](const std::string& candidate) {
        return Exists(base::JoinPath(root, candidate));
      });
      if (base::Status st = Move(base::JoinPath(root, conflict_path), base::JoinPath(root, kept)); !st.ok()) {
        return st.error();
      }
      break;
    }
  }
  Add(folder.id, conflict_path, false);
  // Scanned at once, so that the other computers follow without waiting for the engine's watcher.
  for (const std::string& p : {conflict_path, kept}) {
    if (auto st = engine_.ScanPath(ctx, folder.id, p); !st.ok()) {
      TLOG("[syncthing] scan {} after resolving a conflict: {}", base::Quote(p), st.error().message());
    }
  }
  TLOG("[syncthing] conflict {} in {} resolved ({})", base::Quote(conflict_path), base::Quote(folder.label),
       keep == Keep::kOriginal   ? "original kept"
       : keep == Keep::kConflict ? "conflict copy kept"
                                 : "both kept as " + base::Quote(kept));
  return kept;
}

}  // namespace tavrin::syncthing
