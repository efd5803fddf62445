// The page's folder, share and invitation requests, checked here, carried out by the provider
// (the agent) and answered as the account server answered; and the page's requests of the
// engine's own API.
#include "ui/folders.h"

#include "base/fs.h"
#include "base/json.h"
#include "syncthing/client.h"
#include "ui/answer.h"
#include "ui/router.h"

namespace tavrin::ui {
namespace {

constexpr std::string_view kEngineRelayPrefix = "/ui/syncthing";

}  // namespace

void FoldersArea::HandleFolders(Request& r, ResponseWriter& w) { WriteAnswer(w, provider_.ShowFolders(r.ctx)); }

void FoldersArea::HandleFolderAdd(Request& r, ResponseWriter& w) {
  base::Json page = BodyObject(r.body);
  std::optional<std::string> label;
  if (page.is_object()) {
    if (auto it = page.find("label"); it != page.end() && it->is_string()) label = it->get<std::string>();
  }
  // A name that cannot be one folder is refused before the account has a folder by it.
  if (label) {
    if (base::Status named = base::CheckFolderName(*label); !named.ok()) {
      WriteError(w, 400, named.error().message());
      return;
    }
  }
  WriteAnswerBody(w, provider_.CreateFolder(r.ctx, label, {base::EncodeJSON(page)}));
}

void FoldersArea::HandleFolder(Request& r, ResponseWriter& w) {
  WriteAnswer(w, provider_.ShowFolder(r.ctx, r.Param("id")));
}

void FoldersArea::HandleFolderUpdate(Request& r, ResponseWriter& w) {
  WriteAnswer(w, provider_.UpdateFolder(r.ctx, r.Param("id"), PageBody(r.body)));
}

void FoldersArea::HandleFolderDelete(Request& r, ResponseWriter& w) {
  WriteAnswer(w, provider_.DeleteFolder(r.ctx, r.Param("id")));
}

void FoldersArea::HandleFolderPathSet(Request& r, ResponseWriter& w) {
  auto fields = DecodeTextFields(r.body, {"local_path"});
  std::string local_path = fields.ok() ? (*fields)[0] : std::string();
  WriteAnswer(w, provider_.SetFolderPath(r.ctx, r.Param("id"), r.Param("device"), local_path));
}

void FoldersArea::HandleFolderPathDelete(Request& r, ResponseWriter& w) {
  WriteAnswer(w, provider_.RemoveFolderPath(r.ctx, r.Param("id"), r.Param("device")));
}

void FoldersArea::HandleFolderShares(Request& r, ResponseWriter& w) {
  WriteAnswer(w, provider_.ShowFolderShares(r.ctx, r.Param("id")));
}

void FoldersArea::HandleFolderShareAdd(Request& r, ResponseWriter& w) {
  WriteAnswerBody(w, provider_.ShareFolder(r.ctx, r.Param("id"), PageBody(r.body)));
}

void FoldersArea::HandleFolderShareDelete(Request& r, ResponseWriter& w) {
  WriteAnswer(w, provider_.RevokeShare(r.ctx, r.Param("id"), r.Param("share")));
}

void FoldersArea::HandleFolderInvites(Request& r, ResponseWriter& w) {
  WriteAnswer(w, provider_.ShowFolderInvites(r.ctx));
}

void FoldersArea::HandleFolderInviteAccept(Request& r, ResponseWriter& w) { AnswerFolderInvite(r, w, true); }

void FoldersArea::HandleFolderInviteReject(Request& r, ResponseWriter& w) { AnswerFolderInvite(r, w, false); }

void FoldersArea::AnswerFolderInvite(Request& r, ResponseWriter& w, bool accept) {
  auto answer = provider_.AnswerFolderInvite(r.ctx, r.Param("share"), accept);
  if (!answer.ok()) {
    WriteError(w, 502, answer.error().message());
    return;
  }
  w.WriteHeader(204);
}

void FoldersArea::HandleEngineRelay(Request& r, ResponseWriter& w) {
  syncthing::ForwardRequest req;
  req.method = r.method;
  // The path as the page sent it, escapes included, so the engine decodes it the same way.
  if (r.raw_path.rfind(std::string(kEngineRelayPrefix) + "/", 0) == 0) {
    req.target = r.raw_path.substr(kEngineRelayPrefix.size());
  } else {
    req.target = EscapePath(r.path.substr(kEngineRelayPrefix.size()));
  }
  if (!r.raw_query.empty()) req.target += "?" + r.raw_query;
  req.body = r.body;
  if (r.headers.Has("Content-Type")) req.content_type = r.Header("Content-Type");

  bool answered = false;
  auto on_head = [&](const syncthing::ForwardHead& head) {
    if (!head.content_type.empty()) w.Header().Set("Content-Type", head.content_type);
    w.WriteHeader(head.status);
    answered = true;
    return base::Ok();
  };
  auto on_body = [&](std::string_view chunk) {
    base::Status st = w.Write(chunk);
    if (st.ok()) w.Flush();
    return st;
  };
  base::Status st = provider_.ForwardToEngine(*r.ctx, req, on_head, on_body);
  if (st.ok() || answered) return;
  if (base::Is(st.error(), base::ErrorKind::kNotReady)) {
    WriteError(w, 503, "syncthing not running");
    return;
  }
  WriteError(w, 502, "syncthing unreachable: " + st.error().message());
}

}  // namespace tavrin::ui
