// tavrin-server under load, on loopback, in one process: requests per second and latency of
// PUT /heartbeat and GET /folders spread over 1,000 users, and the pairing broker's relay latency
// (pair_invite sent to pair_incoming received), in three setups: one instance on SQLite, one on
// PostgreSQL, and two instances on one PostgreSQL database behind nginx, where the relay is
// measured within one instance and across the two.
//
//   build/bench/server_bench [--users N] [--clients N] [--seconds S] [--server-threads N]
//
// The data lives in temporary directories; PostgreSQL is a throwaway server of its own
// (server/scratch-postgres, Unix socket, no fsync: what is measured is the server, not the disk).
// Accounts are set up with the cheapest argon2id limits so that creating 1,000 of them does not
// dominate the run; the measured calls hash no passwords. Load clients, server, PostgreSQL and
// nginx share the machine's cores.

#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>

#include "base/context.h"
#include "base/http_client.h"
#include "base/json.h"
#include "base/random.h"
#include "base/subprocess.h"
#include "identity/identity.h"
#include "server/postgres_fixture.h"
#include "server/server.h"
#include "testing/temp_dir.h"
#include "testing/test_certificate.h"

namespace {

using namespace std::chrono_literals;
using tavrin::base::HttpClient;
using tavrin::base::HttpRequest;
using tavrin::base::Json;
using Clock = std::chrono::steady_clock;

// Filled in once by SetUp and then only read, which is why the load threads can share the users
// without a lock. The ids and the token are the server's own replies; engine_id is a made-up label
// such as DEV7, sent as the device's syncthing_device_id.
struct User {
  std::string id, email, token, device, engine_id;
};

// Defaults that main overrides from the command line. Each client is one thread with one request
// in flight, so clients is also the concurrency of the load. server_threads applies per instance:
// with the default of 4, the setup with two instances runs 8.
struct Options {
  int users = 1000;
  int clients = 8;
  int seconds = 10;
  int server_threads = 4;
};

// Ends at once: the server's and the other clients' threads are still running, and exit's static
// destructors would pull the libraries out from under them.
[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "server_bench: %s\n", what.c_str());
  std::fflush(stderr);
  // No destructor runs and stdio is not relied on to flush, hence the explicit flush of stderr
  // before it.
  std::_Exit(1);
}

// Any transport error, or any status other than want, ends the whole run, so callers use the reply
// without checking it. An empty token sends no Authorization header and a null body sends no body.
// A reply that is not JSON comes back as a null value, which suits the calls whose reply is
// ignored.
Json Send(const HttpClient& http, const std::string& method, const std::string& url, const std::string& token,
          const Json& body, int want) {
  HttpRequest req;
  req.method = method;
  req.url = url;
  req.headers.Add("Content-Type", "application/json");
  if (!token.empty()) req.headers.Add("Authorization", "Bearer " + token);
  if (!body.is_null()) req.body = tavrin::base::EncodeJSON(body);
  auto res = http.Do(*tavrin::base::Context::Background(), req);
  if (!res.ok()) Die(method + " " + url + ": " + res.error().message());
  if (res->status != want) Die(fmt::format("{} {}: status {} {}", method, url, res->status, res->body));
  auto j = tavrin::base::ParseJSON(res->body);
  return j.ok() ? *j : Json();
}

std::vector<User> SetUp(const std::string& base, int n) {
  std::vector<User> users(static_cast<size_t>(n));
  std::atomic<int> next{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < 4; w++) {
    workers.emplace_back([&] {
      HttpClient http;
      for (int i = next++; i < n; i = next++) {
        User& u = users[static_cast<size_t>(i)];
        u.email = fmt::format("user{}@bench.example", i);
        Json reg = Send(
            http, "POST", base + "/auth/register", "",
            Json{{"email", u.email}, {"password", "bench-password"}, {"display_name", fmt::format("U{}", i)}}, 201);
        u.id = reg["id"];
        Json login =
            Send(http, "POST", base + "/auth/login", "", Json{{"email", u.email}, {"password", "bench-password"}}, 200);
        u.token = login["access_token"];
        // A computer of one's own, proven as the agent does: the broker relays only such IDs.
        tavrin::testing::Pem engine = tavrin::testing::MakeEngineIdentity();
        u.engine_id = *tavrin::identity::DeviceIdOfPem(engine.cert);
        std::string nonce = Send(http, "POST", base + "/devices/challenge", u.token, Json(), 200)["nonce"];
        auto proof = tavrin::identity::ProveWith(engine.cert, engine.key, nonce, u.engine_id);
        if (!proof.ok()) Die("prove: " + proof.error().message());
        Json dev = Send(http, "POST", base + "/devices", u.token,
                        Json{{"name", "mac"},
                             {"syncthing_device_id", u.engine_id},
                             {"certificate", engine.cert},
                             {"nonce", nonce},
                             {"signature", tavrin::base::HexEncode(proof->signature)}},
                        201);
        u.device = dev["id"];
        for (int f = 0; f < 3; f++) {
          Json folder = Send(http, "POST", base + "/folders", u.token, Json{{"label", fmt::format("F{}", f)}}, 201);
          Send(http, "PUT", base + "/folder-paths/" + std::string(folder["id"]) + "/" + u.device, u.token,
               Json{{"local_path", fmt::format("/Users/u{}/Tavrin/F{}", i, f)}}, 200);
        }
      }
    });
  }
  for (auto& t : workers) t.join();
  return users;
}

// The result of both Load and Relay: operations per second over the wall time, latency percentiles
// in milliseconds, and the number of samples behind them.
struct Figures {
  double per_second;
  double p50_ms, p99_ms;
  size_t count;
};

// Each client walks the users from its own offset for the whole duration.
template <typename MakeRequest>
Figures Load(const Options& o, const std::vector<User>& users, MakeRequest make) {
  std::vector<std::vector<double>> lat(static_cast<size_t>(o.clients));
  std::atomic<bool> stop{false};
  std::vector<std::thread> clients;
  auto started = Clock::now();
  for (int c = 0; c < o.clients; c++) {
    clients.emplace_back([&, c] {
      HttpClient http(HttpClient::Options{.proxy_from_environment = false, .follow_redirects = false});
      size_t i = static_cast<size_t>(c) * users.size() / static_cast<size_t>(o.clients);
      auto& mine = lat[static_cast<size_t>(c)];
      while (!stop) {
        const User& u = users[i++ % users.size()];
        HttpRequest req = make(u);
        auto t0 = Clock::now();
        auto res = http.Do(*tavrin::base::Context::Background(), req);
        auto t1 = Clock::now();
        if (!res.ok()) Die(req.method + " " + req.url + ": " + res.error().message());
        if (res->status >= 300) Die(fmt::format("{} {}: status {} {}", req.method, req.url, res->status, res->body));
        mine.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::seconds(o.seconds));
  stop = true;
  for (auto& t : clients) t.join();
  double elapsed = std::chrono::duration<double>(Clock::now() - started).count();
  std::vector<double> all;
  for (auto& v : lat) all.insert(all.end(), v.begin(), v.end());
  std::sort(all.begin(), all.end());
  auto pct = [&](double p) { return all.empty() ? 0 : all[std::min(all.size() - 1, size_t(p * all.size()))]; };
  return {all.size() / elapsed, pct(0.50), pct(0.99), all.size()};
}

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace net = boost::asio;

// Blocking calls throughout, so ioc is never run; it must still outlive the returned stream. The
// connect and handshake overloads used here throw on failure.
std::unique_ptr<websocket::stream<beast::tcp_stream>> Dial(net::io_context& ioc, uint16_t port,
                                                           const std::string& token) {
  auto ws = std::make_unique<websocket::stream<beast::tcp_stream>>(ioc);
  beast::get_lowest_layer(*ws).connect(net::ip::tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
  // Without this, Nagle's algorithm could hold back a small frame until an earlier one is
  // acknowledged, and that delay would show up as relay latency.
  beast::get_lowest_layer(*ws).socket().set_option(net::ip::tcp::no_delay(true));
  ws->handshake("127.0.0.1", "/ws?token=" + token);
  return ws;
}

// a connects to a_port, b to b_port: the same instance or two.
Figures Relay(const std::string& base, uint16_t a_port, uint16_t b_port, const User& a, const User& b, int rounds) {
  HttpClient http;
  Send(http, "POST", base + "/contacts", a.token, Json{{"email", b.email}}, 201);
  Send(http, "POST", base + "/contacts", b.token, Json{{"email", a.email}}, 201);
  net::io_context ioc;
  auto wa = Dial(ioc, a_port, a.token);
  auto wb = Dial(ioc, b_port, b.token);
  // Encoded once and sent unchanged every time, which keeps JSON encoding out of the timed rounds.
  std::string invite = tavrin::base::EncodeJSON(
      Json{{"type", "pair_invite"},
           {"payload", {{"to_user_id", b.id}, {"device_name", "mac"}, {"syncthing_id", a.engine_id}}},
           {"ts", "2024-05-01T10:00:00Z"}});
  beast::flat_buffer buf;
  // The server registers b's session just after b's handshake returns; until it has, an invite
  // comes back to a as an error instead of reaching b.
  for (auto deadline = Clock::now() + 10s;;) {
    wa->text(true);
    wa->write(net::buffer(invite));
    // Waits for whichever side hears first. If b is readable, the invite got through: it is read,
    // so nothing is left over for the timed rounds, and the loop ends. If only a is readable, its
    // reply is read and dropped and the invite is sent again.
    pollfd fds[] = {{beast::get_lowest_layer(*wa).socket().native_handle(), POLLIN, 0},
                    {beast::get_lowest_layer(*wb).socket().native_handle(), POLLIN, 0}};
    if (::poll(fds, 2, 10000) <= 0 || Clock::now() > deadline) Die("relay: b's session never registered");
    // A websocket read appends to the buffer, so the previous message has to be removed first.
    buf.consume(buf.size());
    if (fds[1].revents != 0) {
      wb->read(buf);
      break;
    }
    wa->read(buf);
  }
  std::vector<double> lat;
  auto started = Clock::now();
  // Only one invite is under way at a time, so per_second is roughly the inverse of the mean
  // latency (0.5 ms a round gives about 2,000) and not the broker's capacity.
  for (int i = 0; i < rounds; i++) {
    auto t0 = Clock::now();
    wa->text(true);
    wa->write(net::buffer(invite));
    buf.consume(buf.size());
    wb->read(buf);
    lat.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    // Checked after the sample is taken, so the search is not part of the latency, though it does
    // count towards elapsed.
    if (beast::buffers_to_string(buf.data()).find("pair_incoming") == std::string::npos) Die("relay: wrong message");
  }
  double elapsed = std::chrono::duration<double>(Clock::now() - started).count();
  std::sort(lat.begin(), lat.end());
  // Unlike in Load there is no check for an empty list: rounds must be at least 1. With 2,000
  // rounds p99 is index 1980.
  auto pct = [&](double p) { return lat[std::min(lat.size() - 1, size_t(p * lat.size()))]; };
  return {lat.size() / elapsed, pct(0.50), pct(0.99), lat.size()};
}

uint16_t FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The port in addr is still zero, which asks the kernel to choose one; getsockname then reads
  // the choice back.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    Die("no free port");
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

// nginx in front of the instances, as scripts/cluster-demo runs it.
std::shared_ptr<tavrin::base::Subprocess> StartNginx(const tavrin::testing::TempDir& dir, uint16_t port,
                                                     const std::vector<uint16_t>& upstreams) {
  std::string servers;
  for (uint16_t p : upstreams) servers += fmt::format("    server 127.0.0.1:{};\n", p);
  tavrin::testing::WriteFile(dir.Join("nginx.conf"), fmt::format(R"(worker_processes 2;
daemon off;
pid {0}/nginx.pid;
error_log {0}/nginx.log;
events {{ worker_connections 4096; }}
http {{
  access_log off;
  upstream tavrin {{
{1}    keepalive 64;
  }}
  map $http_upgrade $connection_upgrade {{ default upgrade; '' ''; }}
  server {{
    listen 127.0.0.1:{2};
    location / {{
      proxy_pass http://tavrin;
      proxy_http_version 1.1;
      proxy_set_header Upgrade $http_upgrade;
      proxy_set_header Connection $connection_upgrade;
      proxy_read_timeout 1h;
    }}
  }}
}}
)",
                                                                 dir.path(), servers, port));
  ::chmod(dir.path().c_str(), 0755);  // nginx's workers run as another user
  tavrin::base::SubprocessOptions o;
  o.program = "nginx";
  o.args = {"-c", dir.Join("nginx.conf"), "-p", dir.path()};
  o.output = tavrin::base::OutputMode::kDiscard;
  auto p = tavrin::base::Subprocess::Start(std::move(o));
  if (!p.ok()) Die("nginx: " + p.error().message());
  HttpClient http;
  for (auto deadline = Clock::now() + 10s;;) {
    HttpRequest req;
    req.url = fmt::format("http://127.0.0.1:{}/me", port);
    if (http.Do(*tavrin::base::Context::Background(), req).ok()) break;
    if (Clock::now() > deadline) Die("nginx does not answer; see " + dir.Join("nginx.log"));
    std::this_thread::sleep_for(50ms);
  }
  return *p;
}

std::unique_ptr<tavrin::server::Server> StartServer(const Options& o, const std::string& data_dir,
                                                    const std::string& database) {
  tavrin::server::ServerOptions so;
  so.port = 0;
  so.data_dir = data_dir;
  so.database = database;
  so.threads = o.server_threads;
  so.password_cost = tavrin::server::PasswordCost::Minimum();
  // Every account is made from this one address, far beyond what one address may register.
  so.account_limits.registrations_per_minute = so.account_limits.registrations_per_hour = static_cast<size_t>(o.users);
  // And every load client connects from it, as many as --clients asks for.
  so.connections_per_address = 0;
  auto server = tavrin::server::Server::Start(so);
  if (!server.ok()) Die(server.error().message());
  return std::move(*server);
}

// Each PostgreSQL setup needs a database of its own, since SetUp registers the same addresses
// every time and insists on a 201.
std::string NewDatabase(tavrin::server::TestPostgres& pg) {
  auto db = pg.CreateStore();
  if (!db.ok()) Die(db.error().message());
  return *db;
}

// The label is also the key by which main finds the matching row of the first setup, so the same
// measurement must carry the same text in every setup.
struct Row {
  std::string what;
  Figures f;
};

// One setup: the load goes to base; relays are measured between the given pairs of ports.
std::vector<Row> Measure(const Options& o, const std::string& base,
                         const std::vector<std::pair<std::string, std::pair<uint16_t, uint16_t>>>& relays) {
  auto t0 = Clock::now();
  std::vector<User> users = SetUp(base, o.users);
  std::fprintf(stderr, "  set up %d users in %.1f s\n", o.users,
               std::chrono::duration<double>(Clock::now() - t0).count());
  std::vector<Row> rows;
  rows.push_back({"PUT /heartbeat/{id}", Load(o, users, [&](const User& u) {
                    HttpRequest r;
                    r.method = "PUT";
                    r.url = base + "/heartbeat/" + u.device;
                    r.headers = {{"Authorization", "Bearer " + u.token}, {"Content-Type", "application/json"}};
                    return r;
                  })});
  rows.push_back({"GET /folders (3 folders)", Load(o, users, [&](const User& u) {
                    HttpRequest r;
                    r.url = base + "/folders";
                    r.headers = {{"Authorization", "Bearer " + u.token}};
                    return r;
                  })});
  size_t pair = 0;
  for (const auto& [what, ports] : relays) {
    rows.push_back({what, Relay(base, ports.first, ports.second, users[2 * pair], users[2 * pair + 1], 2000)});
    pair++;
  }
  return rows;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i];
    int v = std::atoi(argv[i + 1]);
    if (k == "--users")
      o.users = v;
    else if (k == "--clients")
      o.clients = v;
    else if (k == "--seconds")
      o.seconds = v;
    else if (k == "--server-threads")
      o.server_threads = v;
    else
      Die("unknown option " + k);
  }
  auto pg = tavrin::server::TestPostgres::Get();
  if (!pg.ok()) Die(pg.error().message());
  std::printf("%d load clients (keep-alive), %d server threads per instance, %d s per load row, %u cores\n\n",
              o.clients, o.server_threads, o.seconds, std::thread::hardware_concurrency());

  std::vector<std::pair<std::string, std::vector<Row>>> setups;
  // One instance on the database: SQLite when empty.
  auto single = [&](const std::string& name, bool postgres) {
    std::fprintf(stderr, "%s\n", name.c_str());
    tavrin::testing::TempDir dir;
    auto server = StartServer(o, dir.Join("data"), postgres ? NewDatabase(**pg) : "");
    setups.emplace_back(
        name, Measure(o, server->BaseURL(), {{"broker relay, one instance", {server->port(), server->port()}}}));
  };
  single("SQLite, 1 instance", false);
  single("PostgreSQL, 1 instance", true);
  {
    std::fprintf(stderr, "PostgreSQL, 2 instances behind nginx\n");
    tavrin::testing::TempDir dir;
    std::string db = NewDatabase(**pg);
    auto one = StartServer(o, dir.Join("data"), db);
    auto two = StartServer(o, dir.Join("data"), db);
    uint16_t port = FreePort();
    auto nginx = StartNginx(dir, port, {one->port(), two->port()});
    setups.emplace_back("PostgreSQL, 2 instances + nginx",
                        Measure(o, fmt::format("http://127.0.0.1:{}", port),
                                {{"broker relay, one instance", {one->port(), one->port()}},
                                 {"broker relay, across two", {one->port(), two->port()}}}));
    (void)nginx->Signal(SIGQUIT);
    nginx->Wait();
  }

  // Ratios against the first setup's row of the same name.
  const std::vector<Row>& baseline = setups.front().second;
  std::printf("%-34s %10s %8s %10s %10s %10s\n", "", "req/s", "vs SQLite", "p50 ms", "p99 ms", "count");
  for (const auto& [setup, rows] : setups) {
    std::printf("%s\n", setup.c_str());
    for (const auto& row : rows) {
      double ratio = 0;
      for (const auto& b : baseline) {
        if (b.what == row.what && b.f.per_second > 0) ratio = row.f.per_second / b.f.per_second;
      }
      std::printf("  %-32s %10.0f %8s %10.2f %10.2f %10zu\n", row.what.c_str(), row.f.per_second,
                  ratio > 0 ? fmt::format("{:.2f}x", ratio).c_str() : "", row.f.p50_ms, row.f.p99_ms, row.f.count);
    }
  }
  return 0;
}
