// The page's folder, share, invitation and device-command requests: checked here, carried out by
// the provider (the agent), answered as the account server answered.
#include "base/fs.h"
#include "base/json.h"
#include "ui/answer.h"
#include "ui/http.h"
#include "ui/router.h"
#include "ui/server.h"

namespace tavrin::ui {

void Server::HandleFolders(Request& r, ResponseWriter& w) { WriteAnswer(w, provider_->ShowFolders(r.ctx)); }

void Server::HandleFolderAdd(Request& r, ResponseWriter& w) {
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
  WriteAnswerBody(w, provider_->CreateFolder(r.ctx, label, {base::EncodeJSON(page)}));
}

void Server::HandleFolder(Request& r, ResponseWriter& w) {
  WriteAnswer(w, provider_->ShowFolder(r.ctx, r.Param("id")));
}

void Server::HandleFolderUpdate(Request& r, ResponseWriter& w) {
  WriteAnswer(w, provider_->UpdateFolder(r.ctx, r.Param("id"), PageBody(r.body)));
}

void Server::HandleFolderDelete(Request& r, ResponseWriter& w) {
  WriteAnswer(w, provider_->DeleteFolder(r.ctx, r.Param("id")));
}

void Server::HandleFolderPathSet(Request& r, ResponseWriter& w) {
  auto fields = DecodeTextFields(r.body, {"local_path"});
  std::string local_path = fields.ok() ? (*fields)[0] : std::string();
  WriteAnswer(w, provider_->SetFolderPath(r.ctx, r.Param("id"), r.Param("device"), local_path));
}

void Server::HandleFolderPathDelete(Request& r, ResponseWriter& w) {
  WriteAnswer(w, provider_->RemoveFolderPath(r.ctx, r.Param("id"), r.Param("device")));
}

void Server::HandleFolderShares(Request& r, ResponseWriter& w) {
  WriteAnswer(w, provider_->ShowFolderShares(r.ctx, r.Param("id")));
}

void Server::HandleFolderShareAdd(Request& r, ResponseWriter& w) {
  WriteAnswerBody(w, provider_->ShareFolder(r.ctx, r.Param("id"), PageBody(r.body)));
}

void Server::HandleFolderShareDelete(Request& r, ResponseWriter& w) {
  WriteAnswer(w, provider_->RevokeShare(r.ctx, r.Param("id"), r.Param("share")));
}

void Server::HandleFolderInvites(Request& r, ResponseWriter& w) { WriteAnswer(w, provider_->ShowFolderInvites(r.ctx)); }

void Server::HandleFolderInviteAccept(Request& r, ResponseWriter& w) { AnswerFolderInvite(r, w, true); }

void Server::HandleFolderInviteReject(Request& r, ResponseWriter& w) { AnswerFolderInvite(r, w, false); }

void Server::AnswerFolderInvite(Request& r, ResponseWriter& w, bool accept) {
  auto answer = provider_->AnswerFolderInvite(r.ctx, r.Param("share"), accept);
  if (!answer.ok()) {
    WriteError(w, 502, answer.error().message());
    return;
  }
  w.WriteHeader(204);
}

void Server::HandleDeviceCommand(Request& r, ResponseWriter& w) {
  // The whole rest of the path, slashes included: it goes on as one segment.
  std::string device = r.Param("device");
  if (device.empty()) {
    WriteError(w, 400, "device id required");
    return;
  }
  auto body = DecodeFirstJSON(r.body);
  bool ok = false;
  if (body.ok() && body->is_object()) {
    auto command = body->find("command");
    ok = command != body->end() && command->is_string() && !command->get<std::string>().empty();
  }
  if (!ok) {
    WriteError(w, 400, "{\"error\":\"command required\"}");
    return;
  }
  WriteAnswer(w, provider_->SendDeviceCommand(r.ctx, device, {base::EncodeJSON(*body)}));
}

}  // namespace tavrin::ui
