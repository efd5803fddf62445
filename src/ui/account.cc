// Registration, sign-in (through the agent, or directly when the agent cannot), sign-out, the
// signed-in flag and the user's profile.
#include "ui/account.h"

#include <unistd.h>

#include <climits>

#include "base/http_client.h"
#include "base/json.h"
#include "logging/log.h"
#include "ui/answer.h"
#include "ui/stub_provider.h"

namespace tavrin::ui {
namespace {

using base::Json;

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

AccountArea::AccountArea(StateProvider& provider, AccountAddress& address, const HttpClients& clients, Desktop* desktop)
    : provider_(provider), address_(address), clients_(clients), desktop_(desktop) {}

void AccountArea::HandleRegister(Request& r, ResponseWriter& w) {
  auto body = DecodeTextFields(r.body, {"email", "password", "display_name"});
  if (!body.ok()) {
    WriteError(w, 400, "bad request");
    return;
  }
  const std::string& email = (*body)[0];
  const std::string& password = (*body)[1];
  const std::string& display_name = (*body)[2];

  base::Status st = provider_.Register(r.ctx, email, password, display_name);
  if (st.ok()) {
    WriteJson(w, Json{{"status", "registered"}});
    return;
  }
  std::string base = address_.Get();
  if (base.empty() || !base::Is(st.error(), base::ErrorKind::kNotReady)) {
    WriteJsonStatus(w, 400, Json{{"error", st.error().message()}});
    return;
  }

  // No agent to do it: register with the account server ourselves.
  base::HttpRequest req;
  req.method = "POST";
  req.url = base + "/auth/register";
  req.headers = {{"Content-Type", "application/json"}};
  req.body = base::EncodeJSON(Json{{"display_name", display_name}, {"email", email}, {"password", password}});
  auto resp = clients_.For(req.url).Do(*r.ctx, req);
  if (!resp.ok()) {
    WriteJsonStatus(w, 502, Json{{"error", "cannot reach server: " + resp.error().message()}});
    return;
  }
  if (resp->status == 200 || resp->status == 201) {
    WriteJson(w, Json{{"status", "registered"}});
    return;
  }
  WriteJsonStatus(w, 400, Json{{"error", ServerErrorText(resp->body)}});
}

void AccountArea::HandleLogin(Request& r, ResponseWriter& w) {
  auto body = DecodeTextFields(r.body, {"email", "password", "server_url"});
  if (!body.ok()) {
    WriteError(w, 400, "bad request");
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
      WriteJsonStatus(w, 400, Json{{"error", checked.error().message()}});
      return;
    }
    url = *checked;
  }
  auto keep_address = [&] {
    if (!url.empty()) address_.Save(url);
  };

  base::Status st = provider_.Login(r.ctx, email, password, url);
  if (st.ok()) {
    keep_address();
    if (desktop_ != nullptr) desktop_->SignedIn();
    WriteJson(w, Json{{"status", "ok"}});
    return;
  }
  // Only when there is no agent to sign in does the dashboard sign in by itself. An agent that
  // cannot reach the server is an answer for the page, not a reason to try elsewhere.
  const std::string& text = st.error().message();
  std::string base = url.empty() ? address_.Get() : url;
  if (!base.empty() && base::Is(st.error(), base::ErrorKind::kNotReady)) {
    if (base::Status direct = DirectLogin(r.ctx, base, email, password); !direct.ok()) {
      WriteJsonStatus(w, 401, Json{{"error", direct.error().message()}});
      return;
    }
    keep_address();
    if (!url.empty()) provider_.SetServerURL(url);
    WriteJson(w, Json{{"status", "ok"}});
    return;
  }
  WriteJsonStatus(w, 401, Json{{"error", text}});
}

base::Status AccountArea::DirectLogin(const base::ContextPtr& ctx, const std::string& base, const std::string& email,
                                      const std::string& password) {
  base::HttpRequest req;
  req.method = "POST";
  req.url = base + "/auth/login";
  req.headers = {{"Content-Type", "application/json"}};
  req.body =
      base::EncodeJSON(Json{{"device_name", HostName() + " (tavrin-agent)"}, {"email", email}, {"password", password}});
  auto resp = clients_.For(req.url).Do(*ctx, req);
  if (!resp.ok()) return base::Wrapf(resp.error(), "cannot reach server at {}", base);

  if (resp->status == 200 || resp->status == 201) {
    auto fields = DecodeTextFields(resp->body, {"access_token"});
    if (fields.ok() && !(*fields)[0].empty()) {
      const std::string& token = (*fields)[0];
      // The stand-in makes the account calls; nobody else needs the token.
      if (auto* stub = dynamic_cast<StubProvider*>(&provider_)) stub->UseToken(token);
      TLOG("[ui] proxy login: token cached ({} chars)", token.size());
    }
    return base::Ok();
  }
  std::string text = ServerErrorText(resp->body);
  if (!text.empty()) return base::Error(text);
  return base::Errorf("login failed (HTTP {})", resp->status);
}

void AccountArea::HandleAuth(Request& r, ResponseWriter& w) {
  WriteJson(w, Json{{"logged_in", provider_.IsLoggedIn()}});
}

void AccountArea::HandleLogout(Request& r, ResponseWriter& w) {
  provider_.Logout(r.ctx);
  w.WriteHeader(204);
}

void AccountArea::HandleMe(Request& r, ResponseWriter& w) { WriteAnswer(w, provider_.ShowMe(r.ctx)); }

}  // namespace tavrin::ui
