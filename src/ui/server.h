#pragma once

// The local dashboard: an HTTP server on 127.0.0.1 that serves the embedded page and the JSON
// endpoints under "/ui/" that the page calls, relays to the account server and to the engine, and
// keeps the last 500 log lines for the log view.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "base/error.h"
#include "logging/log.h"
#include "ui/attached.h"
#include "ui/net.h"
#include "ui/provider.h"
#include "ui/stub_provider.h"

namespace tavrin::base {
class HttpClient;
}

namespace tavrin::ui {

struct Request;
class ResponseWriter;
class Router;

struct ServerOptions {
  HttpLimits limits;
  base::Duration folder_state_refresh = std::chrono::seconds(15);  // the engine is asked no more often per folder
};

class Server : public logging::LogAppender {
 public:
  // provider may be null: a StubProvider then stands in. Nothing listens until Start.
  Server(int port, StateProvider* provider, ServerOptions options = {});
  ~Server() override;  // shuts down and waits, if still serving
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Attached by the process entry before Start and never changed afterwards.
  void SetUpdater(Updater* updater) { upd_ = updater; }
  void SetTray(TrayStatusSource* source) { tray_ = source; }
  void SetDesktop(Desktop* desktop) { desktop_ = desktop; }
  // The downloads server's base URL: the built-in address unless a test points it elsewhere.
  void SetDownloadsURL(std::string url);

  // Listens and serves in tasks of its own; returns at once. When ctx ends the server shuts down
  // gracefully. Fails with "ui server: ..." when the port cannot be bound.
  base::Status Start(const base::ContextPtr& ctx);
  // Blocks until the server has shut down after its context ended; at once if it never started.
  void Wait();

  // The port listened on once started; the one asked for before.
  int port() const;

  // Adds one line to the log buffer; callable from any task. Never logs.
  void AppendLog(std::string line) override;

 private:
  using Json = nlohmann::json;
  using Method = void (Server::*)(Request&, ResponseWriter&);
  struct Route {
    const char* method;  // "*": any method
    const char* pattern;
    Method handler;
  };
  static const Route kRoutes[];
  // Builds the router at Start, when what was attached (SetDesktop) is known.
  void AddRoutes();
  // An empty 200, and the 404 of a path no endpoint claims, for routes that answer so.
  void HandleNothing(Request& r, ResponseWriter& w);
  void HandleNotFound(Request& r, ResponseWriter& w);

  // Only a connection from a socket of this process's own user is served; others are logged, at
  // most once a minute.
  bool AcceptsPeer(int fd);
  // Server-wide request checks (Host, origin) and the body policy.
  bool CheckRequest(Request& r, ResponseWriter& w);
  bool StreamsBody(const Request& r) const;
  void ShutdownWhenDone(const base::ContextPtr& stop);
  // Runs work in a task that outlives the request; its context ends with the server.
  void GoBackground(std::function<void(const base::ContextPtr&)> work);

  // Page and log buffer (page.cc, server.cc).
  void HandlePage(Request& r, ResponseWriter& w);
  void HandleLogs(Request& r, ResponseWriter& w);

  // Status, settings and update (status.cc).
  void HandleStatus(Request& r, ResponseWriter& w);
  // What the page polls to reload a view the account's changes concern.
  void HandleHints(Request& r, ResponseWriter& w);
  void HandleDevices(Request& r, ResponseWriter& w);
  void HandleContacts(Request& r, ResponseWriter& w);
  void HandleContactAdd(Request& r, ResponseWriter& w);
  void HandleSettings(Request& r, ResponseWriter& w);
  void HandleUpdateState(Request& r, ResponseWriter& w);
  void HandleUpdateCheck(Request& r, ResponseWriter& w);
  void HandleTrayStatus(Request& r, ResponseWriter& w);
  void HandleLatestVersion(Request& r, ResponseWriter& w);

  // Pause, login item and notification switches (desktop.cc).
  void HandlePause(Request& r, ResponseWriter& w);
  void HandleResume(Request& r, ResponseWriter& w);
  void SetPaused(Request& r, ResponseWriter& w, bool paused);
  void HandleDesktopSettings(Request& r, ResponseWriter& w);
  void HandleDesktopSettingsSet(Request& r, ResponseWriter& w);
  void HandleNoDesktop(Request& r, ResponseWriter& w);
  // The menu bar's line per engine folder: label (the ID when none) and state; [] without engine.
  nlohmann::ordered_json FolderLines(const base::Context& ctx, bool paused);

  // Account (account.cc).
  void HandleRegister(Request& r, ResponseWriter& w);
  void HandleLogin(Request& r, ResponseWriter& w);
  void HandleAuth(Request& r, ResponseWriter& w);
  void HandleMe(Request& r, ResponseWriter& w);
  void HandleLogout(Request& r, ResponseWriter& w);
  base::Status ProxyLogin(const base::ContextPtr& ctx, const std::string& base, const std::string& email,
                          const std::string& password);
  // Asks the account server at base for an answer, any answer below 500 (server_url.cc).
  base::Status ProbeServer(const base::ContextPtr& ctx, const std::string& base);
  void HandleServerCheck(Request& r, ResponseWriter& w);

  // Folders, shares, invitations and device commands (relay.cc).
  void HandleFolders(Request& r, ResponseWriter& w);
  void HandleFolderAdd(Request& r, ResponseWriter& w);
  void HandleFolder(Request& r, ResponseWriter& w);
  void HandleFolderUpdate(Request& r, ResponseWriter& w);
  void HandleFolderDelete(Request& r, ResponseWriter& w);
  void HandleFolderPathSet(Request& r, ResponseWriter& w);
  void HandleFolderPathDelete(Request& r, ResponseWriter& w);
  void HandleFolderShares(Request& r, ResponseWriter& w);
  void HandleFolderShareAdd(Request& r, ResponseWriter& w);
  void HandleFolderShareDelete(Request& r, ResponseWriter& w);
  void HandleFolderInvites(Request& r, ResponseWriter& w);
  void HandleFolderInviteAccept(Request& r, ResponseWriter& w);
  void HandleFolderInviteReject(Request& r, ResponseWriter& w);
  void AnswerFolderInvite(Request& r, ResponseWriter& w, bool accept);
  void HandleDeviceCommand(Request& r, ResponseWriter& w);

  // Network shares (nas.cc).
  void HandleNas(Request& r, ResponseWriter& w);
  void HandleNasAdd(Request& r, ResponseWriter& w);
  void HandleNasChange(Request& r, ResponseWriter& w);
  void HandleNasRemove(Request& r, ResponseWriter& w);
  void HandleNasTest(Request& r, ResponseWriter& w);

  // Engine proxy, files and pairing (engine.cc).
  void HandleSyncthingProxy(Request& r, ResponseWriter& w);
  void HandleFiles(Request& r, ResponseWriter& w);
  void HandleShareLink(Request& r, ResponseWriter& w);
  // The share link's older path forms: more segments before the file's ID, or a trailing slash.
  void HandleOldShareLink(Request& r, ResponseWriter& w);
  void AnswerShareLink(Request& r, ResponseWriter& w, const std::string& file_id);
  void HandlePair(Request& r, ResponseWriter& w);
  void HandlePairManual(Request& r, ResponseWriter& w);
  // Each engine folder's sync state (folder_state.cc).
  void HandleFolderStates(Request& r, ResponseWriter& w);
  // Upload into a synced folder (upload.cc).
  void HandleUpload(Request& r, ResponseWriter& w);

  // The account server's base URL: the dashboard's own, else the provider's.
  std::string RelayBase();
  // The shared client for a URL: direct for loopback addresses, else through any configured proxy.
  const base::HttpClient& ClientFor(const std::string& url) const;

  int port_;
  StateProvider* provider_;
  std::unique_ptr<StubProvider> stub_;  // owned when no provider was given
  Updater* upd_ = nullptr;
  base::ContextPtr app_ctx_;
  TrayStatusSource* tray_ = nullptr;
  Desktop* desktop_ = nullptr;
  ServerOptions options_;
  std::unique_ptr<Router> router_;
  std::unique_ptr<HttpServer> srv_;

  std::mutex mu_;  // guards server_url_, downloads_url_
  std::string server_url_;
  std::string downloads_url_;

  std::mutex log_mu_;  // guards log_lines_, log_gen_, log_cache_, log_cache_gen_
  std::deque<std::string> log_lines_;
  // The log view polls far more often than lines arrive: the encoded answer is kept until the
  // buffer changes.
  std::uint64_t log_gen_ = 0;
  std::shared_ptr<const std::string> log_cache_;
  std::uint64_t log_cache_gen_ = 0;

  std::unique_ptr<base::HttpClient> http_;         // no time limit of its own; proxies from the environment
  std::unique_ptr<base::HttpClient> direct_http_;  // the same, always direct (loopback peers)

  // Tasks that outlive their request. They end with the server, which waits for them; each is
  // detached and counted, so a long run does not pile up finished threads.
  base::ContextPtr background_ = base::WithCancel(base::Context::Background());
  std::mutex background_mu_;
  std::condition_variable background_cv_;
  int background_running_ = 0;  // guarded by background_mu_
  void WaitBackground();
  base::ContextPtr stop_;  // ends when app_ctx_ ends or the server is destroyed
  std::thread shutdown_task_;
  std::mutex refusal_mu_;
  std::optional<base::Clock::time_point> last_refusal_log_;  // guarded by refusal_mu_

  struct FolderStateEntry {
    base::Clock::time_point at;
    std::shared_ptr<const nlohmann::ordered_json> entry;
  };
  std::mutex folder_state_mu_;                             // guards folder_states_
  std::map<std::string, FolderStateEntry> folder_states_;  // by engine folder ID

  std::mutex done_mu_;
  std::condition_variable done_cv_;
  bool done_ = true;  // true until started, then again once shut down
};

std::unique_ptr<Server> NewServer(int port, StateProvider* provider);

// An account server address the user typed, as a base URL without a trailing slash, or why it is
// refused: it must be an absolute http(s) URL without user, query or fragment, and plain http only
// for a loopback host (127.0.0.0/8, ::1, localhost), so that passwords and tokens never cross a
// network in clear.
base::Result<std::string> CheckServerURL(const std::string& url);

}  // namespace tavrin::ui
