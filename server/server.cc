// Assembles the server: private data files, the store, accounts, routes, broker, cluster and
// downloads, and the order in which they stop.
#include "server/server.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>

#include <fmt/format.h>

#include "base/fs.h"
#include "server/auth.h"
#include "server/broker.h"
#include "server/cluster.h"
#include "server/contacts.h"
#include "server/devices.h"
#include "server/folders.h"
#include "server/http_server.h"
#include "server/nas.h"
#include "server/releases.h"
#include "server/schema.h"
#include "server/sync_hints.h"

namespace tavrin::server {

struct Server::Impl {
  ServerOptions opts;
  std::unique_ptr<Store> store;
  std::optional<SecretBox> secrets;
  std::unique_ptr<Accounts> accounts;
  std::unique_ptr<Broker> broker;
  std::unique_ptr<Cluster> cluster;
  std::unique_ptr<SyncHints> hints;  // sends through broker: goes first
  Services services;
  Router router;
  std::unique_ptr<HttpServer> http;

  bool CorsAllowed(const std::string& origin) const {
    return std::find(opts.cors_origins.begin(), opts.cors_origins.end(), origin) != opts.cors_origins.end();
  }

  // The page registers straight from the browser, so /auth/register alone answers its origin.
  Response Handle(const Request& req) {
    bool cors = req.path == "/auth/register" && CorsAllowed(req.Header("Origin"));
    if (cors && req.method == "OPTIONS") {
      Response r = NoContent();
      r.headers.Add("Access-Control-Allow-Methods", "POST, OPTIONS");
      r.headers.Add("Access-Control-Allow-Headers", "Content-Type");
      r.headers.Add("Access-Control-Max-Age", "600");
      r.headers.Add("Access-Control-Allow-Origin", req.Header("Origin"));
      r.headers.Add("Vary", "Origin");
      return r;
    }
    Response r = router.Dispatch(req);
    if (cors) {
      r.headers.Add("Access-Control-Allow-Origin", req.Header("Origin"));
      r.headers.Add("Vary", "Origin");
    }
    return r;
  }
};

namespace {

// SQLite creates the file with the umask's bits; accounts and tokens are nobody else's business.
base::Status CreatePrivateFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return base::ErrnoError("create " + path, errno);
  ::fchmod(fd, 0600);
  ::close(fd);
  return base::Ok();
}

// The SQLite file gets one connection; PostgreSQL one per server thread, one for the hashing that
// signs in and one for registrations.
base::Result<std::unique_ptr<Store>> OpenStore(const ServerOptions& o) {
  std::string target = o.database;
  if (target.empty()) {
    target = base::JoinPath(o.data_dir, "tavrin.db");
    if (auto st = CreatePrivateFile(target); !st) return st.error();
  }
  int connections = Db::IsPostgres(target) ? std::max(o.threads, 1) + 2 : 1;
  std::vector<std::unique_ptr<Db>> dbs;
  for (int i = 0; i < connections; i++) {
    auto db = Db::Open(target);
    if (!db) return db.error();
    dbs.push_back(std::move(*db));
  }
  try {
    Migrate(*dbs[0]);
  } catch (const DbError& e) {
    // Not the URI: it may hold a password.
    return base::Errorf("migrate {}: {}", Db::IsPostgres(target) ? "the PostgreSQL database" : target, e.what());
  }
  return std::make_unique<Store>(std::move(dbs));
}

size_t DescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 8192;
  return static_cast<size_t>(limit.rlim_cur);
}

}  // namespace

size_t RaiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    // macOS refuses an unlimited soft limit, and one past OPEN_MAX.
    if (::setrlimit(RLIMIT_NOFILE, &raised) != 0 && limit.rlim_max == RLIM_INFINITY) {
#ifdef OPEN_MAX
      raised.rlim_cur = std::max<rlim_t>(limit.rlim_cur, OPEN_MAX);
      ::setrlimit(RLIMIT_NOFILE, &raised);
#endif
    }
  }
  return DescriptorLimit();
}

size_t HttpConnectionShare(size_t descriptors, size_t broker) {
  size_t reserve = std::max<size_t>(64, descriptors / 16);
  if (descriptors <= broker + reserve + 32) return 16;
  return (descriptors - broker - reserve) / 2;
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

base::Result<std::unique_ptr<Server>> Server::Start(ServerOptions options) {
  if (auto st = InitCrypto(); !st) return st.error();
  auto impl = std::make_unique<Impl>();
  impl->opts = std::move(options);
  const ServerOptions& o = impl->opts;

  // The downloads are served to anyone: they must not reach the database or its keys.
  if (!o.releases_dir.empty()) {
    if (IsWithin(o.releases_dir, o.data_dir)) {
      return base::Errorf("releases directory {} is inside the data directory {}", o.releases_dir, o.data_dir);
    }
    if (IsWithin(o.data_dir, o.releases_dir)) {
      return base::Errorf("data directory {} is inside the releases directory {}", o.data_dir, o.releases_dir);
    }
  }
  if (auto st = base::MkdirAll(o.data_dir, 0700); !st) return st.error();
  auto store = OpenStore(o);
  if (!store) return store.error();
  impl->store = std::move(*store);
  auto secrets = SecretBox::Open(base::JoinPath(o.data_dir, "secret.key"));
  if (!secrets) return secrets.error();
  impl->secrets.emplace(std::move(*secrets));

  AccountOptions account_options;
  account_options.access_ttl = o.access_ttl;
  account_options.refresh_ttl = o.refresh_ttl;
  account_options.password_cost = o.password_cost;
  account_options.limits = o.account_limits;
  account_options.log = o.log;
  impl->accounts = std::make_unique<Accounts>(*impl->store, o.now, std::move(account_options));
  if (auto st = impl->accounts->Init(); !st) return st.error();

  Services& s = impl->services;
  s.store = impl->store.get();
  s.accounts = impl->accounts.get();
  s.secrets = &*impl->secrets;
  s.now = o.now;
  for (const auto& proxy : o.trusted_proxies) {
    std::string address = CanonicalIp(proxy);
    if (address.empty()) {
      return base::Errorf("trusted proxy {} is not an IPv4 or IPv6 address", proxy);
    }
    s.trusted_proxies.push_back(address);
  }
  BrokerLimits broker_limits = o.broker_limits;
  // Half of the descriptors at most: the other half stays for HTTP, the database and the files,
  // however many WebSockets come.
  const size_t descriptors = DescriptorLimit();
  if (broker_limits.total == 0) broker_limits.total = std::max<size_t>(16, descriptors / 2);
  impl->broker = std::make_unique<Broker>(impl->services, broker_limits);
  if (Db::IsPostgres(o.database)) {
    auto cluster = Cluster::Start(o.database, *impl->store, o.presence_ttl, impl->broker->ClusterHooks());
    if (!cluster) return cluster.error();
    impl->cluster = std::move(*cluster);
    impl->broker->SetCluster(impl->cluster.get());
  }
  s.connected = [b = impl->broker.get()](const std::string& user_id) { return b->IsConnected(user_id); };
  impl->hints = std::make_unique<SyncHints>(
      [b = impl->broker.get()](const std::string& user_id, const std::vector<std::string>& topics) {
        base::OrderedJson payload;
        payload["topics"] = topics;
        b->SendToUser(user_id, "sync_hint", payload);
      });
  s.changed = [h = impl->hints.get()](const std::vector<std::string>& users, unsigned topics) {
    h->Changed(users, topics);
  };
  impl->accounts->OnSessionEnded([b = impl->broker.get()](const std::string& id) { b->EndSession(id); });

  impl->accounts->AddRoutes(impl->router, s);
  AddDeviceRoutes(impl->router, s);
  AddContactRoutes(impl->router, s);
  AddFolderRoutes(impl->router, s);
  AddFolderShareRoutes(impl->router, s);
  AddNasRoutes(impl->router, s);
  AddReleaseRoutes(impl->router, o.releases_dir);

  HttpServerOptions http;
  http.address = o.address;
  http.port = o.port;
  http.threads = o.threads;
  http.log = o.log;
  http.websocket_idle = o.websocket_idle;
  http.head_timeout = o.head_timeout;
  http.connections_per_address = o.connections_per_address;
  http.connection_address = [p = impl.get()](const std::string& peer) { return ConnectionAddress(p->services, peer); };
  http.max_connections =
      o.max_connections != 0 ? o.max_connections : HttpConnectionShare(descriptors, broker_limits.total);
  http.handler = [p = impl.get()](const Request& req) { return p->Handle(req); };
  http.websocket = impl->broker->Acceptor();
  auto server = HttpServer::Start(std::move(http));
  if (!server) return server.error();
  impl->http = std::move(*server);
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

Server::~Server() { Stop(); }

uint16_t Server::port() const { return impl_->http->port(); }

std::string Server::BaseURL() const {
  const std::string& a = impl_->opts.address;
  bool v6 = a.find(':') != std::string::npos;
  return fmt::format("http://{}{}{}:{}", v6 ? "[" : "", a, v6 ? "]" : "", port());
}

void Server::Stop() {
  if (impl_->http) impl_->http->Stop();
  if (impl_->cluster) impl_->cluster->Stop();
  // Only now: a hash that finishes hands its answer to the HTTP server's queue, which must exist.
  if (impl_->accounts) impl_->accounts->Stop();
}

}  // namespace tavrin::server
