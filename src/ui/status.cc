// Status, hints, settings and the server check, update state and trigger, menu-bar status, latest
// release.
#include "ui/status.h"

#include <chrono>

#include "base/build_info.h"
#include "base/http_client.h"
#include "base/json.h"
#include "logging/log.h"
#include "syncthing/client.h"
#include "ui/desktop.h"

namespace tavrin::ui {
namespace {

using base::Json;
using base::OrderedJson;

// Answers the dashboard's small JSON endpoints, mostly by asking the provider for its current
// state and writing it out with the helpers below. Handlers that change something first check the
// body and then pass the change to the provider or the updater. A new server address takes the
// longest way: it is checked, tried, stored under mu_ and only then given to the provider. The
// updater and the tray may be absent, and their handlers then answer with fixed values. This
// constant is how recently a device must have been seen to count as online in the status.
constexpr auto kOnlineWindow = std::chrono::seconds(600);
constexpr auto kLatestVersionTimeout = std::chrono::seconds(10);

// The latest version, message and error appear only when they have text, so a reader must expect
// those keys to be absent; the percentage is written even when it is 0.
OrderedJson UpdateStateJSON(const UpdateState& s) {
  OrderedJson j;
  j["status"] = s.status;
  j["current_version"] = s.current_version;
  base::SetIfNotEmpty(j, "latest_version", s.latest_version);
  j["download_pct"] = s.download_pct;
  base::SetIfNotEmpty(j, "message", s.message);
  base::SetIfNotEmpty(j, "error", s.error);
  return j;
}

// Every method's answer when no updater is attached.
void WriteNoUpdater(ResponseWriter& w) {
  WriteJson(w, Json{{"current_version", base::kVersion}, {"message", "Updater not initialised"}, {"status", "idle"}});
}

}  // namespace

StatusArea::StatusArea(StateProvider& provider, AccountAddress& address, const HttpClients& clients, Updater* updater,
                       TrayStatusSource* tray, std::string downloads_url, base::ContextPtr app_ctx)
    : provider_(provider),
      address_(address),
      clients_(clients),
      upd_(updater),
      tray_(tray),
      downloads_url_(std::move(downloads_url)),
      app_ctx_(std::move(app_ctx)) {}

void StatusArea::HandleHints(Request&, ResponseWriter& w) {
  HintState h = provider_.Hints();
  OrderedJson topics = OrderedJson::object();
  for (const auto& [name, n] : h.topics) topics[name] = n;
  OrderedJson j;
  j["seq"] = h.seq;
  j["topics"] = std::move(topics);
  WriteJson(w, j);
}

void StatusArea::HandleStatus(Request& r, ResponseWriter& w) {
  double sync_pct = 100;
  if (auto completion = provider_.FolderCompletion(*r.ctx, syncthing::kSharedFolderID); completion.err.ok()) {
    sync_pct = completion.percent;
  }

  // From what the agent knows: the page polls this, and a hanging account server must not stall it.
  KnownAccount known = provider_.LastKnownAccount();
  auto now = std::chrono::system_clock::now();
  int online = 0;
  if (known.devices) {
    for (const auto& d : *known.devices) {
      if (d.last_seen_at && now - *d.last_seen_at < kOnlineWindow) online++;
    }
  }
  int contacts = known.contacts ? static_cast<int>(known.contacts->size()) : 0;

  OrderedJson j;
  j["device_id"] = provider_.DeviceID();
  j["syncthing_running"] = provider_.IsRunning();
  j["sync_pct"] = sync_pct;
  j["online_devices"] = online;
  j["total_files"] = 0;
  j["paired_contacts"] = contacts;
  j["server_url"] = provider_.ServerURL();
  j["logged_in"] = provider_.IsLoggedIn();
  j["version"] = base::kVersion;
  j["sync_paused"] = provider_.SyncPaused();
  WriteJson(w, j);
}

void StatusArea::HandleSettings(Request& r, ResponseWriter& w) {
  auto body = DecodeTextFields(r.body, {"server_url"});
  if (!body.ok()) {
    WriteError(w, 400, "bad request");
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
    WriteError(w, 400, url.error().message());
    return;
  }
  if (*url != address_.Get()) {
    if (base::Status st = ProbeServer(r.ctx, clients_, *url); !st.ok()) {
      WriteError(w, 502, st.error().message());
      return;
    }
  }
  address_.Save(*url);
  provider_.SetServerURL(*url);
  w.WriteHeader(204);
}

void StatusArea::HandleUpdateState(Request&, ResponseWriter& w) {
  if (upd_ == nullptr) {
    WriteNoUpdater(w);
    return;
  }
  WriteJson(w, UpdateStateJSON(upd_->State()));
}

void StatusArea::HandleUpdateCheck(Request&, ResponseWriter& w) {
  if (upd_ == nullptr) {
    WriteNoUpdater(w);
    return;
  }
  TLOG("[ui] manual update check triggered by user");
  // The check belongs to the application, not to this request: it goes on after the answer.
  upd_->TriggerNow(app_ctx_);
  WriteJson(w, Json{{"triggered", true}});
}

void StatusArea::HandleTrayStatus(Request& r, ResponseWriter& w) {
  TrayStatusResult tr{"Running", ""};
  if (tray_ != nullptr) tr = tray_->TrayStatus();

  bool running = provider_.IsRunning();
  bool logged_in = provider_.IsLoggedIn();
  KnownAccount known = provider_.LastKnownAccount();
  int online = 0;
  if (known.devices) {
    for (const auto& d : *known.devices) online += d.is_online ? 1 : 0;
  }

  bool paused = provider_.SyncPaused();
  std::string status = tr.status;
  if (paused) {
    status = "Syncing paused";
  } else if (status == "Starting..." || status.empty()) {
    if (!logged_in) {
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
  j["online"] = running && logged_in;
  j["syncing"] = running;
  j["logged_in"] = logged_in;
  j["online_devices"] = online;
  j["version"] = upd_ != nullptr ? upd_->State().current_version : std::string();
  j["sync_paused"] = paused;
  j["folders"] = FolderLines(provider_, *r.ctx, paused);
  // Open conflicts, for the menu bar's count; none when the engine cannot say.
  auto conflicts = provider_.Conflicts(r.ctx);
  j["conflicts"] = conflicts.ok() ? conflicts->size() : 0;
  WriteJson(w, j);
}

void StatusArea::HandleLatestVersion(Request& r, ResponseWriter& w) {
  const std::string url = downloads_url_ + "/releases/version.json";
  // Not bound to the request, but bounded: the page's Workstations view waits for this answer.
  auto ctx = base::WithTimeout(base::Context::Background(), kLatestVersionTimeout);
  base::HttpRequest req;
  req.url = url;
  auto resp = clients_.For(url).Do(*ctx, req);
  if (!resp.ok()) {
    WriteJson(w, Json{{"version", ""}});
    return;
  }
  auto manifest = DecodeFirstJSON(resp->body);
  if (!manifest.ok() || !manifest->is_object()) {
    WriteJson(w, Json{{"version", ""}});
    return;
  }
  WriteJson(w, *manifest);
}

void StatusArea::HandleServerCheck(Request& r, ResponseWriter& w) {
  // So that the page can tell an account server that is away from an account with nothing in it.
  std::string base = address_.Get();
  base::Status st = base.empty() ? base::Error("server URL not configured") : ProbeServer(r.ctx, clients_, base);
  base::OrderedJson j;
  j["server_url"] = base;
  j["reachable"] = st.ok();
  if (!st.ok()) j["error"] = st.error().message();
  WriteJson(w, j);
}

}  // namespace tavrin::ui
