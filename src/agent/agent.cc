// The agent's start-up, session, engine readiness, registration and the wake-ups of its loops.
#include "agent/agent.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "api/client.h"
#include "api/tokens.h"
#include "base/fs.h"
#include "base/random.h"
#include "base/strings.h"
#include "identity/identity.h"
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
  auto key = syncthing::LoadOrCreateAPIKey(cfg.data_dir);
  if (!key.ok()) return base::Wrapf(key.error(), "api key");
  cfg.syncthing_api_key = *key;
  auto binary = syncthing::ResolveBinary();
  if (!binary.ok()) return binary.error();
  TLOG("[agent] syncthing binary: {}", *binary);
  std::string saved_access, saved_refresh;
  if (auto saved = api::LoadTokens(cfg.data_dir); saved.ok()) {
    saved_access = saved->access;
    saved_refresh = saved->refresh;
  }
  return std::unique_ptr<Agent>(
      new Agent(cfg, std::move(options), *binary, *key, saved_access, std::move(saved_refresh)));
}

Agent::Agent(config::Config& cfg, Options options, std::string binary, const std::string& api_key,
             const std::string& saved_access, std::string saved_refresh)
    : cfg_(cfg), options_(std::move(options)), refresh_(std::move(saved_refresh)) {
  syncthing::ProcessOptions process_options = options_.process;
  process_options.record_path = base::JoinPath(cfg_.data_dir, "st_engine.json");
  process_ = std::make_unique<syncthing::Process>(std::move(binary), cfg_.syncthing_data_dir, cfg_.syncthing_port,
                                                  api_key, process_options);
  engine_ = std::make_unique<syncthing::Client>(syncthing::Client::BaseURLForPort(cfg_.syncthing_port), api_key,
                                                options_.engine_timeout);
  conflicts_ = std::make_unique<syncthing::ConflictWatch>(*engine_, [this] { return DeviceID(); });
  conflicts_->on_new = [this](const std::string& folder_id, const std::string& path) {
    NotifyConflict(folder_id, path);
  };
  server_ = std::make_unique<api::Client>(cfg_.server_url, saved_access, options_.account_timeout);
  pairing_ = std::make_unique<pairing::PairingClient>(
      options_.pairing_url.empty() ? cfg_.server_url : options_.pairing_url, saved_access, options_.pairing);
  pairing_->on_pair_request = [this](const pairing::PairRequest& req) { HandleIncomingPairRequest(req); };
  pairing_->on_pair_accepted = [this](const std::string& user, const std::string& id) { HandlePairAccepted(user, id); };
  pairing_->on_pair_rejected = [this](const std::string& user) { HandlePairRejected(user); };
  pairing_->on_sync_hint = [this](const std::vector<std::string>& topics) { OnSyncHint(topics); };
  // What changed while the connection was down sent no hint: every loop takes a look.
  pairing_->on_connected = [this] { OnSyncHint({"devices", "folders", "commands", "invites"}); };
}

Agent::~Agent() {
  // The engine's ready tasks call into the agent: stop them before the members go.
  process_.reset();
  ops_ctx_->Cancel();
  tasks_.Wait();
}

void Agent::SetUpgradeTrigger(UpgradeTrigger* upd) { upd_ = upd; }

void Agent::SetNotify(std::function<void(const std::string&, const std::string&)> notify) {
  notify_ = std::move(notify);
}

void Agent::Notify(const std::string& kind, const std::string& text) {
  if (notify_) notify_(kind, text);
}

void Agent::SetDesktopSettings(config::DesktopSettings* settings) {
  desktop_ = settings;
  paused_ = settings != nullptr && settings->Get().sync_paused;
}

Agent::Snapshot Agent::TakeSnapshot() {
  base::MutexLock lock(mu_);
  return Snapshot{cfg_.auth_token, device_id_, server_device_id_};
}

std::string Agent::ServerDeviceId() {
  base::MutexLock lock(mu_);
  return server_device_id_;
}

void Agent::SetSessionToken(const std::string& token, const std::string& refresh) {
  {
    base::MutexLock lock(mu_);
    cfg_.auth_token = token;
    refresh_ = refresh;
    restore_pending_ = false;
  }
  server_->SetToken(token);
  pairing_->SetToken(token);
}

void Agent::RestoreSession() {
  auto saved = api::LoadTokens(cfg_.data_dir);
  if (!saved.ok() || saved->access.empty()) {
    TLOG("[main] no saved session — login via browser");
    return;
  }
  std::string server_url;
  {
    base::MutexLock lock(mu_);
    server_url = cfg_.server_url;
  }
  api::Client client(server_url, saved->access, options_.account_timeout);
  auto fresh = client.RefreshToken(base::Context::Background(), saved->refresh);
  if (!fresh.ok() && RefreshRejected(fresh.error())) {
    TLOG("[main] session expired — login via browser");
    return;
  }
  if (!fresh.ok()) {
    // The server could not be asked: the session is not lost. The refresh loop completes the
    // restore once the server answers; until then the tokens stay as they are.
    TLOG("[main] session restore failed: {} — will retry", fresh.error().message());
    base::MutexLock lock(mu_);
    restore_pending_ = true;
    return;
  }
  base::MutexLock session(session_mu_);
  SetSessionToken(fresh->access, fresh->refresh);
  if (auto st = api::SaveTokens(cfg_.data_dir, fresh->access, fresh->refresh); !st.ok()) {
    TLOG("[agent] save session: {} — kept in memory", st.error().message());
  }
  TLOG("[main] session restored");
}

void Agent::EndLeftoverEngine(const base::ContextPtr& ctx) { process_->EndLeftover(ctx); }

base::Status Agent::Run(const base::ContextPtr& ctx) {
  {
    base::MutexLock lock(mu_);
    app_ctx_ = ctx;
  }
  process_->on_ready = [this, ctx] { SetUpEngine(ctx); };
  process_->on_crash = [](const base::Error& err) { TLOG("[agent] syncthing crashed: {}", err.message()); };
  TLOG("[agent] starting syncthing...");
  if (auto st = process_->Start(ctx); !st.ok()) return base::Wrapf(st.error(), "start syncthing");
  tasks_.Go([this, ctx] { PairingLoop(ctx); });
  tasks_.Go([this, ctx] { HeartbeatLoop(ctx); });
  tasks_.Go([this, ctx] { TokenRefreshLoop(ctx); });
  tasks_.Go([this, ctx] { CommandPollLoop(ctx); });
  tasks_.Go([this, ctx] { NasLoop(ctx); });
  ctx->Wait();
  TLOG("[agent] shutting down...");
  process_->Stop();
  tasks_.Wait();
  return base::Ok();
}

void Agent::SetUpEngine(const base::ContextPtr& ctx) {
  int generation = 0;
  {
    base::MutexLock lock(mu_);
    generation = ++setup_generation_;
  }
  constexpr base::Duration kLongestWait = std::chrono::seconds(30);
  base::Duration wait = options_.setup_retry;
  for (;;) {
    base::Status st = OnSyncthingReady(ctx);
    if (st.ok() || ctx->Done()) return;
    {
      base::MutexLock lock(mu_);
      if (generation != setup_generation_) return;
    }
    // A transient fault (the engine's API restarting, a slow disk) must not leave the engine unused.
    TLOG("[agent] post-start setup failed: {} — retrying in {}", st.error().message(), base::FormatDuration(wait));
    if (!ctx->Sleep(wait)) return;
    wait = std::min(wait * 2, kLongestWait);
  }
}

base::Status Agent::OnSyncthingReady(const base::ContextPtr& ctx) {
  auto id = engine_->DeviceID(*ctx);
  if (!id.ok()) return base::Wrapf(id.error(), "read device id");
  // An engine that started afresh from an unreadable configuration has nothing of ours in it: set
  // up as at the first launch, until that succeeds.
  const bool fresh = process_->TakeFreshConfig();
  bool again = false;
  {
    base::MutexLock lock(mu_);
    device_id_ = *id;
    if (fresh) ready_once_ = false;
    again = ready_once_;
  }
  TLOG("[agent] syncthing device ID: {}", *id);
  (void)syncthing::SaveDeviceID(cfg_.data_dir, *id);

  if (auto st = engine_->FixListenAddresses(*ctx); !st.ok()) {
    TLOG("[agent] fix listen addresses: {}", st.error().message());
  }
  if (auto st = engine_->ApplyDefaultOptions(*ctx); !st.ok()) {
    TLOG("[agent] apply default options: {}", st.error().message());
  }

  if (again) {
    TLOG("[agent] syncthing restarted — skipping folder re-init (already configured)");
  } else {
    std::string base = SharedFolderBase();
    std::string shared = base::JoinPath(base, "syncthing");
    if (auto st = base::MkdirAll(shared, 0755); !st.ok()) return base::Wrapf(st.error(), "create shared folder dir");
    if (auto st = engine_->EnsureSharedFolder(*ctx, shared); !st.ok()) {
      return base::Wrapf(st.error(), "ensure shared folder");
    }
    TLOG("[agent] shared folder ready: {}", shared);
  }
  ApplyPause(ctx, true);

  bool start_loops = false;
  std::string token;
  {
    base::MutexLock lock(mu_);
    ready_once_ = true;
    // A relaunch keeps the loops of the first launch: they outlive the engine process.
    start_loops = !loops_started_;
    loops_started_ = true;
    token = cfg_.auth_token;
  }
  if (start_loops) {
    tasks_.Go([this, ctx] { AutoSyncDevicesLoop(ctx); });
    tasks_.Go([this, ctx] { AutoSyncFoldersLoop(ctx); });
    tasks_.Go([this, ctx] { EngineEventsLoop(ctx); });
  } else if (!again) {
    Wake({Loop::kDevices, Loop::kFolders});  // the running loops put back the account's part at once
  }

  if (!token.empty()) {
    if (auto st = RegisterWithServer(ctx, *id); !st.ok() && !ctx->Done()) {
      TLOG("[agent] server registration failed (will retry): {}", st.error().message());
      tasks_.Go([this, ctx] { RetryRegistration(ctx); });
    }
  } else {
    tasks_.Go([this, ctx] { DeferredRegistration(ctx); });
  }
  return base::Ok();
}

base::Status Agent::RegisterWithServer(const base::ContextPtr& ctx, const std::string& device_id) {
  // The server takes the engine ID only with proof that this computer holds the engine's key; one
  // from before proofs asks for none.
  auto nonce = server_->DeviceChallenge(ctx);
  if (!nonce.ok()) return nonce.error();
  std::optional<api::DeviceProof> proof;
  if (*nonce) {
    auto signed_nonce = identity::Prove(cfg_.syncthing_data_dir, **nonce, device_id);
    if (!signed_nonce.ok()) return base::Wrapf(signed_nonce.error(), "prove engine device ID");
    proof =
        api::DeviceProof{std::move(signed_nonce->certificate_pem), **nonce, base::HexEncode(signed_nonce->signature)};
  }
  auto dev = server_->RegisterDevice(ctx, device_id, proof);
  if (!dev.ok()) return dev.error();
  OnRegistered(dev->id);
  return base::Ok();
}

void Agent::OnRegistered(const std::string& server_id) {
  {
    base::MutexLock lock(mu_);
    server_device_id_ = server_id;
  }
  TLOG("[agent] registered with server, device ID: {}", server_id);
  // The folder loop's first pass ran before this registration and found nothing to do; give it one
  // pass now instead of at its next tick.
  Wake({Loop::kFolders});
}

void Agent::Wake(std::initializer_list<Loop> loops) {
  {
    base::MutexLock lock(wake_mu_);
    for (Loop l : loops) wake_[static_cast<int>(l)] = true;
  }
  wake_cv_.NotifyAll();
}

void Agent::OnSyncHint(const std::vector<std::string>& topics) {
  {
    base::MutexLock lock(wake_mu_);
    hints_.seq++;
    for (const auto& t : topics) hints_.topics[t]++;
  }
  for (const auto& t : topics) {
    if (t == "devices")
      Wake({Loop::kDevices});
    else if (t == "folders")
      Wake({Loop::kFolders});
    else if (t == "commands")
      Wake({Loop::kCommands});
  }
  base::ContextPtr ctx;
  {
    base::MutexLock lock(mu_);
    ctx = app_ctx_;
  }
  if (ctx && std::find(topics.begin(), topics.end(), "invites") != topics.end()) {
    tasks_.Go([this, ctx] { NotifyNewInvites(ctx); });
  }
}

ui::HintState Agent::Hints() {
  base::MutexLock lock(wake_mu_);
  return hints_;
}

void Agent::SyncSoon() { Wake({Loop::kFolders, Loop::kDevices}); }

bool Agent::WaitTick(const base::ContextPtr& ctx, Loop loop, base::Duration period, base::Clock::time_point& next) {
  base::CancelRegistration reg(ctx, [this] {
    base::MutexLock lock(wake_mu_);
    wake_cv_.NotifyAll();
  });
  const int i = static_cast<int>(loop);
  base::MutexLock lock(wake_mu_);
  for (;;) {
    if (ctx->Done()) return false;
    if (wake_[i]) {
      wake_[i] = false;
      return true;
    }
    auto now = base::Clock::now();
    if (now >= next) {
      // Ticks missed during a long pass are dropped; the schedule keeps its phase.
      while (next <= now) next += period;
      return true;
    }
    (void)wake_cv_.WaitUntil(wake_mu_, next);
  }
}

void Agent::RetryRegistration(const base::ContextPtr& ctx) {
  while (ctx->Sleep(options_.registration_retry)) {
    Snapshot s = TakeSnapshot();
    if (s.auth_token.empty()) continue;
    if (RegisterWithServer(ctx, s.device_id).ok()) {
      TLOG("[agent] server registration succeeded on retry");
      return;
    }
  }
}

void Agent::DeferredRegistration(const base::ContextPtr& ctx) {
  while (ctx->Sleep(options_.deferred_registration)) {
    Snapshot s = TakeSnapshot();
    if (s.auth_token.empty() || !s.server_device_id.empty()) continue;
    if (auto st = RegisterWithServer(ctx, s.device_id); !st.ok()) {
      if (!ctx->Done()) TLOG("[agent] deferred registration: {}", st.error().message());
      continue;
    }
    TLOG("[agent] deferred registration succeeded");
    return;
  }
}

}  // namespace tavrin::agent
