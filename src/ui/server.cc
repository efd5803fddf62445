#include "ui/server.h"

#include <algorithm>
#include <cctype>
#include <vector>

#include "base/build_info.h"
#include "base/http_client.h"
#include "base/json.h"
#include "ui/http.h"
#include "ui/net.h"
#include "ui/router.h"

namespace tavrin::ui {
namespace {

constexpr std::size_t kLogLines = 500;
// A restarted agent starts while the process it replaces still holds the port for a moment.
constexpr auto kBindRetry = std::chrono::seconds(5);
constexpr auto kBindRetryInterval = std::chrono::milliseconds(100);

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

int CountHeader(const Request& r, std::string_view name) {
  return static_cast<int>(std::count_if(r.headers.fields().begin(), r.headers.fields().end(),
                                        [&](const HeaderMap::Field& f) { return EqualFold(f.first, name); }));
}

bool IsLoopbackURL(const std::string& url) {
  auto start = url.find("://");
  if (start == std::string::npos) return false;
  std::string_view rest = std::string_view(url).substr(start + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  std::string host = Lower(std::string(rest));
  return host == "localhost" || host.rfind("localhost:", 0) == 0 || host.rfind("127.", 0) == 0 ||
         host.rfind("[::1]", 0) == 0;
}

}  // namespace

// The routing table. Each handler checks its methods itself. Adding an endpoint is one line here
// plus its handler.
const Server::Route Server::kRoutes[] = {
    {"/", &Server::handlePage},
    {"/ui/register", &Server::handleRegister},
    {"/ui/login", &Server::handleLogin},
    {"/ui/auth", &Server::handleAuth},
    {"/ui/me", &Server::handleMe},
    {"/ui/logout", &Server::handleLogout},
    {"/ui/status", &Server::handleStatus},
    {"/ui/devices", &Server::handleDevices},
    {"/ui/contacts", &Server::handleContacts},
    {"/ui/files", &Server::handleFiles},
    {"/ui/files/upload", &Server::handleUpload},
    {"/ui/pair", &Server::handlePair},
    {"/ui/pair/manual", &Server::handlePairManual},
    {"/ui/settings", &Server::handleSettings},
    {"/ui/files/", &Server::handleFileAction},
    {"/ui/logs", &Server::handleLogs},
    {"/ui/folders", &Server::handleFolders},
    {"/ui/folders/", &Server::handleFolderAction},
    {"/ui/folder-invites", &Server::handleFolderInvites},
    {"/ui/folder-invites/", &Server::handleFolderInviteAction},
    {"/ui/update", &Server::handleUpdateCheck},
    {"/ui/latest-version", &Server::handleLatestVersion},
    {"/ui/tray-status", &Server::handleTrayStatus},
    {"/ui/syncthing/", &Server::handleSyncthingProxy},
    {"/ui/device-command/", &Server::handleDeviceCommand},
    {"/ui/nas", &Server::handleNAS},
    {"/ui/nas/", &Server::handleNASAction},
    {"/ui/nas/test", &Server::handleNASTest},
};

Server::Server(int port, StateProvider* provider_, ServerOptions options)
    : port_(port), provider(provider_), options_(options), router_(std::make_unique<Router>()) {
  if (provider == nullptr) {
    stub_ = std::make_unique<stubProvider>();
    provider = stub_.get();
  }
  serverURL = provider->ServerURL();
  downloadsURL = base::kDefaultDownloadsURL;
  http_ = std::make_unique<base::HttpClient>();
  base::HttpClient::Options direct;
  direct.proxy_from_environment = false;
  directHttp_ = std::make_unique<base::HttpClient>(direct);
  for (const Route& route : kRoutes) {
    router_->Handle(route.pattern, [this, h = route.handler](Request& r, ResponseWriter& w) { (this->*h)(r, w); });
  }
}

std::unique_ptr<Server> NewServer(int port, StateProvider* provider) {
  return std::make_unique<Server>(port, provider);
}

Server::~Server() {
  if (stop_) stop_->Cancel();
  if (shutdownTask_.joinable()) shutdownTask_.join();
  background_->Cancel();
  waitBackground();
}

void Server::SetDownloadsURL(std::string url) {
  std::lock_guard lock(mu_);
  downloadsURL = std::move(url);
}

int Server::port() const { return srv ? srv->port() : port_; }

base::Status Server::Start(const base::ContextPtr& ctx) {
  if (srv) return base::Error("ui server: already started");
  appCtx = ctx;
  HttpLimits limits;
  limits.read_timeout = options_.read_timeout;
  limits.write_timeout = options_.write_timeout;
  limits.shutdown_grace = options_.shutdown_grace;
  limits.max_body = options_.max_body;
  HttpHandlers handlers;
  handlers.check = [this](Request& r, ResponseWriter& w) { return checkRequest(r, w); };
  handlers.drop_body = [this](const Request& r) { return dropsBody(r); };
  handlers.serve = [this](Request& r, ResponseWriter& w) { router_->ServeHTTP(r, w); };
  auto server = std::make_unique<HttpServer>(limits, std::move(handlers));
  base::Status listening = server->Listen(port_);
  for (auto until = base::Clock::now() + kBindRetry; !listening.ok() && base::Clock::now() < until;) {
    if (!ctx->Sleep(kBindRetryInterval)) break;
    listening = server->Listen(port_);
  }
  if (!listening.ok()) return base::Wrapf(listening.error(), "ui server");
  srv = std::move(server);
  {
    std::lock_guard lock(doneMu_);
    done_ = false;
  }
  TLOG("[ui] serving on http://127.0.0.1:{}", srv->port());
  srv->Serve([](const base::Error& err) { TLOG("[ui] server error: {}", err.message()); });
  stop_ = base::WithCancel(ctx);
  shutdownTask_ = std::thread([this, stop = stop_] { shutdownWhenDone(stop); });
  return base::Ok();
}

void Server::shutdownWhenDone(const base::ContextPtr& stop) {
  stop->Wait();
  srv->Shutdown();
  // Work started on the user's behalf ends with the server.
  background_->Cancel();
  waitBackground();
  std::lock_guard lock(doneMu_);
  done_ = true;
  doneCv_.notify_all();
}

void Server::Wait() {
  std::unique_lock lock(doneMu_);
  doneCv_.wait(lock, [&] { return done_; });
}

void Server::goBackground(std::function<void(const base::ContextPtr&)> work) {
  // Bounded so that a peer that never answers cannot keep the task forever.
  auto ctx = base::WithTimeout(background_, std::chrono::seconds(60));
  {
    std::lock_guard lock(backgroundMu_);
    backgroundRunning_++;
  }
  std::thread([this, ctx, work = std::move(work)]() mutable {
    work(ctx);
    work = nullptr;  // nothing of the task may outlive the count
    ctx.reset();
    std::lock_guard lock(backgroundMu_);
    if (--backgroundRunning_ == 0) backgroundCv_.notify_all();
  }).detach();
}

void Server::waitBackground() {
  std::unique_lock lock(backgroundMu_);
  backgroundCv_.wait(lock, [&] { return backgroundRunning_ == 0; });
}

bool Server::checkRequest(Request& r, ResponseWriter& w) {
  // Only names of this computer reach the dashboard: a page on another site that had its name
  // resolve to 127.0.0.1 still sends its own name here.
  std::string host = r.Header("Host");
  bool host_ok = false;
  if (CountHeader(r, "Host") == 1) {
    for (const char* name : {"localhost", "127.0.0.1", "[::1]"}) {
      if (EqualFold(host, fmt::format("{}:{}", name, port()))) host_ok = true;
    }
  }
  if (!host_ok) {
    writeError(w, 403, "Host check error");
    return false;
  }
  // The JSON endpoints answer only the dashboard's own page (and clients that are no page at
  // all), whatever the method: a page elsewhere must not make the browser act for it.
  if (r.path.rfind("/ui/", 0) == 0 || cleanPath(r.path).rfind("/ui/", 0) == 0) {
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
      writeError(w, 403, "Origin check error");
      return false;
    }
  }
  return true;
}

bool Server::dropsBody(const Request& r) const {
  // The upload endpoint keeps nothing, so its body is never held in memory, whatever its size.
  return r.path == "/ui/files/upload";
}

std::string Server::relayBase() {
  {
    std::lock_guard lock(mu_);
    if (!serverURL.empty()) return serverURL;
  }
  return provider->ServerURL();
}

std::string Server::cachedToken() {
  std::lock_guard lock(mu_);
  return authToken;
}

const base::HttpClient& Server::clientFor(const std::string& url) const {
  return IsLoopbackURL(url) ? *directHttp_ : *http_;
}

void Server::AppendLog(std::string line) {
  std::lock_guard lock(logMu);
  logLines.push_back(std::move(line));
  while (logLines.size() > kLogLines) logLines.pop_front();
  logGen_++;
}

void Server::handleLogs(Request& r, ResponseWriter& w) {
  std::shared_ptr<const std::string> body;
  std::vector<std::string> lines;
  std::uint64_t gen;
  {
    std::lock_guard lock(logMu);
    gen = logGen_;
    if (logCache_ && logCacheGen_ == gen) {
      body = logCache_;
    } else {
      lines.assign(logLines.begin(), logLines.end());
    }
  }
  if (!body) {
    // Encoded outside the lock, so logging never waits for an answer being built.
    auto encoded = std::make_shared<const std::string>(base::EncodeJSON(base::Json{{"lines", lines}}) + "\n");
    std::lock_guard lock(logMu);
    if (logGen_ == gen) {
      logCache_ = encoded;
      logCacheGen_ = gen;
    }
    body = std::move(encoded);
  }
  w.Header().Set("Content-Type", "application/json");
  (void)w.Write(*body);
}

}  // namespace tavrin::ui
