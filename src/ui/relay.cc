// Relays of the page's folder, share, invitation and device-command requests to the account
// server with the signed-in user's token, plus the engine steps that make a change visible on
// this computer before the next reconciliation.
#include "base/fs.h"
#include "base/http_client.h"
#include "base/json.h"
#include "base/strings.h"
#include "logging/log.h"
#include "syncthing/client.h"
#include "ui/http.h"
#include "ui/router.h"
#include "ui/server.h"

namespace tavrin::ui {
namespace {

using base::Json;

// Where a folder named by the label goes on this computer: inside the Tavrin folder of the home,
// clear of every engine folder, the common folder and the network drives' mount root. The label may
// come from another person, who shares the folder.
base::Result<std::string> NewFolderPath(const base::ContextPtr& ctx, syncthing::Client& client,
                                        const std::string& label) {
  auto home = base::HomeDir();
  if (!home.ok()) return home.error();
  std::string tavrin = base::JoinPath(*home, "Tavrin");
  std::vector<std::string> taken = {base::JoinPath(tavrin, "syncthing"), base::JoinPath(tavrin, "NAS")};
  auto cfg = client.GetConfig(*ctx);
  if (!cfg.ok()) return cfg.error();
  for (const auto& f : cfg->folders) taken.push_back(f.path);
  return base::FreeFolderPath(tavrin, label, taken);
}

// A string member of the account server's answer; empty when it sent no object.
std::string AnswerString(const std::optional<Json>& answer, const char* key) {
  return answer ? base::StringOr(*answer, key) : std::string();
}

// Identifiers from the page's path go into the account server's path as one escaped segment each,
// so none can add segments or a query of its own.
std::string Seg(const std::string& s) { return EscapeSegment(s); }

}  // namespace

base::Result<std::optional<Json>> Server::ServerRequest(const base::ContextPtr& ctx, const std::string& method,
                                                        const std::string& path, const Json* body) {
  std::string base = RelayBase();
  if (base.empty()) return base::Error("server URL not configured");

  base::HttpRequest req;
  req.method = method;
  req.url = base + path;
  if (body != nullptr) {
    req.body = base::EncodeJSON(*body);
    req.headers.Add("Content-Type", "application/json");
  }
  std::string token = provider_->AuthToken();
  if (token.empty()) token = CachedToken();
  if (!token.empty()) {
    req.headers.Add("Authorization", "Bearer " + token);
  } else {
    TLOG("[ui] serverRequest {} {}: NO AUTH TOKEN — user may need to log in again", method, path);
  }

  auto resp = ClientFor(req.url).Do(*ctx, req);
  if (!resp.ok()) return resp.error();
  if (resp->status == 204) return std::optional<Json>(Json::object());

  std::optional<Json> obj;
  if (auto v = DecodeFirstJSON(resp->body); v.ok() && v->is_object()) obj = std::move(*v);
  if (resp->status < 400) return obj;
  if (obj) {
    if (auto it = obj->find("error"); it != obj->end() && it->is_string()) return base::Error(it->get<std::string>());
  }
  return base::Errorf("HTTP {}", resp->status);
}

bool Server::ProxyToServer(ResponseWriter& w, Request& r, const std::string& method, const std::string& path,
                           const Json* body) {
  auto result = ServerRequest(r.ctx, method, path, body);
  if (!result.ok()) {
    WriteError(w, 502, result.error().message());
    return false;
  }
  if (*result && !(*result)->empty()) {
    WriteJson(w, **result);
  } else {
    w.WriteHeader(204);
  }
  return true;
}

base::Result<std::string> Server::FirstDeviceId(const base::ContextPtr& ctx) {
  // The account server lists this computer first.
  auto answer = ServerRequest(ctx, "GET", "/devices", nullptr);
  if (!answer.ok()) return answer.error();
  if (!*answer) return base::Error("no device list");
  auto devices = (*answer)->find("devices");
  if (devices == (*answer)->end() || !devices->is_array() || devices->empty()) return base::Error("no devices");
  const Json& first = devices->front();
  if (!first.is_object()) return base::Error("no device id");
  auto id = first.find("id");
  if (id == first.end() || !id->is_string()) return base::Error("no device id");
  return id->get<std::string>();
}

void Server::SaveDevicePathToServer(const base::ContextPtr& ctx, const std::string& folder_id,
                                    const std::string& local_path) {
  auto device = FirstDeviceId(ctx);
  if (!device.ok()) return;
  Json body{{"local_path", local_path}};
  (void)ServerRequest(ctx, "PUT", "/folder-paths/" + Seg(folder_id) + "/" + Seg(*device), &body);
}

void Server::HandleFolders(Request& r, ResponseWriter& w) { ProxyToServer(w, r, "GET", "/folders", nullptr); }

void Server::HandleFolderAdd(Request& r, ResponseWriter& w) {
  Json page = BodyObject(r.body);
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
  auto answer = ServerRequest(r.ctx, "POST", "/folders", &page);
  if (!answer.ok()) {
    WriteError(w, 502, answer.error().message());
    return;
  }

  syncthing::Client* client = provider_->SyncthingClient();
  std::string syncthing_id = AnswerString(*answer, "syncthing_id");
  if (client != nullptr && label && !syncthing_id.empty()) {
    auto path = NewFolderPath(r.ctx, *client, *label);
    if (!path.ok()) {
      TLOG("[folders] no local folder for {}: {}", base::Quote(*label), path.error().message());
      provider_->SyncSoon();
      WriteJson(w, *answer ? **answer : Json(nullptr));
      return;
    }
    const std::string& local_path = *path;
    (void)base::MkdirAll(local_path, 0750);
    // Recorded before the engine gets it: a folder pass that finds the folder in the engine then
    // also finds this computer's path at the server, and does not take the new folder away.
    if (std::string server_id = AnswerString(*answer, "id"); !server_id.empty()) {
      SaveDevicePathToServer(r.ctx, server_id, local_path);
    }
    if (base::Status st = client->AddFolder(*r.ctx, syncthing_id, *label, local_path); !st.ok()) {
      TLOG("[folders] syncthing AddFolder: {}", st.error().message());
    }
  }
  provider_->SyncSoon();
  WriteJson(w, *answer ? **answer : Json(nullptr));
}

void Server::HandleFolder(Request& r, ResponseWriter& w) {
  ProxyToServer(w, r, "GET", "/folders/" + Seg(r.Param("id")), nullptr);
}

void Server::HandleFolderUpdate(Request& r, ResponseWriter& w) {
  Json body = BodyObject(r.body);
  ProxyToServer(w, r, "PATCH", "/folders/" + Seg(r.Param("id")), &body);
}

void Server::HandleFolderDelete(Request& r, ResponseWriter& w) {
  const std::string id = r.Param("id");
  if (syncthing::Client* client = provider_->SyncthingClient()) {
    auto folder = ServerRequest(r.ctx, "GET", "/folders/" + Seg(id), nullptr);
    std::string syncthing_id = folder.ok() ? AnswerString(*folder, "syncthing_id") : std::string();
    // Removed from the engine first; it stays removed even if the server then refuses.
    if (!syncthing_id.empty()) (void)client->DeleteFolder(*r.ctx, syncthing_id);
  }
  // A folder pass under way may have read the server's list before the delete and add the
  // folder back; the next one takes it away again.
  if (ProxyToServer(w, r, "DELETE", "/folders/" + Seg(id), nullptr)) provider_->SyncSoon();
}

void Server::HandleFolderPathSet(Request& r, ResponseWriter& w) {
  const std::string id = r.Param("id");
  const std::string device = r.Param("device");
  auto fields = DecodeTextFields(r.body, {"local_path"});
  std::string local_path = fields.ok() ? (*fields)[0] : std::string();
  syncthing::Client* client = provider_->SyncthingClient();
  if (client != nullptr && !local_path.empty()) {
    auto folder = ServerRequest(r.ctx, "GET", "/folders/" + Seg(id), nullptr);
    std::string syncthing_id = folder.ok() ? AnswerString(*folder, "syncthing_id") : std::string();
    // The page also sets paths for the account's other computers: only this computer's
    // (the first of the account's devices) changes the local engine.
    if (!syncthing_id.empty()) {
      auto self = FirstDeviceId(r.ctx);
      if (self.ok() && *self == device) {
        (void)base::MkdirAll(local_path, 0750);
        if (base::Status st = client->SetFolderPath(*r.ctx, syncthing_id, local_path); !st.ok()) {
          TLOG("[folders] syncthing SetFolderPath: {}", st.error().message());
        }
      }
    }
  }
  Json body{{"local_path", local_path}};
  if (ProxyToServer(w, r, "PUT", "/folder-paths/" + Seg(id) + "/" + Seg(device), &body)) provider_->SyncSoon();
}

void Server::HandleFolderPathDelete(Request& r, ResponseWriter& w) {
  ProxyToServer(w, r, "DELETE", "/folder-paths/" + Seg(r.Param("id")) + "/" + Seg(r.Param("device")), nullptr);
}

void Server::HandleFolderShares(Request& r, ResponseWriter& w) {
  ProxyToServer(w, r, "GET", "/folder-shares/" + Seg(r.Param("id")), nullptr);
}

void Server::HandleFolderShareAdd(Request& r, ResponseWriter& w) {
  Json body = BodyObject(r.body);
  auto answer = ServerRequest(r.ctx, "POST", "/folder-shares/" + Seg(r.Param("id")), &body);
  if (!answer.ok()) {
    WriteError(w, 502, answer.error().message());
    return;
  }
  WriteJson(w, *answer ? **answer : Json(nullptr));
}

void Server::HandleFolderShareDelete(Request& r, ResponseWriter& w) {
  ProxyToServer(w, r, "DELETE", "/folder-shares/" + Seg(r.Param("id")) + "/" + Seg(r.Param("share")), nullptr);
}

void Server::HandleFolderInvites(Request& r, ResponseWriter& w) {
  ProxyToServer(w, r, "GET", "/folder-invites", nullptr);
}

void Server::HandleFolderInviteAccept(Request& r, ResponseWriter& w) { AnswerFolderInvite(r, w, "accept"); }

void Server::HandleFolderInviteReject(Request& r, ResponseWriter& w) { AnswerFolderInvite(r, w, "reject"); }

void Server::AnswerFolderInvite(Request& r, ResponseWriter& w, const std::string& action) {
  auto answer = ServerRequest(r.ctx, "POST", "/folder-invites/" + Seg(r.Param("share")) + "/" + action, nullptr);
  if (!answer.ok()) {
    WriteError(w, 502, answer.error().message());
    return;
  }
  if (action == "accept" && provider_->SyncthingClient() != nullptr) {
    GoBackground([this, accepted = *answer](const base::ContextPtr& ctx) {
      std::string folder_id;
      if (accepted && accepted->is_object()) {
        auto it = accepted->find("folder_id");
        if (it == accepted->end() || !it->is_string()) return;
        folder_id = it->get<std::string>();
      } else {
        return;
      }
      auto folder = ServerRequest(ctx, "GET", "/folders/" + Seg(folder_id), nullptr);
      if (!folder.ok()) return;
      std::string syncthing_id = AnswerString(*folder, "syncthing_id");
      std::string label = AnswerString(*folder, "label");
      syncthing::Client* client = provider_->SyncthingClient();
      if (syncthing_id.empty() || client == nullptr) return;
      auto path = NewFolderPath(ctx, *client, label);
      if (!path.ok()) {
        TLOG("[folders] no local folder for {}: {}", base::Quote(label), path.error().message());
        return;
      }
      const std::string& local_path = *path;
      (void)base::MkdirAll(local_path, 0750);
      SaveDevicePathToServer(ctx, folder_id, local_path);  // before the engine: see HandleFolders
      bool readonly = AnswerString(*folder, "permission") == "readonly";
      (void)client->AddFolder(*ctx, syncthing_id, label, local_path,
                              readonly ? syncthing::kReceiveOnly : syncthing::kSendReceive);
      // The folder's other members come with the next folder pass: now, not in 90 s.
      provider_->SyncSoon();
    });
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
  ProxyToServer(w, r, "POST", "/devices/" + Seg(device) + "/command", &*body);
}

}  // namespace tavrin::ui
