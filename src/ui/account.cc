// Registration, sign-in (through the agent, or directly when the agent cannot), sign-out, the
// signed-in flag and the user's profile.
#include <unistd.h>

#include <climits>

#include "base/http_client.h"
#include "base/json.h"
#include "logging/log.h"
#include "ui/http.h"
#include "ui/server.h"

namespace tavrin::ui {
namespace {

using base::Json;

bool Contains(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

std::string HostName() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

// The "error" text of an answer read as an object of strings; empty when there is none.
std::string ServerErrorText(const std::string& body) {
  auto fields = DecodeTextFields(body, {"error"});
  return fields.ok() ? (*fields)[0] : std::string();
}

}  // namespace

void Server::handleRegister(Request& r, ResponseWriter& w) {
  if (r.method != "POST") {
    writeError(w, 405, "method not allowed");
    return;
  }
  auto body = DecodeTextFields(r.body, {"email", "password", "display_name"});
  if (!body.ok()) {
    writeError(w, 400, "bad request");
    return;
  }
  const std::string& email = (*body)[0];
  const std::string& password = (*body)[1];
  const std::string& displayName = (*body)[2];

  base::Status st = provider->Register(r.ctx, email, password, displayName);
  if (st.ok()) {
    writeJSON(w, Json{{"status", "registered"}});
    return;
  }
  std::string base = relayBase();
  if (base.empty() || !Contains(st.error().message(), "not initialized")) {
    writeJSONStatus(w, 400, Json{{"error", st.error().message()}});
    return;
  }

  // No agent to do it: register with the account server ourselves.
  base::HttpRequest req;
  req.method = "POST";
  req.url = base + "/auth/register";
  req.headers = {{"Content-Type", "application/json"}};
  req.body = base::EncodeJSON(Json{{"display_name", displayName}, {"email", email}, {"password", password}});
  auto resp = clientFor(req.url).Do(*r.ctx, req);
  if (!resp.ok()) {
    writeJSONStatus(w, 502, Json{{"error", "cannot reach server: " + resp.error().message()}});
    return;
  }
  if (resp->status == 200 || resp->status == 201) {
    writeJSON(w, Json{{"status", "registered"}});
    return;
  }
  writeJSONStatus(w, 400, Json{{"error", ServerErrorText(resp->body)}});
}

void Server::handleLogin(Request& r, ResponseWriter& w) {
  if (r.method != "POST") {
    writeError(w, 405, "method not allowed");
    return;
  }
  auto body = DecodeTextFields(r.body, {"email", "password", "server_url"});
  if (!body.ok()) {
    writeError(w, 400, "bad request");
    return;
  }
  const std::string& email = (*body)[0];
  const std::string& password = (*body)[1];
  // The page sends the address typed beside the credentials: it becomes the configured one only
  // when the sign-in there succeeds.
  std::string url;
  if (!(*body)[2].empty()) {
    auto checked = CheckServerURL((*body)[2]);
    if (!checked.ok()) {
      writeJSONStatus(w, 400, Json{{"error", checked.error().message()}});
      return;
    }
    url = *checked;
  }
  auto keepAddress = [&] {
    if (url.empty()) return;
    std::lock_guard lock(mu_);
    serverURL = url;
  };

  base::Status st = provider->Login(r.ctx, email, password, url);
  if (st.ok()) {
    keepAddress();
    writeJSON(w, Json{{"status", "ok"}});
    return;
  }
  // Only when there is no agent to sign in does the dashboard sign in by itself. An agent that
  // cannot reach the server is an answer for the page, not a reason to try elsewhere.
  const std::string& text = st.error().message();
  std::string base = url.empty() ? relayBase() : url;
  if (!base.empty() && Contains(text, "not initialized")) {
    if (base::Status direct = proxyLogin(r.ctx, base, email, password); !direct.ok()) {
      writeJSONStatus(w, 401, Json{{"error", direct.error().message()}});
      return;
    }
    keepAddress();
    writeJSON(w, Json{{"status", "ok"}});
    return;
  }
  writeJSONStatus(w, 401, Json{{"error", text}});
}

base::Status Server::proxyLogin(const base::ContextPtr& ctx, const std::string& base, const std::string& email,
                                const std::string& password) {
  base::HttpRequest req;
  req.method = "POST";
  req.url = base + "/auth/login";
  req.headers = {{"Content-Type", "application/json"}};
  req.body = base::EncodeJSON(
      Json{{"device_name", HostName() + " (tavrin-agent)"}, {"email", email}, {"password", password}});
  auto resp = clientFor(req.url).Do(*ctx, req);
  if (!resp.ok()) return base::Wrapf(resp.error(), "cannot reach server at {}", base);

  if (resp->status == 200 || resp->status == 201) {
    auto fields = DecodeTextFields(resp->body, {"access_token"});
    if (fields.ok() && !(*fields)[0].empty()) {
      const std::string& token = (*fields)[0];
      {
        std::lock_guard lock(mu_);
        authToken = token;
      }
      TLOG("[ui] proxy login: token cached ({} chars)", token.size());
    }
    return base::Ok();
  }
  std::string text = ServerErrorText(resp->body);
  if (!text.empty()) return base::Error(text);
  return base::Errorf("login failed (HTTP {})", resp->status);
}

void Server::handleAuth(Request& r, ResponseWriter& w) { writeJSON(w, Json{{"logged_in", provider->IsLoggedIn()}}); }

void Server::handleLogout(Request& r, ResponseWriter& w) {
  provider->Logout(r.ctx);
  {
    std::lock_guard lock(mu_);
    authToken.clear();
  }
  w.WriteHeader(204);
}

void Server::handleMe(Request& r, ResponseWriter& w) {
  if (r.method != "GET") {
    writeError(w, 405, "method not allowed");
    return;
  }
  proxyToServer(w, r, "GET", "/me", nullptr);
}

}  // namespace tavrin::ui
