// A folder's version history as the page sees it: days kept, the files kept and their versions,
// and restoring one. The provider (the agent) does each through the engine.
#include "base/json.h"
#include "syncthing/client.h"
#include "ui/folders.h"

namespace tavrin::ui {
namespace {

using base::OrderedJson;

// The longest history the page may ask for: ten years.
constexpr int64_t kMaxKeepDays = 3650;

void WriteFailure(ResponseWriter& w, const base::Error& err) {
  if (base::Is(err, base::ErrorKind::kNotFound)) {
    WriteError(w, 404, err.message());
  } else if (base::Is(err, base::ErrorKind::kNotReady)) {
    WriteError(w, 503, "syncthing not running");
  } else if (base::Is(err, base::ErrorKind::kTransport) || base::Is(err, base::ErrorKind::kHttpStatus)) {
    WriteError(w, 502, "syncthing: " + err.message());
  } else {
    // The engine answered and refused: its reason is the page's message.
    WriteError(w, 409, err.message());
  }
}

void WriteKeepDays(ResponseWriter& w, const std::string& folder_id, int days) {
  OrderedJson j = OrderedJson::object();
  j["folder_id"] = folder_id;
  j["keep_days"] = days;
  WriteJson(w, j);
}

}  // namespace

void FoldersArea::HandleVersioning(Request& r, ResponseWriter& w) {
  auto days = provider_.FolderKeepDays(r.ctx, r.Param("id"));
  if (!days.ok()) return WriteFailure(w, days.error());
  WriteKeepDays(w, r.Param("id"), *days);
}

void FoldersArea::HandleVersioningSet(Request& r, ResponseWriter& w) {
  base::Json body = BodyObject(r.body);
  auto it = body.is_object() ? body.find("keep_days") : body.end();
  if (!body.is_object() || it == body.end() || !it->is_number_integer() || it->get<int64_t>() < 0 ||
      it->get<int64_t>() > kMaxKeepDays) {
    WriteError(w, 400, "keep_days must be a whole number of days from 0 to 3650");
    return;
  }
  int days = static_cast<int>(it->get<int64_t>());
  if (base::Status st = provider_.SetFolderKeepDays(r.ctx, r.Param("id"), days); !st.ok()) {
    return WriteFailure(w, st.error());
  }
  WriteKeepDays(w, r.Param("id"), days);
}

void FoldersArea::HandleVersions(Request& r, ResponseWriter& w) {
  auto files = provider_.FolderVersions(r.ctx, r.Param("id"));
  if (!files.ok()) return WriteFailure(w, files.error());
  OrderedJson list = OrderedJson::array();
  for (const auto& f : *files) {
    OrderedJson versions = OrderedJson::array();
    for (const auto& v : f.versions) {
      OrderedJson one = OrderedJson::object();
      one["version_time"] = v.version_time;
      one["mod_time"] = v.mod_time;
      one["size"] = v.size;
      versions.push_back(std::move(one));
    }
    OrderedJson file = OrderedJson::object();
    file["path"] = f.path;
    file["versions"] = std::move(versions);
    list.push_back(std::move(file));
  }
  OrderedJson j = OrderedJson::object();
  j["files"] = std::move(list);
  WriteJson(w, j);
}

void FoldersArea::HandleVersionRestore(Request& r, ResponseWriter& w) {
  auto fields = DecodeTextFields(r.body, {"path", "version_time"});
  if (!fields.ok() || (*fields)[0].empty() || (*fields)[1].empty()) {
    WriteError(w, 400, "path and version_time are required");
    return;
  }
  const std::string& path = (*fields)[0];
  if (base::Status st = provider_.RestoreVersion(r.ctx, r.Param("id"), path, (*fields)[1]); !st.ok()) {
    return WriteFailure(w, st.error());
  }
  OrderedJson j = OrderedJson::object();
  j["path"] = path;
  WriteJson(w, j);
}

void FoldersArea::HandleConflicts(Request& r, ResponseWriter& w) {
  auto conflicts = provider_.Conflicts(r.ctx);
  if (!conflicts.ok()) return WriteFailure(w, conflicts.error());
  OrderedJson list = OrderedJson::array();
  for (const auto& c : *conflicts) {
    OrderedJson one = OrderedJson::object();
    one["folder_id"] = c.folder_id;
    one["folder_label"] = c.folder_label;
    one["path"] = c.path;
    one["conflict_path"] = c.conflict_path;
    one["from"] = c.from;
    one["time"] = c.time;
    one["size"] = c.size;
    one["original_size"] = c.original_size;
    one["original_mod_time"] = c.original_mod_time;
    list.push_back(std::move(one));
  }
  OrderedJson j = OrderedJson::object();
  j["conflicts"] = std::move(list);
  WriteJson(w, j);
}

void FoldersArea::HandleConflictResolve(Request& r, ResponseWriter& w) {
  auto fields = DecodeTextFields(r.body, {"folder_id", "conflict_path", "keep"});
  if (!fields.ok() || (*fields)[0].empty() || (*fields)[1].empty()) {
    WriteError(w, 400, "folder_id and conflict_path are required");
    return;
  }
  const std::string& keep_word = (*fields)[2];
  syncthing::Keep keep;
  if (keep_word == "original") {
    keep = syncthing::Keep::kOriginal;
  } else if (keep_word == "conflict") {
    keep = syncthing::Keep::kConflict;
  } else if (keep_word == "both") {
    keep = syncthing::Keep::kBoth;
  } else {
    WriteError(w, 400, "keep must be \"original\", \"conflict\" or \"both\"");
    return;
  }
  auto kept = provider_.ResolveConflict(r.ctx, (*fields)[0], (*fields)[1], keep);
  if (!kept.ok()) {
    if (base::Is(kept.error(), base::ErrorKind::kRefused)) return WriteError(w, 400, kept.error().message());
    return WriteFailure(w, kept.error());
  }
  OrderedJson j = OrderedJson::object();
  j["path"] = *kept;
  WriteJson(w, j);
}

}  // namespace tavrin::ui
