// The dashboard's routing table, start and shutdown, request checks, background tasks, log buffer.
#include "ui/server.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <vector>

#include "base/build_info.h"
#include "base/http_client.h"
#include "base/json.h"
#include "base/strings.h"
#include "ui/http.h"
#include "ui/net.h"
#include "ui/peer_owner.h"
#include "ui/router.h"

namespace tavrin::ui {
namespace {

constexpr std::size_t kLogLines = 500;
// A restarted agent starts while the process it replaces still holds the port for a moment.
constexpr auto kBindRetry = std::chrono::seconds(5);
constexpr auto kBindRetryInterval = std::chrono::milliseconds(100);
// At most one log line this often for refused connections, so a flood cannot fill the log.
constexpr auto kRefusalLogInterval = std::chrono::minutes(1);

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

int CountHeader(const Request& r, std::string_view name) {
  return static_cast<int>(
      std::count_if(r.headers.fields().begin(), r.headers.fields().end(),
                    [&](const base::HttpHeaders::Field& f) { return base::EqualFold(f.first, name); }));
}

}  // namespace

// The routing table: method ("*" for any), pattern, handler (router.h says how they match).
// Adding an endpoint is one line here plus its handler.
const Server::Route Server::kRoutes[] = {
    {"*", "/{path...}", &Server::HandlePage},
    {"POST", "/ui/register", &Server::HandleRegister},
    {"POST", "/ui/login", &Server::HandleLogin},
    {"*", "/ui/auth", &Server::HandleAuth},
    {"GET", "/ui/me", &Server::HandleMe},
    {"*", "/ui/logout", &Server::HandleLogout},
    {"*", "/ui/status", &Server::HandleStatus},
    {"*", "/ui/hints", &Server::HandleHints},
    {"*", "/ui/devices", &Server::HandleDevices},
    {"POST", "/ui/contacts", &Server::HandleContactAdd},
    {"*", "/ui/contacts", &Server::HandleContacts},
    {"*", "/ui/files", &Server::HandleFiles},
    {"POST", "/ui/files/upload", &Server::HandleUpload},
    {"POST", "/ui/files/{id}/share", &Server::HandleShareLink},
    // The share link's older forms: more segments before the file's ID, or a trailing slash.
    {"POST", "/ui/files/{path...}", &Server::HandleOldShareLink},
    // Below /ui/files/, a method other than POST has always had 404 rather than 405.
    {"*", "/ui/files/{path...}", &Server::HandleNotFound},
    {"*", "/ui/folder-states", &Server::HandleFolderStates},
    {"*", "/ui/server-check", &Server::HandleServerCheck},
    {"POST", "/ui/pair", &Server::HandlePair},
    {"POST", "/ui/pair/manual", &Server::HandlePairManual},
    {"POST", "/ui/settings", &Server::HandleSettings},
    {"*", "/ui/logs", &Server::HandleLogs},
    {"GET", "/ui/folders", &Server::HandleFolders},
    {"POST", "/ui/folders", &Server::HandleFolderAdd},
    // The folder and invitation endpoints have always answered a method they do not list with an
    // empty 200.
    {"GET", "/ui/folders/{id}", &Server::HandleFolder},
    {"PATCH", "/ui/folders/{id}", &Server::HandleFolderUpdate},
    {"DELETE", "/ui/folders/{id}", &Server::HandleFolderDelete},
    {"*", "/ui/folders/{id}", &Server::HandleNothing},
    {"PUT", "/ui/folders/{id}/paths/{device}", &Server::HandleFolderPathSet},
    {"DELETE", "/ui/folders/{id}/paths/{device}", &Server::HandleFolderPathDelete},
    {"*", "/ui/folders/{id}/paths/{device}", &Server::HandleNothing},
    {"GET", "/ui/folders/{id}/shares", &Server::HandleFolderShares},
    {"POST", "/ui/folders/{id}/shares", &Server::HandleFolderShareAdd},
    {"*", "/ui/folders/{id}/shares", &Server::HandleNothing},
    {"DELETE", "/ui/folders/{id}/shares/{share}", &Server::HandleFolderShareDelete},
    {"*", "/ui/folders/{id}/shares/{share}", &Server::HandleNothing},
    {"GET", "/ui/folder-invites", &Server::HandleFolderInvites},
    {"*", "/ui/folder-invites", &Server::HandleNothing},
    {"*", "/ui/folder-invites/{share}/accept", &Server::HandleFolderInviteAccept},
    {"*", "/ui/folder-invites/{share}/reject", &Server::HandleFolderInviteReject},
    {"POST", "/ui/update", &Server::HandleUpdateCheck},
    {"*", "/ui/update", &Server::HandleUpdateState},
    {"*", "/ui/latest-version", &Server::HandleLatestVersion},
    {"*", "/ui/tray-status", &Server::HandleTrayStatus},
    {"POST", "/ui/pause", &Server::HandlePause},
    {"POST", "/ui/resume", &Server::HandleResume},
    {"*", "/ui/syncthing/{path...}", &Server::HandleSyncthingProxy},
    {"POST", "/ui/device-command/{device...}", &Server::HandleDeviceCommand},
    {"GET", "/ui/nas", &Server::HandleNas},
    {"POST", "/ui/nas", &Server::HandleNasAdd},
    // Whatever follows a share's ID is ignored.
    {"PATCH", "/ui/nas/{id}/{rest...}", &Server::HandleNasChange},
    {"DELETE", "/ui/nas/{id}/{rest...}", &Server::HandleNasRemove},
    {"POST", "/ui/nas/test", &Server::HandleNasTest},
};

void Server::AddRoutes() {
  router_ = std::make_unique<Router>();
  auto add = [this](const Route& route) {
    router_->Add(route.method, route.pattern,
                 [this, h = route.handler](Request& r, ResponseWriter& w) { (this->*h)(r, w); });
  };
  for (const Route& route : kRoutes) add(route);
  // The Settings switches exist only with a desktop; without one, every method hears so.
  if (desktop_ != nullptr) {
    add({"GET", "/ui/desktop-settings", &Server::HandleDesktopSettings});
    add({"POST", "/ui/desktop-settings", &Server::HandleDesktopSettingsSet});
  } else {
    add({"*", "/ui/desktop-settings", &Server::HandleNoDesktop});
  }
}

void Server::HandleNothing(Request&, ResponseWriter&) {}

void Server::HandleNotFound(Request&, ResponseWriter& w) { WriteNotFound(w); }

Server::Server(int port, StateProvider* provider, ServerOptions options)
    : port_(port), provider_(provider), options_(options) {
  if (provider_ == nullptr) {
    stub_ = std::make_unique<StubProvider>();
    provider_ = stub_.get();
  }
  server_url_ = provider_->ServerURL();
  downloads_url_ = base::kDefaultDownloadsURL;
  http_ = std::make_unique<base::HttpClient>();
  base::HttpClient::Options direct;
  direct.proxy_from_environment = false;
  direct_http_ = std::make_unique<base::HttpClient>(direct);
}

std::unique_ptr<Server> NewServer(int port, StateProvider* provider) {
  return std::make_unique<Server>(port, provider);
}

Server::~Server() {
  if (stop_) stop_->Cancel();
  if (shutdown_task_.joinable()) shutdown_task_.join();
  background_->Cancel();
  WaitBackground();
}

void Server::SetDownloadsURL(std::string url) {
  std::lock_guard lock(mu_);
  downloads_url_ = std::move(url);
}

bool Server::AcceptsPeer(int fd) {
  // Another user's process sends no Origin and passes every later check: it is stopped here.
  auto owner = PeerOwner(fd);
  if (owner.ok() && *owner == ::geteuid()) return true;
  std::lock_guard lock(refusal_mu_);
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

base::Status Server::Start(const base::ContextPtr& ctx) {
  if (srv_) return base::Error("ui server: already started");
  app_ctx_ = ctx;
  AddRoutes();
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
    std::lock_guard lock(done_mu_);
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
  background_->Cancel();
  WaitBackground();
  std::lock_guard lock(done_mu_);
  done_ = true;
  done_cv_.notify_all();
}

void Server::Wait() {
  std::unique_lock lock(done_mu_);
  done_cv_.wait(lock, [&] { return done_; });
}

void Server::GoBackground(std::function<void(const base::ContextPtr&)> work) {
  // Bounded so that a peer that never answers cannot keep the task forever.
  auto ctx = base::WithTimeout(background_, std::chrono::seconds(60));
  {
    std::lock_guard lock(background_mu_);
    background_running_++;
  }
  std::thread([this, ctx, work = std::move(work)]() mutable {
    work(ctx);
    work = nullptr;  // nothing of the task may outlive the count
    ctx.reset();
    std::lock_guard lock(background_mu_);
    if (--background_running_ == 0) background_cv_.notify_all();
  }).detach();
}

void Server::WaitBackground() {
  std::unique_lock lock(background_mu_);
  background_cv_.wait(lock, [&] { return background_running_ == 0; });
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
  }
  return true;
}

bool Server::StreamsBody(const Request& r) const {
  // An upload goes straight to disk, never whole into memory, whatever its size.
  return r.path == "/ui/files/upload";
}

std::string Server::RelayBase() {
  {
    std::lock_guard lock(mu_);
    if (!server_url_.empty()) return server_url_;
  }
  return provider_->ServerURL();
}

const base::HttpClient& Server::ClientFor(const std::string& url) const {
  return base::IsLoopbackURL(url) ? *direct_http_ : *http_;
}

void Server::AppendLog(std::string line) {
  std::lock_guard lock(log_mu_);
  log_lines_.push_back(std::move(line));
  while (log_lines_.size() > kLogLines) log_lines_.pop_front();
  log_gen_++;
}

void Server::HandleLogs(Request& r, ResponseWriter& w) {
  std::shared_ptr<const std::string> body;
  std::vector<std::string> lines;
  std::uint64_t gen;
  {
    std::lock_guard lock(log_mu_);
    gen = log_gen_;
    if (log_cache_ && log_cache_gen_ == gen) {
      body = log_cache_;
    } else {
      lines.assign(log_lines_.begin(), log_lines_.end());
    }
  }
  if (!body) {
    // Encoded outside the lock, so logging never waits for an answer being built.
    auto encoded = std::make_shared<const std::string>(base::EncodeJSON(base::Json{{"lines", lines}}) + "\n");
    std::lock_guard lock(log_mu_);
    if (log_gen_ == gen) {
      log_cache_ = encoded;
      log_cache_gen_ = gen;
    }
    body = std::move(encoded);
  }
  w.Header().Set("Content-Type", "application/json");
  (void)w.Write(*body);
}

}  // namespace tavrin::ui
