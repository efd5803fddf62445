#pragma once

// The local dashboard: an HTTP server on 127.0.0.1 that serves the embedded page and the JSON
// endpoints under "/ui/" that the page calls, and keeps the last 500 log lines for the log view.
// The endpoints are handled by area (status.h, account.h, folders.h, computers.h, nas.h, files.h,
// desktop.h); this is the plumbing: the routing table, the request checks, start and stop.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "logging/log.h"
#include "ui/attached.h"
#include "ui/background.h"
#include "ui/change_token.h"
#include "ui/log_buffer.h"
#include "ui/net.h"
#include "ui/provider.h"
#include "ui/router.h"
#include "ui/server_url.h"
#include "ui/stub_provider.h"

namespace tavrin::ui {

struct Request;
class ResponseWriter;
class StatusArea;
class AccountArea;
class FoldersArea;
class ComputersArea;
class NasArea;
class FilesArea;
class DesktopArea;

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
  void SetDownloadsURL(std::string url) { downloads_url_ = std::move(url); }

  // Listens and serves in tasks of its own; returns at once. When ctx ends the server shuts down
  // gracefully. Fails with "ui server: ..." when the port cannot be bound.
  base::Status Start(const base::ContextPtr& ctx);
  // Blocks until the server has shut down after its context ended; at once if it never started.
  void Wait();

  // The port listened on once started; the one asked for before.
  int port() const;

  // Every route, once started: what the tests that go over the whole table walk.
  const std::vector<Router::Entry>& Routes() const;

  // Adds one line to the log buffer; callable from any task. Never logs.
  void AppendLog(std::string line) override { logs_.Append(std::move(line)); }

 private:
  // Builds the areas and the router at Start, when what was attached is known.
  void AddRoutes(const base::ContextPtr& app_ctx);

  // Only a connection from a socket of this process's own user is served; others are logged, at
  // most once a minute.
  bool AcceptsPeer(int fd);
  // Server-wide request checks (Host, origin, the change token) and the body policy.
  bool CheckRequest(Request& r, ResponseWriter& w);
  bool StreamsBody(const Request& r) const;
  void ShutdownWhenDone(const base::ContextPtr& stop);

  int port_;
  StateProvider* provider_;
  std::unique_ptr<StubProvider> stub_;  // owned when no provider was given
  Updater* upd_ = nullptr;
  TrayStatusSource* tray_ = nullptr;
  Desktop* desktop_ = nullptr;
  std::string downloads_url_;
  ServerOptions options_;

  // What the areas share.
  std::unique_ptr<AccountAddress> address_;
  HttpClients clients_;
  LogBuffer logs_;
  Background background_;  // tasks that outlive their request; they end with the server

  std::unique_ptr<StatusArea> status_;
  std::unique_ptr<AccountArea> account_;
  std::unique_ptr<FoldersArea> folders_;
  std::unique_ptr<ComputersArea> computers_;
  std::unique_ptr<NasArea> nas_;
  std::unique_ptr<FilesArea> files_;
  std::unique_ptr<DesktopArea> desktop_area_;

  ChangeToken token_{""};  // made at Start; none matches until then
  std::unique_ptr<Router> router_;
  std::unique_ptr<HttpServer> srv_;

  base::ContextPtr stop_;  // ends when the application's context ends or the server is destroyed
  std::thread shutdown_task_;
  base::Mutex refusal_mu_;
  std::optional<base::Clock::time_point> last_refusal_log_ GUARDED_BY(refusal_mu_);

  base::Mutex done_mu_;
  base::CondVar done_cv_;
  bool done_ GUARDED_BY(done_mu_) = true;  // true until started, then again once shut down
};

std::unique_ptr<Server> NewServer(int port, StateProvider* provider);

}  // namespace tavrin::ui
