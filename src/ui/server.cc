// The dashboard's routing table, start and shutdown, and request checks.
#include "ui/server.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <vector>

#include "base/build_info.h"
#include "base/http_client.h"
#include "base/json.h"
#include "base/strings.h"
#include "ui/account.h"
#include "ui/computers.h"
#include "ui/desktop.h"
#include "ui/files.h"
#include "ui/folders.h"
#include "ui/http.h"
#include "ui/nas.h"
#include "ui/net.h"
#include "ui/page.h"
#include "ui/peer_owner.h"
#include "ui/router.h"
#include "ui/status.h"

namespace tavrin::ui {
namespace {

// A restarted agent starts while the process it replaces still holds the port for a moment.
constexpr auto kBindRetry = std::chrono::seconds(5);
// At this pace about 50 attempts fit into kBindRetry.
constexpr auto kBindRetryInterval = std::chrono::milliseconds(100);
// At most one log line this often for refused connections, so a flood cannot fill the log.
constexpr auto kRefusalLogInterval = std::chrono::minutes(1);

std::string Lower(std::string s) {
  // tolower is undefined for negative values, which a plain char may hold for non-ASCII bytes.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

int CountHeader(const Request& r, std::string_view name) {
  return static_cast<int>(
      std::count_if(r.headers.fields().begin(), r.headers.fields().end(),
                    [&](const base::HttpHeaders::Field& f) { return base::EqualFold(f.first, name); }));
}

}  // namespace

namespace {

// A route's handler: a method of the area that owns the endpoint.
template <typename Area>
Handler On(Area& area, void (Area::*handler)(Request&, ResponseWriter&)) {
  return [&area, handler](Request& r, ResponseWriter& w) { (area.*handler)(r, w); };
}

}  // namespace

void Server::AddRoutes(const base::ContextPtr& app_ctx) {
  StateProvider& p = *provider_;
  status_ = std::make_unique<StatusArea>(p, *address_, clients_, upd_, tray_, downloads_url_, app_ctx);
  account_ = std::make_unique<AccountArea>(p, *address_, clients_, desktop_);
  folders_ = std::make_unique<FoldersArea>(p, options_.folder_state_refresh);
  computers_ = std::make_unique<ComputersArea>(p);
  nas_ = std::make_unique<NasArea>(p, background_);
  files_ = std::make_unique<FilesArea>(p);
  desktop_area_ = std::make_unique<DesktopArea>(p, desktop_);
  StatusArea& status = *status_;
  AccountArea& account = *account_;
  FoldersArea& folders = *folders_;
  ComputersArea& computers = *computers_;
  NasArea& nas = *nas_;
  FilesArea& files = *files_;
  DesktopArea& desktop = *desktop_area_;

  struct Route {
    const char* method;  // "*": any method
    const char* pattern;
    Handler handler;
  };
  // The routing table (router.h says how patterns match). Adding an endpoint is one line here
  // plus its handler in its area.
  // Only GET and HEAD are safe from a page elsewhere (an image, a link, a form of any site), so
  // whatever changes anything is routed by a method that changes, never by "*", and a read
  // there answers 405. A "*" route answers reads alike for every method.
  const Route routes[] = {
      // The pages hand out the change token; their script reads it from the cookie.
      {"*", "/{path...}", [this](Request& r, ResponseWriter& w) { ServePage(r, w, token_.SetCookie(port())); }},
      {"POST", "/ui/register", On(account, &AccountArea::HandleRegister)},
      {"POST", "/ui/login", On(account, &AccountArea::HandleLogin)},
      {"*", "/ui/auth", On(account, &AccountArea::HandleAuth)},
      {"GET", "/ui/me", On(account, &AccountArea::HandleMe)},
      {"POST", "/ui/logout", On(account, &AccountArea::HandleLogout)},
      {"*", "/ui/status", On(status, &StatusArea::HandleStatus)},
      {"*", "/ui/hints", On(status, &StatusArea::HandleHints)},
      {"*", "/ui/devices", On(computers, &ComputersArea::HandleDevices)},
      {"POST", "/ui/contacts", On(computers, &ComputersArea::HandleContactAdd)},
      {"*", "/ui/contacts", On(computers, &ComputersArea::HandleContacts)},
      {"*", "/ui/files", On(files, &FilesArea::HandleFiles)},
      {"POST", "/ui/files/upload", On(files, &FilesArea::HandleUpload)},
      {"POST", "/ui/files/{id}/share", On(files, &FilesArea::HandleShareLink)},
      // The share link's older forms: more segments before the file's ID, or a trailing slash.
      {"POST", "/ui/files/{path...}", On(files, &FilesArea::HandleOldShareLink)},
      {"*", "/ui/folder-states", On(folders, &FoldersArea::HandleFolderStates)},
      {"*", "/ui/server-check", On(status, &StatusArea::HandleServerCheck)},
      {"POST", "/ui/pair", On(computers, &ComputersArea::HandlePair)},
      {"POST", "/ui/pair/manual", On(computers, &ComputersArea::HandlePairManual)},
      {"POST", "/ui/settings", On(status, &StatusArea::HandleSettings)},
      {"*", "/ui/logs", On(logs_, &LogBuffer::HandleLogs)},
      {"GET", "/ui/folders", On(folders, &FoldersArea::HandleFolders)},
      {"POST", "/ui/folders", On(folders, &FoldersArea::HandleFolderAdd)},
      {"GET", "/ui/folders/{id}", On(folders, &FoldersArea::HandleFolder)},
      {"PATCH", "/ui/folders/{id}", On(folders, &FoldersArea::HandleFolderUpdate)},
      {"DELETE", "/ui/folders/{id}", On(folders, &FoldersArea::HandleFolderDelete)},
      {"PUT", "/ui/folders/{id}/paths/{device}", On(folders, &FoldersArea::HandleFolderPathSet)},
      {"DELETE", "/ui/folders/{id}/paths/{device}", On(folders, &FoldersArea::HandleFolderPathDelete)},
      {"GET", "/ui/conflicts", On(folders, &FoldersArea::HandleConflicts)},
      {"POST", "/ui/conflicts/resolve", On(folders, &FoldersArea::HandleConflictResolve)},
      {"GET", "/ui/folders/{id}/versioning", On(folders, &FoldersArea::HandleVersioning)},
      {"PUT", "/ui/folders/{id}/versioning", On(folders, &FoldersArea::HandleVersioningSet)},
      {"GET", "/ui/folders/{id}/versions", On(folders, &FoldersArea::HandleVersions)},
      {"POST", "/ui/folders/{id}/versions/restore", On(folders, &FoldersArea::HandleVersionRestore)},
      {"GET", "/ui/folders/{id}/shares", On(folders, &FoldersArea::HandleFolderShares)},
      {"POST", "/ui/folders/{id}/shares", On(folders, &FoldersArea::HandleFolderShareAdd)},
      {"DELETE", "/ui/folders/{id}/shares/{share}", On(folders, &FoldersArea::HandleFolderShareDelete)},
      {"GET", "/ui/folder-invites", On(folders, &FoldersArea::HandleFolderInvites)},
      {"POST", "/ui/folder-invites/{share}/accept", On(folders, &FoldersArea::HandleFolderInviteAccept)},
      {"POST", "/ui/folder-invites/{share}/reject", On(folders, &FoldersArea::HandleFolderInviteReject)},
      {"POST", "/ui/update", On(status, &StatusArea::HandleUpdateCheck)},
      {"*", "/ui/update", On(status, &StatusArea::HandleUpdateState)},
      {"*", "/ui/latest-version", On(status, &StatusArea::HandleLatestVersion)},
      {"*", "/ui/tray-status", On(status, &StatusArea::HandleTrayStatus)},
      {"POST", "/ui/pause", On(desktop, &DesktopArea::HandlePause)},
      {"POST", "/ui/resume", On(desktop, &DesktopArea::HandleResume)},
      // The engine's own API changes nothing on GET; its changes pass the token check like ours.
      {"*", "/ui/syncthing/{path...}", On(folders, &FoldersArea::HandleEngineRelay)},
      {"POST", "/ui/device-command/{device...}", On(computers, &ComputersArea::HandleDeviceCommand)},
      {"GET", "/ui/nas", On(nas, &NasArea::HandleNas)},
      {"POST", "/ui/nas", On(nas, &NasArea::HandleNasAdd)},
      // Whatever follows a share's ID is ignored.
      {"PATCH", "/ui/nas/{id}/{rest...}", On(nas, &NasArea::HandleNasChange)},
      {"DELETE", "/ui/nas/{id}/{rest...}", On(nas, &NasArea::HandleNasRemove)},
      {"POST", "/ui/nas/test", On(nas, &NasArea::HandleNasTest)},
  };
  router_ = std::make_unique<Router>();
  for (const Route& route : routes) router_->Add(route.method, route.pattern, route.handler);
  // The Settings switches exist only with a desktop; without one, every method hears so.
  if (desktop_ != nullptr) {
    router_->Add("GET", "/ui/desktop-settings", On(desktop, &DesktopArea::HandleDesktopSettings));
    router_->Add("POST", "/ui/desktop-settings", On(desktop, &DesktopArea::HandleDesktopSettingsSet));
  } else {
    router_->Add("*", "/ui/desktop-settings", On(desktop, &DesktopArea::HandleNoDesktop));
  }
}

Server::Server(int port, StateProvider* provider, ServerOptions options)
    : port_(port), provider_(provider), downloads_url_(base::kDefaultDownloadsURL), options_(options) {
  if (provider_ == nullptr) {
    stub_ = std::make_unique<StubProvider>();
    provider_ = stub_.get();
  }
  address_ = std::make_unique<AccountAddress>(*provider_);
}

std::unique_ptr<Server> NewServer(int port, StateProvider* provider) {
  return std::make_unique<Server>(port, provider);
}

Server::~Server() {
  if (stop_) stop_->Cancel();
  if (shutdown_task_.joinable()) shutdown_task_.join();
  background_.EndAndWait();
}

bool Server::AcceptsPeer(int fd) {
  // Another user's process sends no Origin and passes every later check: it is stopped here.
  auto owner = PeerOwner(fd);
  if (owner.ok() && *owner == ::geteuid()) return true;
  base::MutexLock lock(refusal_mu_);
  auto now = base::Clock::now();
  if (!last_refusal_log_ || now - *last_refusal_log_ >= kRefusalLogInterval) {
    last_refusal_log_ = now;
    if (owner.ok()) {
      TLOG("[ui] refused a connection from another user (uid {})", *owner);
    } else {
      TLOG("[ui] refused a connection whose user is unknown: {}", owner.error().message());
    }
  }
  return false;
}

int Server::port() const { return srv_ ? srv_->port() : port_; }

const std::vector<Router::Entry>& Server::Routes() const {
  static const std::vector<Router::Entry> kNone;
  return router_ ? router_->Entries() : kNone;
}

base::Status Server::Start(const base::ContextPtr& ctx) {
  if (srv_) return base::Error("ui server: already started");
  auto token = ChangeToken::New();
  if (!token.ok()) return base::Wrapf(token.error(), "ui server");
  token_ = std::move(*token);
  AddRoutes(ctx);
  HttpHandlers handlers;
  handlers.accept = [this](int fd) { return AcceptsPeer(fd); };
  handlers.check = [this](Request& r, ResponseWriter& w) { return CheckRequest(r, w); };
  handlers.stream_body = [this](const Request& r) { return StreamsBody(r); };
  handlers.serve = [this](Request& r, ResponseWriter& w) { router_->ServeHTTP(r, w); };
  auto server = std::make_unique<HttpServer>(options_.limits, std::move(handlers));
  base::Status listening = server->Listen(port_);
  for (auto until = base::Clock::now() + kBindRetry; !listening.ok() && base::Clock::now() < until;) {
    if (!ctx->Sleep(kBindRetryInterval)) break;
    listening = server->Listen(port_);
  }
  if (!listening.ok()) return base::Wrapf(listening.error(), "ui server");
  srv_ = std::move(server);
  {
    base::MutexLock lock(done_mu_);
    done_ = false;
  }
  TLOG("[ui] serving on http://127.0.0.1:{}", srv_->port());
  srv_->Serve([](const base::Error& err) { TLOG("[ui] server error: {}", err.message()); });
  stop_ = base::WithCancel(ctx);
  shutdown_task_ = std::thread([this, stop = stop_] { ShutdownWhenDone(stop); });
  return base::Ok();
}

void Server::ShutdownWhenDone(const base::ContextPtr& stop) {
  stop->Wait();
  srv_->Shutdown();
  // Work started on the user's behalf ends with the server.
  background_.EndAndWait();
  base::MutexLock lock(done_mu_);
  done_ = true;
  done_cv_.NotifyAll();
}

void Server::Wait() {
  base::MutexLock lock(done_mu_);
  while (!done_) done_cv_.Wait(done_mu_);
}

bool Server::CheckRequest(Request& r, ResponseWriter& w) {
  // Only names of this computer reach the dashboard: a page on another site that had its name
  // resolve to 127.0.0.1 still sends its own name here.
  std::string host = r.Header("Host");
  bool host_ok = false;
  if (CountHeader(r, "Host") == 1) {
    for (const char* name : {"localhost", "127.0.0.1", "[::1]"}) {
      if (base::EqualFold(host, fmt::format("{}:{}", name, port()))) host_ok = true;
    }
  }
  if (!host_ok) {
    WriteError(w, 403, "Host check error");
    return false;
  }
  // The JSON endpoints answer only the dashboard's own page (and clients that are no page at
  // all), whatever the method: a page elsewhere must not make the browser act for it.
  if (r.path.rfind("/ui/", 0) == 0 || CleanPath(r.path).rfind("/ui/", 0) == 0) {
    bool site_ok = true;
    if (r.headers.Has("Sec-Fetch-Site")) {
      std::string site = r.Header("Sec-Fetch-Site");
      site_ok = CountHeader(r, "Sec-Fetch-Site") == 1 && (site == "same-origin" || site == "none");
    }
    bool origin_ok = true;
    if (r.headers.Has("Origin")) {
      origin_ok = CountHeader(r, "Origin") == 1 && r.Header("Origin") == "http://" + Lower(host);
    }
    if (!site_ok || !origin_ok) {
      WriteError(w, 403, "Origin check error");
      return false;
    }
    // Origin and Fetch Metadata are what a browser chooses to send; older ones send neither.
    // A change must also prove that it comes from a page this dashboard served in this run.
    if (!IsReadMethod(r.method)) {
      if (CountHeader(r, kChangeTokenHeader) != 1) {
        WriteError(w, 403, "Token check error: a change needs the X-Tavrin-Token header the page sends");
        return false;
      }
      if (!token_.Matches(r.Header(kChangeTokenHeader))) {
        WriteError(w, 403, "Token check error: X-Tavrin-Token does not match; reload the page");
        return false;
      }
    }
  }
  return true;
}

bool Server::StreamsBody(const Request& r) const {
  // An upload goes straight to disk, never whole into memory, whatever its size.
  return r.path == "/ui/files/upload";
}

}  // namespace tavrin::ui
