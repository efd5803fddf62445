#pragma once

// Test support for the dashboard's tests (header only; included by *_test.cc alone): a raw HTTP
// client that sends requests byte for byte, a scripted provider, stand-ins for the updater and
// the menu-bar manager, and the names every dashboard test uses.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/context.h"
#include "base/http_headers.h"
#include "base/mutex.h"
#include "base/strings.h"
#include "syncthing/client.h"
#include "testing/fake_http_server.h"
#include "testing/other_user.h"
#include "ui/attached.h"
#include "ui/provider.h"
#include "ui/server.h"
#include "ui/stub_provider.h"

namespace tavrin::ui::testutil {

struct Response {
  int status = 0;
  base::HttpHeaders headers;
  std::string body;
  std::string error;  // set when no answer could be read

  std::string Header(const std::string& name) const { return headers.Get(name); }
  bool HasHeader(const std::string& name) const { return headers.Has(name); }
};

// A plain TCP connection for tests that need to hold one open or send by halves.
struct Conn {
  explicit Conn(int port) {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    connect_errno = connected ? 0 : errno;
    BoundReads();
  }
  // A connection whose socket belongs to another user.
  Conn(int port, uid_t owner) : fd(tavrin::testing::ConnectAs(owner, port)), connected(fd >= 0), connect_errno(0) {
    BoundReads();
  }
  void BoundReads() const {
    timeval tv{20, 0};  // a generous bound on every read
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~Conn() { ::close(fd); }
  void Send(const std::string& s) const { (void)::send(fd, s.data(), s.size(), MSG_NOSIGNAL); }
  // Reads until the peer closes (or the read bound passes); returns what came.
  std::string ReadToClose(bool* closed = nullptr) const {
    std::string out;
    char buf[4096];
    for (;;) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n > 0) {
        out.append(buf, static_cast<size_t>(n));
        continue;
      }
      if (closed != nullptr) *closed = n == 0 || errno == ECONNRESET;
      return out;
    }
  }
  // Reads until the text has arrived.
  std::string ReadUntil(const std::string& text) const {
    std::string out;
    char buf[4096];
    while (out.find(text) == std::string::npos) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }
  int fd;
  bool connected;
  int connect_errno;
};

// Sends raw bytes to 127.0.0.1:port and reads one answer. For HEAD requests pass head=true.
inline Response RawExchange(int port, const std::string& bytes, bool head = false) {
  namespace asio = boost::asio;
  namespace http = boost::beast::http;
  Response out;
  try {
    asio::io_context io;
    asio::ip::tcp::socket sock(io);
    sock.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
    asio::write(sock, asio::buffer(bytes));
    boost::beast::flat_buffer buf;
    http::response_parser<http::string_body> parser;
    parser.body_limit(64 << 20);
    parser.skip(head);
    http::read(sock, buf, parser);
    auto& msg = parser.get();
    out.status = static_cast<int>(msg.result_int());
    for (const auto& f : msg) out.headers.Add(std::string(f.name_string()), std::string(f.value()));
    out.body = msg.body();
  } catch (const std::exception& e) {
    out.error = e.what();
  }
  return out;
}

// One request with the headers a command-line client sends (Host set to 127.0.0.1:port).
struct Req {
  std::string method = "GET";
  std::string target = "/";
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;
  std::optional<std::string> host;  // overrides the default Host; "" sends none
  // The X-Tavrin-Token a change carries. Unset: the one the page is given, fetched first as the
  // page is; "" sends none. Reads send none either way.
  std::optional<std::string> token;
};

std::string PageToken(int port);

inline Response Do(int port, const Req& req) {
  std::string bytes = req.method + " " + req.target + " HTTP/1.1\r\n";
  std::string host = req.host.value_or("127.0.0.1:" + std::to_string(port));
  if (!host.empty()) bytes += "Host: " + host + "\r\n";
  for (const auto& [k, v] : req.headers) bytes += k + ": " + v + "\r\n";
  if (req.method != "GET" && req.method != "HEAD") {
    std::string token = req.token ? *req.token : PageToken(port);
    if (!token.empty()) bytes += "X-Tavrin-Token: " + token + "\r\n";
  }
  if (req.body) bytes += "Content-Length: " + std::to_string(req.body->size()) + "\r\n";
  bytes += "Connection: close\r\n\r\n";
  if (req.body) bytes += *req.body;
  return RawExchange(port, bytes, req.method == "HEAD");
}

// The change token of the dashboard on port, from the cookie its page comes with, as a browser
// gets it; empty when the page came without one.
inline std::string PageToken(int port) {
  Response page = Do(port, Req{"GET", "/", {}, std::nullopt, {}, {}});
  std::string prefix = "tavrin-token-" + std::to_string(port) + "=";
  for (const auto& [name, value] : page.headers.fields()) {
    if (!base::EqualFold(name, "Set-Cookie") || value.rfind(prefix, 0) != 0) continue;
    return value.substr(prefix.size(), value.find(';') - prefix.size());
  }
  return "";
}

// The token's header line, for tests that write a change byte by byte.
inline std::string TokenLine(int port) { return "X-Tavrin-Token: " + PageToken(port) + "\r\n"; }

inline Response Get(int port, const std::string& target) {
  return Do(port, Req{"GET", target, {}, std::nullopt, {}, {}});
}
inline Response Send(int port, const std::string& method, const std::string& target, const std::string& body) {
  return Do(port, Req{method, target, {}, body, {}, {}});
}

// A provider whose answers tests set and whose calls it records.
class ScriptedProvider : public StateProvider, public NASMounter {
 public:
  // Held by the calls and by a test that changes an answer while the server runs. The fields are
  // not GUARDED_BY it: tests set them up before the server starts, without it.
  base::Mutex mu;
  std::string device_id;
  bool running = false;
  bool logged_in = false;
  DeviceList devices;
  ContactList contacts;
  HintState hints;
  std::optional<std::string> add_contact_error, pair_error, pair_manual_error, register_error, login_error;
  base::Result<std::string> share_link = std::string("https://share.example/x");
  std::string server_url;
  std::string auth_token;
  syncthing::Client* client = nullptr;
  std::map<std::string, NASMountState> nas_states;  // by share ID
  bool sync_paused = false;
  std::optional<std::string> pause_error;
  std::vector<syncthing::Conflict> conflicts;
  std::optional<base::Error> conflicts_error, resolve_error;
  std::string resolved_path;

  // Run inside the calls, outside the lock: tests block a handler here.
  std::function<void()> devices_hook;
  std::function<void(const base::ContextPtr&)> add_contact_hook;

  std::vector<std::string> calls;  // "AddContact(a@b)", "Logout", ...
  std::optional<std::string> set_server_url;
  std::optional<std::string> relay_url;  // where SetServerURL or a sign-in elsewhere moved the account calls

  std::vector<std::string> Calls() {
    base::MutexLock lock(mu);
    return calls;
  }

  std::string DeviceID() override { return Locked(device_id); }
  bool IsRunning() override { return Locked(running); }
  bool IsLoggedIn() override { return Locked(logged_in); }
  DeviceList Devices() override {
    if (auto hook = Locked(devices_hook)) hook();
    return Locked(devices);
  }
  ContactList Contacts() override { return Locked(contacts); }
  KnownAccount LastKnownAccount() override { return {Locked(devices), Locked(contacts)}; }
  HintState Hints() override { return Locked(hints); }
  base::Status AddContact(const base::ContextPtr& ctx, const std::string& email) override {
    if (auto hook = Locked(add_contact_hook)) hook(ctx);
    return Record("AddContact(" + email + ")", add_contact_error);
  }
  base::Status PairWithContact(const base::ContextPtr&, const std::string& id) override {
    return Record("PairWithContact(" + id + ")", pair_error);
  }
  base::Status PairManual(const base::ContextPtr&, const std::string& id, const std::string& name) override {
    return Record("PairManual(" + id + "," + name + ")", pair_manual_error);
  }
  base::Result<std::string> CreateShareLink(const base::ContextPtr&, const std::string& id) override {
    base::MutexLock lock(mu);
    calls.push_back("CreateShareLink(" + id + ")");
    return share_link;
  }
  base::Status Register(const base::ContextPtr&, const std::string& email, const std::string& password,
                        const std::string& name) override {
    return Record("Register(" + email + "," + password + "," + name + ")", register_error);
  }
  base::Status Login(const base::ContextPtr&, const std::string& email, const std::string& password,
                     const std::string& server) override {
    base::Status st =
        Record("Login(" + email + "," + password + (server.empty() ? "" : "," + server) + ")", login_error);
    // As the agent does: a sign-in elsewhere that succeeds moves the account calls there.
    if (st.ok() && !server.empty()) {
      base::MutexLock lock(mu);
      relay_url = server;
    }
    return st;
  }
  void Logout(const base::ContextPtr&) override {
    base::MutexLock lock(mu);
    calls.push_back("Logout");
    logged_in = false;
    auth_token.clear();
  }
  std::string ServerURL() override { return Locked(server_url); }
  void SetServerURL(const std::string& url) override {
    base::MutexLock lock(mu);
    set_server_url = url;
    relay_url = url;
  }
  bool SyncPaused() override { return Locked(sync_paused); }
  base::Status SetSyncPaused(const base::ContextPtr&, bool paused) override {
    {
      base::MutexLock lock(mu);
      sync_paused = paused;
    }
    return Record(paused ? "SetSyncPaused(true)" : "SetSyncPaused(false)", pause_error);
  }
  void MountNAS(const base::ContextPtr&) override { (void)Record("MountNAS", std::nullopt); }
  void UnmountNAS(const base::ContextPtr&, const std::string& id) override {
    (void)Record("UnmountNAS(" + id + ")", std::nullopt);
  }

  // The account calls go to the server at relay_url, else server_url, with auth_token, as the
  // agent's would; the engine reads to client, when a test set one.
  base::Result<api::Answer> ShowMe(const base::ContextPtr& ctx) override { return Relay().ShowMe(ctx); }
  base::Result<api::Answer> ShowFolders(const base::ContextPtr& ctx) override { return Relay().ShowFolders(ctx); }
  base::Result<api::Answer> ShowFolder(const base::ContextPtr& ctx, const std::string& id) override {
    return Relay().ShowFolder(ctx, id);
  }
  base::Result<api::Answer> CreateFolder(const base::ContextPtr& ctx, const std::optional<std::string>& label,
                                         const api::Document& body) override {
    return Relay().CreateFolder(ctx, label, body);
  }
  base::Result<api::Answer> UpdateFolder(const base::ContextPtr& ctx, const std::string& id,
                                         const api::Document& body) override {
    return Relay().UpdateFolder(ctx, id, body);
  }
  base::Result<api::Answer> DeleteFolder(const base::ContextPtr& ctx, const std::string& id) override {
    return Relay().DeleteFolder(ctx, id);
  }
  base::Result<api::Answer> SetFolderPath(const base::ContextPtr& ctx, const std::string& id, const std::string& device,
                                          const std::string& path) override {
    return Relay().SetFolderPath(ctx, id, device, path);
  }
  base::Result<api::Answer> RemoveFolderPath(const base::ContextPtr& ctx, const std::string& id,
                                             const std::string& device) override {
    return Relay().RemoveFolderPath(ctx, id, device);
  }
  base::Result<api::Answer> ShowFolderShares(const base::ContextPtr& ctx, const std::string& id) override {
    return Relay().ShowFolderShares(ctx, id);
  }
  base::Result<api::Answer> ShareFolder(const base::ContextPtr& ctx, const std::string& id,
                                        const api::Document& body) override {
    return Relay().ShareFolder(ctx, id, body);
  }
  base::Result<api::Answer> RevokeShare(const base::ContextPtr& ctx, const std::string& id,
                                        const std::string& share) override {
    return Relay().RevokeShare(ctx, id, share);
  }
  base::Result<api::Answer> ShowFolderInvites(const base::ContextPtr& ctx) override {
    return Relay().ShowFolderInvites(ctx);
  }
  base::Result<api::Answer> AnswerFolderInvite(const base::ContextPtr& ctx, const std::string& share,
                                               bool accept) override {
    return Relay().AnswerFolderInvite(ctx, share, accept);
  }
  base::Result<api::Answer> SendDeviceCommand(const base::ContextPtr& ctx, const std::string& device,
                                              const api::Document& body) override {
    return Relay().SendDeviceCommand(ctx, device, body);
  }
  base::Result<api::Answer> ShowNas(const base::ContextPtr& ctx) override { return Relay().ShowNas(ctx); }
  base::Result<api::Answer> AddNas(const base::ContextPtr& ctx, const api::Document& body) override {
    return Relay().AddNas(ctx, body);
  }
  base::Result<api::Answer> ChangeNas(const base::ContextPtr& ctx, const std::string& id,
                                      const api::Document& body) override {
    return Relay().ChangeNas(ctx, id, body);
  }
  base::Result<api::Answer> RemoveNas(const base::ContextPtr& ctx, const std::string& id) override {
    return Relay().RemoveNas(ctx, id);
  }

  base::Result<syncthing::Config> EngineConfig(const base::Context& ctx) override {
    if (auto* c = Locked(client)) return c->GetConfig(ctx);
    return NoEngine();
  }
  syncthing::FolderCompletion FolderCompletion(const base::Context& ctx, const std::string& id) override {
    if (auto* c = Locked(client)) return c->FolderStatus(ctx, id);
    return {100, NoEngine()};
  }
  base::Result<syncthing::FolderState> FolderState(const base::Context& ctx, const std::string& id) override {
    if (auto* c = Locked(client)) return c->GetFolderState(ctx, id);
    return NoEngine();
  }
  syncthing::FolderCompletion DeviceCompletion(const base::Context& ctx, const std::string& id,
                                               const std::string& device) override {
    if (auto* c = Locked(client)) return c->DeviceCompletion(ctx, id, device);
    return {100, NoEngine()};
  }
  base::Result<std::set<std::string>> ConnectedDevices(const base::Context& ctx) override {
    if (auto* c = Locked(client)) return c->ConnectedDevices(ctx);
    return NoEngine();
  }
  base::Status ForwardToEngine(const base::Context& ctx, const syncthing::ForwardRequest& req,
                               const syncthing::ForwardHeadSink& on_head,
                               const syncthing::ForwardBodySink& on_body) override {
    if (auto* c = Locked(client)) return c->Forward(ctx, req, on_head, on_body);
    return NoEngine();
  }
  // The version history as the agent's: the engine's folder ID only.
  base::Result<int> FolderKeepDays(const base::ContextPtr& ctx, const std::string& id) override {
    auto* c = Locked(client);
    if (c == nullptr) return NoEngine();
    auto cfg = c->GetConfig(*ctx);
    if (!cfg.ok()) return cfg.error();
    for (const auto& f : cfg->folders) {
      if (f.id == id) return syncthing::KeepDays(f);
    }
    return base::Error("no such folder", base::ErrorKind::kNotFound);
  }
  base::Status SetFolderKeepDays(const base::ContextPtr& ctx, const std::string& id, int days) override {
    (void)Record("SetFolderKeepDays(" + id + ", " + std::to_string(days) + ")", std::nullopt);
    if (auto* c = Locked(client)) return c->SetFolderVersioning(*ctx, id, days);
    return NoEngine();
  }
  base::Result<std::vector<syncthing::VersionedFile>> FolderVersions(const base::ContextPtr& ctx,
                                                                     const std::string& id) override {
    if (auto* c = Locked(client)) return c->FolderVersions(*ctx, id);
    return NoEngine();
  }
  base::Status RestoreVersion(const base::ContextPtr& ctx, const std::string& id, const std::string& path,
                              const std::string& version_time) override {
    (void)Record("RestoreVersion(" + id + ", " + path + ", " + version_time + ")", std::nullopt);
    if (auto* c = Locked(client)) return c->RestoreVersion(*ctx, id, path, version_time);
    return NoEngine();
  }
  // The conflicts as set; a resolution is recorded and answers resolved_path or resolve_error.
  base::Result<std::vector<syncthing::Conflict>> Conflicts(const base::ContextPtr&) override {
    base::MutexLock lock(mu);
    if (conflicts_error) return *conflicts_error;
    return conflicts;
  }
  base::Result<std::string> ResolveConflict(const base::ContextPtr&, const std::string& folder_id,
                                            const std::string& conflict_path, syncthing::Keep keep) override {
    const char* word = keep == syncthing::Keep::kOriginal   ? "original"
                       : keep == syncthing::Keep::kConflict ? "conflict"
                                                            : "both";
    (void)Record("ResolveConflict(" + folder_id + ", " + conflict_path + ", " + word + ")", std::nullopt);
    base::MutexLock lock(mu);
    if (resolve_error) return *resolve_error;
    return resolved_path;
  }

  NASMountState MountState(const std::string& id) override {
    base::MutexLock lock(mu);
    auto it = nas_states.find(id);
    return it == nas_states.end() ? NASMountState{} : it->second;
  }

 private:
  StubProvider& Relay() {
    base::MutexLock lock(mu);
    relay_.SetServerURL(relay_url.value_or(server_url));
    relay_.UseToken(auth_token);
    return relay_;
  }
  StubProvider relay_;  // its account calls only

  template <typename T>
  T Locked(const T& v) {
    base::MutexLock lock(mu);
    return v;
  }
  base::Status Record(std::string call, const std::optional<std::string>& err) {
    base::MutexLock lock(mu);
    calls.push_back(std::move(call));
    if (err) return base::Error(*err);
    return base::Ok();
  }
};

class FakeUpdater : public Updater {
 public:
  base::Mutex mu;
  UpdateState state GUARDED_BY(mu){"idle", "0.4.21", "", 0, "", ""};
  int triggers GUARDED_BY(mu) = 0;
  base::ContextPtr last_ctx GUARDED_BY(mu);

  UpdateState State() override {
    base::MutexLock lock(mu);
    return state;
  }
  void TriggerNow(const base::ContextPtr& ctx) override {
    base::MutexLock lock(mu);
    triggers++;
    last_ctx = ctx;
  }
};

// Hands out its notification once, as the menu-bar manager does.
class FakeTray : public TrayStatusSource {
 public:
  base::Mutex mu;
  std::string status GUARDED_BY(mu) = "Starting...";
  std::string notify GUARDED_BY(mu);

  TrayStatusResult TrayStatus() override {
    base::MutexLock lock(mu);
    TrayStatusResult r{status, notify};
    notify.clear();
    return r;
  }
};

// The login item and notification switches, and the sign-ins heard of.
class FakeDesktop : public Desktop {
 public:
  base::Mutex mu;
  DesktopSwitches switches GUARDED_BY(mu);
  std::optional<std::string> login_item_error GUARDED_BY(mu);
  int sign_ins GUARDED_BY(mu) = 0;

  DesktopSwitches Switches() override {
    base::MutexLock lock(mu);
    return switches;
  }
  base::Status SetStartAtLogin(bool on) override {
    base::MutexLock lock(mu);
    if (login_item_error) return base::Error(*login_item_error);
    switches.start_at_login = on;
    return base::Ok();
  }
  void SetNotifications(bool on) override {
    base::MutexLock lock(mu);
    switches.notifications = on;
  }
  void SignedIn() override {
    base::MutexLock lock(mu);
    sign_ins++;
  }
  int SignIns() {
    base::MutexLock lock(mu);
    return sign_ins;
  }
};

// A started server on an ephemeral port, shut down when the object goes.
struct Running {
  explicit Running(StateProvider* provider, ServerOptions options = {})
      : ctx(base::WithCancel(base::Context::Background())), server(std::make_unique<Server>(0, provider, options)) {}
  void Start() {
    auto st = server->Start(ctx);
    ASSERT_TRUE(st.ok()) << st.error().message();
    port = server->port();
  }
  ~Running() {
    ctx->Cancel();
    server->Wait();
  }

  base::ContextPtr ctx;
  std::unique_ptr<Server> server;
  int port = 0;
};

// A scripted server's requests as "METHOD target" lines, in order.
inline std::vector<std::string> RequestLines(const testing::FakeHttpServer& s) {
  std::vector<std::string> out;
  for (const auto& r : s.Requests()) out.push_back(r.method + " " + r.target);
  return out;
}

}  // namespace tavrin::ui::testutil

// The names every dashboard test uses, so that each test file need not repeat them.
namespace tavrin::ui {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using testing::FakeHttpServer;
using testing::FakeResponse;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::RecordedRequest;
using ::testing::StartsWith;
using testutil::Conn;
using testutil::Do;
using testutil::FakeDesktop;
using testutil::Get;
using testutil::Req;
using testutil::RequestLines;
using testutil::Response;
using testutil::Running;
using testutil::ScriptedProvider;
using testutil::Send;

}  // namespace tavrin::ui
