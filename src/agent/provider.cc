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
  std::lock_guard lock(mu_);
  return deviceID_;
}

bool Agent::IsRunning() { return process_->IsRunning(); }

bool Agent::IsLoggedIn() {
  std::lock_guard lock(mu_);
  return !cfg_.AuthToken.empty();
}

std::string Agent::ServerURL() {
  std::lock_guard lock(mu_);
  return cfg_.ServerURL;
}

void Agent::SetServerURL(const std::string& url) {
  {
    std::lock_guard lock(mu_);
    cfg_.ServerURL = url;
  }
  server_->SetBaseURL(url);
}

std::string Agent::AuthToken() {
  std::lock_guard lock(mu_);
  return cfg_.AuthToken;
}

syncthing::Client* Agent::SyncthingClient() { return st_.get(); }

base::Status Agent::Register(const base::ContextPtr& ctx, const std::string& email, const std::string& password,
                             const std::string& displayName) {
  server_->SetBaseURL(ServerURL());
  return server_->Register(ctx, email, password, displayName);
}

base::Status Agent::Login(const base::ContextPtr& ctx, const std::string& email, const std::string& password,
                          const std::string& serverURL) {
  auto resp = [&]() -> base::Result<api::LoginResponse> {
    const std::string configured = ServerURL();
    if (serverURL.empty() || serverURL == configured) {
      server_->SetBaseURL(configured);
      return server_->Login(ctx, email, password);
    }
    // Another server: asked on a client of its own, so that nothing else talks to it before it
    // has accepted the sign-in, and a refusal leaves the configured server as it was.
    api::Client other(serverURL, "", options_.account_timeout);
    return other.Login(ctx, email, password);
  }();
  if (!resp.ok()) return resp.error();
  {
    std::lock_guard session(sessionMu_);
    {
      std::lock_guard lock(mu_);
      ++sessionGen_;
      if (!serverURL.empty()) cfg_.ServerURL = serverURL;
    }
    if (!serverURL.empty()) server_->SetBaseURL(serverURL);
    setSessionToken(resp->AccessToken, resp->RefreshToken);
    if (auto st = api::SaveTokens(cfg_.DataDir, resp->AccessToken, resp->RefreshToken); !st.ok()) return st;
  }
  std::string id = DeviceID();
  if (!id.empty()) {
    // The request's context ends with the dashboard's answer, which would cancel the registration
    // before it is sent; the deferred registration that would make up for it runs only once, so a
    // later sign-in would leave this computer unregistered. The application's context lives on.
    base::ContextPtr taskCtx = ctx;
    {
      std::lock_guard lock(mu_);
      if (appCtx_) taskCtx = appCtx_;
    }
    tasks_.Go([this, ctx = taskCtx, id] {
      if (auto st = registerWithServer(ctx, id); !st.ok() && !ctx->Done()) {
        TLOG("[agent] post-login registration: {}", st.error().message());
      }
      if (std::string serverID = serverDeviceID(); !serverID.empty()) (void)server_->Heartbeat(ctx, serverID);
    });
  }
  return base::Ok();
}

void Agent::Logout(const base::ContextPtr& ctx) {
  std::string access, refresh, url;
  base::ContextPtr taskCtx = ctx;
  {
    std::lock_guard session(sessionMu_);
    {
      std::lock_guard lock(mu_);
      ++sessionGen_;
      access = cfg_.AuthToken;
      refresh = refresh_;
      url = cfg_.ServerURL;
      if (appCtx_) taskCtx = appCtx_;
    }
    setSessionToken("");
    (void)api::SaveTokens(cfg_.DataDir, "", "");
  }
  if (access.empty()) return;
  // The tokens are already gone here; ending them at the server too is best effort, and the
  // dashboard's answer does not wait for it.
  tasks_.Go([ctx = base::WithTimeout(taskCtx, options_.account_timeout), url, access, refresh, this] {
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
  auto ctx = base::WithTimeout(base::Context::Background(), options_.list_bound);
  auto devices = server_->ListDevices(ctx);
  std::vector<ui::DeviceInfo> out;
  if (!devices.ok()) return out;
  auto now = std::chrono::system_clock::now();
  out.reserve(devices->size());
  for (const auto& d : *devices) {
    ui::DeviceInfo info;
    info.ID = d.ID;
    info.Name = d.Name;
    info.Username = d.Username;
    info.Platform = d.Platform;
    info.SyncthingDeviceID = d.SyncthingDeviceID;
    info.AgentVersion = d.AgentVersion;
    info.LastSeenAt = d.LastSeenAt;
    info.IsOnline = d.LastSeenAt.has_value() && now - *d.LastSeenAt < options_.online_window;
    out.push_back(std::move(info));
  }
  return out;
}

ui::ContactList Agent::Contacts() {
  auto ctx = base::WithTimeout(base::Context::Background(), options_.list_bound);
  auto contacts = server_->ListContacts(ctx);
  std::vector<ui::ContactInfo> out;
  if (!contacts.ok()) return out;
  std::unordered_set<std::string> online;
  if (auto ids = server_->OnlineContacts(ctx); ids.ok()) online.insert(ids->begin(), ids->end());
  out.reserve(contacts->size());
  for (const auto& c : *contacts) {
    out.push_back(ui::ContactInfo{c.ID, c.Email, c.DisplayName, c.Mutual, online.count(c.ID) > 0});
  }
  return out;
}

}  // namespace tavrin::agent
