#include "agent/agent.h"

#include <utility>

#include "api/client.h"
#include "api/tokens.h"
#include "base/fs.h"
#include "logging/log.h"
#include "syncthing/binary.h"
#include "syncthing/client.h"
#include "syncthing/state.h"

namespace tavrin::agent {

bool RefreshRejected(const base::Error& err) {
  int status = base::HttpStatusOf(err);
  // 408 and 429 say nothing about the token: the server is busy, ask again later.
  return status >= 400 && status < 500 && status != 408 && status != 429;
}

base::Result<std::unique_ptr<Agent>> Agent::New(config::Config& cfg, Options options) {
  auto key = syncthing::LoadOrCreateAPIKey(cfg.DataDir);
  if (!key.ok()) return base::Wrapf(key.error(), "api key");
  cfg.SyncthingAPIKey = *key;
  auto binary = syncthing::ResolveBinary();
  if (!binary.ok()) return binary.error();
  TLOG("[agent] syncthing binary: {}", *binary);
  std::string savedAccess, savedRefresh;
  if (auto saved = api::LoadTokens(cfg.DataDir); saved.ok()) {
    savedAccess = saved->Access;
    savedRefresh = saved->Refresh;
  }
  return std::unique_ptr<Agent>(
      new Agent(cfg, std::move(options), *binary, *key, savedAccess, std::move(savedRefresh)));
}

Agent::Agent(config::Config& cfg, Options options, std::string binary, const std::string& apiKey,
             const std::string& savedAccess, std::string savedRefresh)
    : cfg_(cfg), options_(std::move(options)), refresh_(std::move(savedRefresh)) {
  syncthing::ProcessOptions processOptions = options_.process;
  processOptions.record_path = base::JoinPath(cfg_.DataDir, "st_engine.json");
  process_ = std::make_unique<syncthing::Process>(std::move(binary), cfg_.SyncthingDataDir, cfg_.SyncthingPort,
                                                  apiKey, processOptions);
  st_ = std::make_unique<syncthing::Client>(syncthing::Client::BaseURLForPort(cfg_.SyncthingPort), apiKey,
                                            options_.engine_timeout);
  server_ = std::make_unique<api::Client>(cfg_.ServerURL, savedAccess, options_.account_timeout);
  pairing_ = std::make_unique<pairing::PairingClient>(
      options_.pairing_url.empty() ? cfg_.ServerURL : options_.pairing_url, savedAccess, options_.pairing);
  pairing_->OnPairRequest = [this](const pairing::PairRequest& req) { handleIncomingPairRequest(req); };
  pairing_->OnPairAccepted = [this](const std::string& user, const std::string& id) { handlePairAccepted(user, id); };
  pairing_->OnPairRejected = [this](const std::string& user) { handlePairRejected(user); };
}

Agent::~Agent() {
  // The engine's ready tasks call into the agent: stop them before the members go.
  process_.reset();
  tasks_.Wait();
}

void Agent::SetUpgradeTrigger(UpgradeTrigger* upd) { upd_ = upd; }

Agent::Snapshot Agent::snapshot() {
  std::lock_guard lock(mu_);
  return Snapshot{cfg_.AuthToken, deviceID_, serverDeviceID_};
}

std::string Agent::serverDeviceID() {
  std::lock_guard lock(mu_);
  return serverDeviceID_;
}

void Agent::setSessionToken(const std::string& token, const std::string& refresh) {
  {
    std::lock_guard lock(mu_);
    cfg_.AuthToken = token;
    refresh_ = refresh;
    restorePending_ = false;
  }
  server_->SetToken(token);
  pairing_->SetToken(token);
}

void Agent::RestoreSession() {
  auto saved = api::LoadTokens(cfg_.DataDir);
  if (!saved.ok() || saved->Access.empty()) {
    TLOG("[main] no saved session — login via browser");
    return;
  }
  std::string serverURL;
  {
    std::lock_guard lock(mu_);
    serverURL = cfg_.ServerURL;
  }
  api::Client client(serverURL, saved->Access, options_.account_timeout);
  auto fresh = client.RefreshToken(base::Context::Background(), saved->Refresh);
  if (!fresh.ok() && RefreshRejected(fresh.error())) {
    TLOG("[main] session expired — login via browser");
    return;
  }
  if (!fresh.ok()) {
    // The server could not be asked: the session is not lost. The refresh loop completes the
    // restore once the server answers; until then the tokens stay as they are.
    TLOG("[main] session restore failed: {} — will retry", fresh.error().message());
    std::lock_guard lock(mu_);
    restorePending_ = true;
    return;
  }
  std::lock_guard session(sessionMu_);
  setSessionToken(fresh->Access, fresh->Refresh);
  if (auto st = api::SaveTokens(cfg_.DataDir, fresh->Access, fresh->Refresh); !st.ok()) {
    TLOG("[agent] save session: {} — kept in memory", st.error().message());
  }
  TLOG("[main] session restored");
}

void Agent::EndLeftoverEngine(const base::ContextPtr& ctx) { process_->EndLeftover(ctx); }

base::Status Agent::Run(const base::ContextPtr& ctx) {
  {
    std::lock_guard lock(mu_);
    appCtx_ = ctx;
  }
  process_->OnReady = [this, ctx] {
    if (auto st = onSyncthingReady(ctx); !st.ok() && !ctx->Done()) {
      TLOG("[agent] post-start setup failed: {}", st.error().message());
    }
  };
  process_->OnCrash = [](const base::Error& err) { TLOG("[agent] syncthing crashed: {}", err.message()); };
  TLOG("[agent] starting syncthing...");
  if (auto st = process_->Start(ctx); !st.ok()) return base::Wrapf(st.error(), "start syncthing");
  tasks_.Go([this, ctx] { pairingLoop(ctx); });
  tasks_.Go([this, ctx] { heartbeatLoop(ctx); });
  tasks_.Go([this, ctx] { tokenRefreshLoop(ctx); });
  tasks_.Go([this, ctx] { commandPollLoop(ctx); });
  tasks_.Go([this, ctx] { nasLoop(ctx); });
  ctx->Wait();
  TLOG("[agent] shutting down...");
  process_->Stop();
  tasks_.Wait();
  return base::Ok();
}

base::Status Agent::onSyncthingReady(const base::ContextPtr& ctx) {
  auto id = st_->DeviceID(*ctx);
  if (!id.ok()) return base::Wrapf(id.error(), "read device id");
  bool again = false;
  {
    std::lock_guard lock(mu_);
    deviceID_ = *id;
    again = readyOnce_;
  }
  TLOG("[agent] syncthing device ID: {}", *id);
  (void)syncthing::SaveDeviceID(cfg_.DataDir, *id);

  if (auto st = st_->FixListenAddresses(*ctx); !st.ok()) {
    TLOG("[agent] fix listen addresses: {}", st.error().message());
  }
  if (auto st = st_->ApplyDefaultOptions(*ctx); !st.ok()) {
    TLOG("[agent] apply default options: {}", st.error().message());
  }

  if (again) {
    TLOG("[agent] syncthing restarted — skipping folder re-init (already configured)");
  } else {
    std::string base = sharedFolderBase();
    std::string shared = base::JoinPath(base, "syncthing");
    if (auto st = base::MkdirAll(shared, 0755); !st.ok()) return base::Wrapf(st.error(), "create shared folder dir");
    if (auto st = st_->EnsureSharedFolder(*ctx, shared); !st.ok()) {
      return base::Wrapf(st.error(), "ensure shared folder");
    }
    TLOG("[agent] shared folder ready: {}", shared);
    tasks_.Go([base] { pinToSidebar(base); });
  }

  bool startLoops = false;
  std::string token;
  {
    std::lock_guard lock(mu_);
    readyOnce_ = true;
    // A relaunch keeps the loops of the first launch: they outlive the engine process.
    startLoops = !loopsStarted_;
    loopsStarted_ = true;
    token = cfg_.AuthToken;
  }
  if (startLoops) {
    tasks_.Go([this, ctx] { autoSyncDevicesLoop(ctx); });
    tasks_.Go([this, ctx] { autoSyncFoldersLoop(ctx); });
  }

  if (!token.empty()) {
    if (auto st = registerWithServer(ctx, *id); !st.ok() && !ctx->Done()) {
      TLOG("[agent] server registration failed (will retry): {}", st.error().message());
      tasks_.Go([this, ctx] { retryRegistration(ctx); });
    }
  } else {
    tasks_.Go([this, ctx] { deferredRegistration(ctx); });
  }
  return base::Ok();
}

base::Status Agent::registerWithServer(const base::ContextPtr& ctx, const std::string& deviceID) {
  auto dev = server_->RegisterDevice(ctx, deviceID);
  if (!dev.ok()) return dev.error();
  onRegistered(dev->ID);
  return base::Ok();
}

void Agent::onRegistered(const std::string& serverID) {
  {
    std::lock_guard lock(mu_);
    serverDeviceID_ = serverID;
  }
  TLOG("[agent] registered with server, device ID: {}", serverID);
  // The folder loop's first pass ran before this registration and found nothing to do; give it one
  // pass now instead of at its next tick.
  {
    std::lock_guard lock(wakeMu_);
    folderWake_ = true;
  }
  wakeCv_.notify_all();
}

void Agent::retryRegistration(const base::ContextPtr& ctx) {
  while (ctx->Sleep(options_.registration_retry)) {
    Snapshot s = snapshot();
    if (s.authToken.empty()) continue;
    if (registerWithServer(ctx, s.deviceID).ok()) {
      TLOG("[agent] server registration succeeded on retry");
      return;
    }
  }
}

void Agent::deferredRegistration(const base::ContextPtr& ctx) {
  while (ctx->Sleep(options_.deferred_registration)) {
    Snapshot s = snapshot();
    if (s.authToken.empty() || !s.serverDeviceID.empty()) continue;
    if (auto st = registerWithServer(ctx, s.deviceID); !st.ok()) {
      if (!ctx->Done()) TLOG("[agent] deferred registration: {}", st.error().message());
      continue;
    }
    TLOG("[agent] deferred registration succeeded");
    return;
  }
}

}  // namespace tavrin::agent
