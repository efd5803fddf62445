// What the dashboard reads from and asks of the agent.
#include <algorithm>
#include <unordered_set>

#include "agent/agent.h"
#include "api/client.h"
#include "api/tokens.h"
#include "logging/log.h"
#include "syncthing/client.h"

namespace tavrin::agent {

std::string Agent::DeviceID() {
  base::MutexLock lock(mu_);
  return device_id_;
}

bool Agent::IsRunning() { return process_->IsRunning(); }

bool Agent::IsLoggedIn() {
  base::MutexLock lock(mu_);
  return !cfg_.auth_token.empty();
}

std::string Agent::ServerURL() {
  base::MutexLock lock(mu_);
  return cfg_.server_url;
}

void Agent::SetServerURL(const std::string& url) {
  std::string old = ServerURL();
  if (url == old) return;
  // Tokens go only to the server that issued them: its session ends before the move.
  if (IsLoggedIn()) {
    TLOG("[agent] account server changed from {} — signed out", old);
    Logout(ops_ctx_);
  }
  MoveServer(url);
}

void Agent::MoveServer(const std::string& url) {
  {
    base::MutexLock lock(mu_);
    cfg_.server_url = url;
  }
  server_->SetBaseURL(url);
  if (options_.pairing_url.empty()) pairing_->SetServerURL(url);
}

std::string Agent::AuthToken() {
  base::MutexLock lock(mu_);
  return cfg_.auth_token;
}

syncthing::Client* Agent::SyncthingClient() { return engine_.get(); }

bool Agent::SyncPaused() { return paused_; }

base::Status Agent::SetSyncPaused(const base::ContextPtr& ctx, bool paused) {
  paused_ = paused;
  if (desktop_ != nullptr) {
    if (base::Status st = desktop_->Update([&](config::DesktopPrefs& p) { p.sync_paused = paused; }); !st.ok()) {
      TLOG("[agent] save pause: {}", st.error().message());
    }
  }
  if (paused) {
    TLOG("[agent] syncing paused");
  } else {
    TLOG("[agent] syncing resumed");
  }
  return engine_->SetAllFoldersPaused(*ctx, paused);
}

void Agent::ApplyPause(const base::ContextPtr& ctx, bool also_resume) {
  bool paused = paused_;
  if (!paused && !also_resume) return;
  if (base::Status st = engine_->SetAllFoldersPaused(*ctx, paused); !st.ok() && !ctx->Done()) {
    TLOG("[agent] apply pause: {}", st.error().message());
  }
}

base::Status Agent::Register(const base::ContextPtr& ctx, const std::string& email, const std::string& password,
                             const std::string& display_name) {
  server_->SetBaseURL(ServerURL());
  return server_->Register(ctx, email, password, display_name);
}

base::Status Agent::Login(const base::ContextPtr& ctx, const std::string& email, const std::string& password,
                          const std::string& server_url) {
  auto resp = [&]() -> base::Result<api::LoginResponse> {
    const std::string configured = ServerURL();
    if (server_url.empty() || server_url == configured) {
      server_->SetBaseURL(configured);
      return server_->Login(ctx, email, password);
    }
    // Another server: asked on a client of its own, so that nothing else talks to it before it
    // has accepted the sign-in, and a refusal leaves the configured server as it was.
    api::Client other(server_url, "", options_.account_timeout);
    return other.Login(ctx, email, password);
  }();
  if (!resp.ok()) return resp.error();
  {
    base::MutexLock session(session_mu_);
    {
      base::MutexLock lock(mu_);
      ++session_gen_;
    }
    if (!server_url.empty() && server_url != ServerURL()) {
      // No dial in between may carry one server's token to the other.
      SetSessionToken("");
      MoveServer(server_url);
    }
    SetSessionToken(resp->access_token, resp->refresh_token);
    if (auto st = api::SaveTokens(cfg_.data_dir, resp->access_token, resp->refresh_token); !st.ok()) return st;
  }
  std::string id = DeviceID();
  if (!id.empty()) {
    // The request's context ends with the dashboard's answer, which would cancel the registration
    // before it is sent; the deferred registration that would make up for it runs only once, so a
    // later sign-in would leave this computer unregistered. The application's context lives on.
    base::ContextPtr task_ctx = ctx;
    {
      base::MutexLock lock(mu_);
      if (app_ctx_) task_ctx = app_ctx_;
    }
    tasks_.Go([this, ctx = task_ctx, id] {
      if (auto st = RegisterWithServer(ctx, id); !st.ok() && !ctx->Done()) {
        TLOG("[agent] post-login registration: {}", st.error().message());
      }
      if (std::string server_id = ServerDeviceId(); !server_id.empty()) (void)server_->Heartbeat(ctx, server_id);
    });
  }
  return base::Ok();
}

void Agent::Logout(const base::ContextPtr& ctx) {
  std::string access, refresh, url;
  base::ContextPtr task_ctx = ctx;
  {
    base::MutexLock session(session_mu_);
    {
      base::MutexLock lock(mu_);
      ++session_gen_;
      access = cfg_.auth_token;
      refresh = refresh_;
      url = cfg_.server_url;
      if (app_ctx_) task_ctx = app_ctx_;
    }
    SetSessionToken("");
    (void)api::SaveTokens(cfg_.data_dir, "", "");
  }
  if (access.empty()) return;
  // The tokens are already gone here; ending them at the server too is best effort, and the
  // dashboard's answer does not wait for it.
  tasks_.Go([ctx = base::WithTimeout(task_ctx, options_.account_timeout), url, access, refresh, this] {
    api::Client client(url, access, options_.account_timeout);
    if (auto st = client.Logout(ctx, refresh); !st.ok() && !base::Is(st.error(), base::ErrorKind::kCanceled)) {
      TLOG("[agent] sign-out at server: {}", st.error().message());
    }
  });
}

base::Status Agent::AddContact(const base::ContextPtr& ctx, const std::string& email) {
  return server_->AddContact(ctx, email);
}

ui::DeviceList Agent::Devices() {
  // Bounded on its own: a dashboard request must not hang on a slow account server.
  return FetchDevices(base::WithTimeout(base::Context::Background(), options_.list_bound));
}

ui::ContactList Agent::Contacts() {
  return FetchContacts(base::WithTimeout(base::Context::Background(), options_.list_bound));
}

ui::DeviceList Agent::FetchDevices(const base::ContextPtr& ctx) {
  std::uint64_t gen = SessionGeneration();
  auto devices = server_->ListDevices(ctx);
  std::vector<ui::DeviceInfo> out;
  if (!devices.ok()) return out;
  auto now = std::chrono::system_clock::now();
  out.reserve(devices->size());
  for (const auto& d : *devices) {
    ui::DeviceInfo info;
    info.id = d.id;
    info.name = d.name;
    info.username = d.username;
    info.platform = d.platform;
    info.syncthing_device_id = d.syncthing_device_id;
    info.agent_version = d.agent_version;
    info.last_seen_at = d.last_seen_at;
    info.is_online = d.last_seen_at.has_value() && now - *d.last_seen_at < options_.online_window;
    out.push_back(std::move(info));
  }
  Remember(gen, [&](ui::KnownAccount& known) { known.devices = out; });
  return out;
}

ui::ContactList Agent::FetchContacts(const base::ContextPtr& ctx) {
  std::uint64_t gen = SessionGeneration();
  auto contacts = server_->ListContacts(ctx);
  std::vector<ui::ContactInfo> out;
  if (!contacts.ok()) return out;
  std::unordered_set<std::string> online;
  if (auto ids = server_->OnlineContacts(ctx); ids.ok()) online.insert(ids->begin(), ids->end());
  out.reserve(contacts->size());
  for (const auto& c : *contacts) {
    out.push_back(ui::ContactInfo{c.id, c.email, c.display_name, c.mutual, online.count(c.id) > 0});
  }
  Remember(gen, [&](ui::KnownAccount& known) { known.contacts = out; });
  return out;
}

std::uint64_t Agent::SessionGeneration() {
  base::MutexLock lock(mu_);
  return session_gen_;
}

void Agent::Remember(std::uint64_t gen, const std::function<void(ui::KnownAccount&)>& update) {
  const auto now = Now();
  base::MutexLock lock(mu_);
  // Fetched for a session that has ended since: another account's, or nobody's.
  if (gen != session_gen_) return;
  base::MutexLock known(known_mu_);
  if (known_gen_ != gen) {
    known_ = {};
    known_gen_ = gen;
  }
  update(known_);
  known_at_ = now;
}

ui::KnownAccount Agent::LastKnownAccount() {
  const auto now = Now();
  ui::KnownAccount out;
  bool refresh = false;
  base::ContextPtr parent;
  {
    base::MutexLock lock(mu_);
    parent = app_ctx_ ? app_ctx_ : ops_ctx_;
    base::MutexLock known(known_mu_);
    bool current = known_gen_ == session_gen_;
    if (current) out = known_;
    refresh = !known_refreshing_ && (!current || !known_at_ || now - *known_at_ >= options_.known_account_age);
    known_refreshing_ = known_refreshing_ || refresh;
  }
  if (refresh) {
    tasks_.Go([this, ctx = base::WithTimeout(parent, options_.list_bound)] {
      (void)FetchDevices(ctx);
      (void)FetchContacts(ctx);
      base::MutexLock known(known_mu_);
      known_refreshing_ = false;
    });
  }
  return out;
}

}  // namespace tavrin::agent
