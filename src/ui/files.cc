// The local file browser and share links.
#include "ui/files.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <vector>

#include "base/fs.h"
#include "base/json.h"
#include "syncthing/client.h"
#include "ui/router.h"

namespace tavrin::ui {
namespace {

using base::Json;
using base::OrderedJson;

// "2006-01-02 15:04" in local time.
std::string ModTime(const struct timespec& ts) {
  std::tm tm{};
  time_t t = ts.tv_sec;
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", &tm);
  return buf;
}

std::string ErrnoMessage(const std::string& op, const std::string& path, int err) {
  return op + " " + path + ": " + base::ErrnoText(err);
}

// The directory's entries, sorted by name, without hidden ones and those whose details cannot be
// read.
base::Result<OrderedJson> ListDirectory(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return base::Error(ErrnoMessage("open", dir, errno));
  std::vector<std::string> names;
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    names.push_back(std::move(name));
  }
  int err = errno;
  ::closedir(d);
  if (err != 0) return base::Error(ErrnoMessage("readdirent", dir, err));
  std::sort(names.begin(), names.end());

  OrderedJson files = OrderedJson::array();
  for (const auto& name : names) {
    if (name[0] == '.') continue;
    std::string path = base::JoinPath(dir, name);
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) continue;
    OrderedJson entry;
    entry["name"] = name;
    entry["path"] = path;
    entry["is_dir"] = S_ISDIR(st.st_mode);
    entry["size"] = static_cast<std::int64_t>(st.st_size);
    entry["mod_time"] = ModTime(base::ModifiedTime(st));
    files.push_back(std::move(entry));
  }
  return files;
}

}  // namespace

void FilesArea::HandleFiles(Request& r, ResponseWriter& w) {
  std::string path = r.Query("path");
  if (!path.empty()) {
    // Only absolute paths already in clean form: no "..", no trailing slash, nothing relative.
    std::string clean = base::CleanPath(path);
    if (clean != path || path[0] != '/') {
      WriteError(w, 400, "invalid path");
      return;
    }
    auto files = ListDirectory(clean);
    if (!files.ok()) {
      WriteError(w, 500, files.error().message());
      return;
    }
    OrderedJson j;
    j["files"] = std::move(*files);
    j["path"] = clean;
    WriteJson(w, j);
    return;
  }

  OrderedJson roots = OrderedJson::array();
  auto cfg = provider_.EngineConfig(*r.ctx);
  if (!cfg.ok()) {
    WriteJson(w, Json{{"files", Json::array()}});
    return;
  }
  for (const auto& folder : cfg->folders) {
    if (folder.path.empty()) continue;
    OrderedJson entry;
    entry["name"] = folder.label;
    entry["path"] = folder.path;
    entry["is_dir"] = true;
    roots.push_back(std::move(entry));
  }
  OrderedJson j;
  j["files"] = std::move(roots);
  j["root"] = true;
  WriteJson(w, j);
}

void FilesArea::HandleShareLink(Request& r, ResponseWriter& w) { AnswerShareLink(r, w, r.Param("id")); }

void FilesArea::HandleOldShareLink(Request& r, ResponseWriter& w) {
  // The ID is the segment before a last "share", however deep: even "files" of /ui/files/share.
  auto segments = SplitPath(r.path);
  if (segments.back() != "share") {
    WriteNotFound(w);
    return;
  }
  AnswerShareLink(r, w, segments[segments.size() - 2]);
}

void FilesArea::AnswerShareLink(Request& r, ResponseWriter& w, const std::string& file_id) {
  auto link = provider_.CreateShareLink(r.ctx, file_id);
  if (!link.ok()) {
    WriteError(w, 500, link.error().message());
    return;
  }
  WriteJson(w, Json{{"url", *link}});
}

}  // namespace tavrin::ui
