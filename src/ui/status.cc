// Status, devices, contacts, settings, update state and trigger, menu-bar status, latest release.
#include <chrono>

#include "base/build_info.h"
#include "base/http_client.h"
#include "base/json.h"
#include "logging/log.h"
#include "syncthing/client.h"
#include "ui/http.h"
#include "ui/server.h"

namespace tavrin::ui {
namespace {

using base::Json;
using base::OrderedJson;

constexpr auto kOnlineWindow = std::chrono::seconds(600);
constexpr auto kLatestVersionTimeout = std::chrono::seconds(10);

OrderedJson DeviceJSON(const DeviceInfo& d) {
  OrderedJson j;
  j["id"] = d.ID;
  j["name"] = d.Name;
  j["username"] = d.Username;
  j["platform"] = d.Platform;
  j["syncthing_device_id"] = d.SyncthingDeviceID;
  j["agent_version"] = d.AgentVersion;
  j["last_seen_at"] = d.LastSeenAt ? OrderedJson(base::FormatRFC3339(*d.LastSeenAt)) : OrderedJson(nullptr);
  j["is_online"] = d.IsOnline;
  return j;
}

OrderedJson ContactJSON(const ContactInfo& c) {
  OrderedJson j;
  j["id"] = c.ID;
  j["email"] = c.Email;
  j["display_name"] = c.DisplayName;
  j["mutual"] = c.Mutual;
  j["is_online"] = c.IsOnline;
  return j;
}

template <typename List, typename Fn>
OrderedJson ListJSON(const List& list, Fn fn) {
  if (!list) return OrderedJson(nullptr);
  OrderedJson arr = OrderedJson::array();
  for (const auto& item : *list) arr.push_back(fn(item));
  return arr;
}

OrderedJson UpdateStateJSON(const UpdateState& s) {
  OrderedJson j;
  j["status"] = s.Status;
  j["current_version"] = s.CurrentVersion;
  base::SetIfNotEmpty(j, "latest_version", s.LatestVersion);
  j["download_pct"] = s.DownloadPct;
  base::SetIfNotEmpty(j, "message", s.Message);
  base::SetIfNotEmpty(j, "error", s.Error);
  return j;
}

}  // namespace

void Server::handleStatus(Request& r, ResponseWriter& w) {
  double syncPct = 100;
  if (syncthing::Client* client = provider->SyncthingClient()) {
    auto completion = client->FolderStatus(*r.ctx, syncthing::kSharedFolderID);
    if (completion.err.ok()) syncPct = completion.percent;
  }

  auto now = std::chrono::system_clock::now();
  int online = 0;
  if (auto devices = provider->Devices()) {
    for (const auto& d : *devices) {
      if (d.LastSeenAt && now - *d.LastSeenAt < kOnlineWindow) online++;
    }
  }
  int contacts = 0;
  if (auto list = provider->Contacts()) contacts = static_cast<int>(list->size());

  OrderedJson j;
  j["device_id"] = provider->DeviceID();
  j["syncthing_running"] = provider->IsRunning();
  j["sync_pct"] = syncPct;
  j["online_devices"] = online;
  j["total_files"] = 0;
  j["paired_contacts"] = contacts;
  j["server_url"] = provider->ServerURL();
  j["logged_in"] = provider->IsLoggedIn();
  j["version"] = base::kVersion;
  writeJSON(w, j);
}

void Server::handleDevices(Request& r, ResponseWriter& w) {
  OrderedJson j;
  j["devices"] = ListJSON(provider->Devices(), DeviceJSON);
  writeJSON(w, j);
}

void Server::handleContacts(Request& r, ResponseWriter& w) {
  if (r.method != "POST") {
    OrderedJson j;
    j["contacts"] = ListJSON(provider->Contacts(), ContactJSON);
    writeJSON(w, j);
    return;
  }
  auto body = DecodeTextFields(r.body, {"email"});
  if (!body.ok()) {
    writeError(w, 400, "bad request");
    return;
  }
  if (base::Status st = provider->AddContact(r.ctx, (*body)[0]); !st.ok()) {
    writeError(w, 400, st.error().message());
    return;
  }
  w.WriteHeader(201);
}

void Server::handleSettings(Request& r, ResponseWriter& w) {
  if (r.method != "POST") {
    writeError(w, 405, "method not allowed");
    return;
  }
  auto body = DecodeTextFields(r.body, {"server_url"});
  if (!body.ok()) {
    writeError(w, 400, "bad request");
    return;
  }
  if ((*body)[0].empty()) {
    w.WriteHeader(204);
    return;
  }
  // A new address is saved only once it is a usable one and the server there has answered;
  // otherwise the page hears why and nothing changes.
  auto url = CheckServerURL((*body)[0]);
  if (!url.ok()) {
    writeError(w, 400, url.error().message());
    return;
  }
  if (*url != relayBase()) {
    if (base::Status st = probeServer(r.ctx, *url); !st.ok()) {
      writeError(w, 502, st.error().message());
      return;
    }
  }
  {
    std::lock_guard lock(mu_);
    serverURL = *url;
  }
  provider->SetServerURL(*url);
  w.WriteHeader(204);
}

void Server::handleUpdateCheck(Request& r, ResponseWriter& w) {
  if (upd == nullptr) {
    writeJSON(w, Json{{"current_version", base::kVersion}, {"message", "Updater not initialised"}, {"status", "idle"}});
    return;
  }
  if (r.method == "POST") {
    TLOG("[ui] manual update check triggered by user");
    // The check belongs to the application, not to this request: it goes on after the answer.
    upd->TriggerNow(appCtx);
    writeJSON(w, Json{{"triggered", true}});
    return;
  }
  writeJSON(w, UpdateStateJSON(upd->State()));
}

void Server::handleTrayStatus(Request& r, ResponseWriter& w) {
  TrayStatusResult tr{"Running", ""};
  if (tray != nullptr) tr = tray->TrayStatus();

  bool running = provider->IsRunning();
  bool loggedIn = provider->IsLoggedIn();
  int online = 0;
  if (auto devices = provider->Devices()) {
    for (const auto& d : *devices) online += d.IsOnline ? 1 : 0;
  }

  std::string status = tr.status;
  if (status == "Starting..." || status.empty()) {
    if (!loggedIn) {
      status = "Not logged in";
    } else if (running) {
      status = "Up to date ✓";
    } else {
      status = "Syncthing starting...";
    }
  }

  OrderedJson j;
  j["status"] = status;
  j["notify"] = tr.notify;
  j["online"] = running && loggedIn;
  j["syncing"] = running;
  j["logged_in"] = loggedIn;
  j["online_devices"] = online;
  j["version"] = upd != nullptr ? upd->State().CurrentVersion : std::string();
  writeJSON(w, j);
}

void Server::handleLatestVersion(Request& r, ResponseWriter& w) {
  std::string url;
  {
    std::lock_guard lock(mu_);
    url = downloadsURL + "/releases/version.json";
  }
  // Not bound to the request, but bounded: the page's Workstations view waits for this answer.
  auto ctx = base::WithTimeout(base::Context::Background(), kLatestVersionTimeout);
  base::HttpRequest req;
  req.url = url;
  auto resp = clientFor(url).Do(*ctx, req);
  if (!resp.ok()) {
    writeJSON(w, Json{{"version", ""}});
    return;
  }
  auto manifest = DecodeFirstJSON(resp->body);
  if (!manifest.ok() || !manifest->is_object()) {
    writeJSON(w, Json{{"version", ""}});
    return;
  }
  writeJSON(w, *manifest);
}

}  // namespace tavrin::ui
