// The update check and its states: the manifest fetched over https, signature and checksum
// demanded when the build carries a release key, on a schedule or on request.
#include "updater/updater.h"

#include <cstdlib>
#include <thread>
#include <utility>

#include "base/http_client.h"
#include "logging/log.h"
#include "updater/version.h"

namespace tavrin::updater {
namespace {

bool IsResting(const std::string& status) { return status == "idle" || status == "up_to_date" || status == "error"; }

}  // namespace

Updater::Updater(Options options) : options_(std::move(options)) {
  base::HttpClient::Options http;
  http.timeout = options_.request_timeout;
  http.redirect_to_https_only = true;
  http_ = std::make_unique<base::HttpClient>(http);
  state_.status = "idle";
  state_.current_version = options_.current;
}

Updater::~Updater() {
  base::MutexLock lock(tasks_mu_);
  while (tasks_ != 0) tasks_cv_.Wait(tasks_mu_);
}

State Updater::State() const {
  base::MutexLock lock(mu_);
  return state_;
}

updater::State Updater::MakeState(std::string status, std::string latest, int pct, std::string message) const {
  return updater::State{std::move(status), options_.current, std::move(latest), pct, std::move(message), ""};
}

void Updater::SetState(const updater::State& s) {
  std::function<void(const updater::State&)> cb;
  {
    base::MutexLock lock(mu_);
    state_ = s;
    cb = on_state_change;
  }
  if (cb) cb(s);
}

void Updater::SetError(const std::string& text) {
  updater::State s = MakeState("error", "", 0, "Update failed");
  s.error = text;
  SetState(s);
  TLOG("[updater] error: {}", text);
}

bool Updater::TryBegin() {
  base::MutexLock lock(mu_);
  if (running_ || !IsResting(state_.status)) return false;
  running_ = true;
  return true;
}

void Updater::End() {
  base::MutexLock lock(mu_);
  running_ = false;
}

void Updater::Run(const base::ContextPtr& ctx) {
  if (!ctx->Sleep(options_.first_check)) return;
  for (;;) {
    // A manual run already under way has this tick's work in hand.
    if (!CheckNow(ctx, false)) TLOG("[updater] scheduled check skipped: a check is already in progress");
    if (!ctx->Sleep(options_.check_interval)) return;
  }
}

bool Updater::CheckNow(const base::ContextPtr& ctx, bool manual) {
  if (!TryBegin()) return false;
  CheckAndApply(ctx, manual);
  End();
  return true;
}

void Updater::TriggerNow(const base::ContextPtr& ctx) {
  if (!TryBegin()) {
    TLOG("[updater] TriggerNow: already in progress, ignoring");
    return;
  }
  {
    base::MutexLock lock(tasks_mu_);
    tasks_++;
  }
  std::thread([this, ctx] {
    CheckAndApply(ctx, true);
    End();
    base::MutexLock lock(tasks_mu_);
    if (--tasks_ == 0) tasks_cv_.NotifyAll();
  }).detach();
}

void Updater::RestoreState(const updater::State& s) {
  base::MutexLock lock(mu_);
  state_ = s;
}

void Updater::CheckAndApply(const base::ContextPtr& ctx, bool manual) {
  // A check cut short by shutdown is no failure: it leaves the state as it found it, without a word.
  const updater::State before = State();
  SetState(MakeState("checking", "", 0, "Contacting update server…"));
  TLOG("[updater] ({}) checking for updates — current v{}", manual ? "manual" : "automatic", options_.current);

  std::string body;
  auto manifest = FetchManifest(ctx, &body);
  if (!manifest.ok()) {
    if (ctx->Done()) return RestoreState(before);
    SetError("Could not reach update server: " + manifest.error().message());
    TLOG("[updater] manifest fetch failed: {}", manifest.error().message());
    return;
  }
  // With a release key, nothing in an unverified manifest is trusted, its version included.
  if (!options_.release_public_key.empty()) {
    if (base::Status st = VerifySignature(body, options_.release_public_key); !st.ok()) {
      SetError("Could not verify update: " + st.error().message());
      TLOG("[updater] manifest signature check failed: {}", st.error().message());
      return;
    }
  }
  TLOG("[updater] latest version: v{} (released {})", manifest->version, manifest->released);

  if (!IsNewer(manifest->version, options_.current)) {
    SetState(MakeState("up_to_date", manifest->version, 0,
                       fmt::format("You are running the latest version (v{})", options_.current)));
    TLOG("[updater] already up to date (v{})", options_.current);
    return;
  }
  TLOG("[updater] update available: v{} → v{}", options_.current, manifest->version);
  SetState(
      MakeState("available", manifest->version, 0, fmt::format("v{} is available — downloading…", manifest->version)));

  const std::string& key = options_.platform;
  auto url = manifest->platforms.find(key);
  if (url == manifest->platforms.end()) {
    SetError("No binary available for " + key);
    TLOG("[updater] no binary for platform {}", key);
    return;
  }
  if (!base::IsHttpsOrLoopback(url->second)) {
    SetError("Refusing a download over plain http: " + url->second);
    TLOG("[updater] download URL is not https: {}", url->second);
    return;
  }
  // A manifest without a checksum is the designed one, reached over verified TLS; a release key
  // asks for both signature and checksum.
  FileInfo file;
  if (auto found = manifest->files.find(key); found != manifest->files.end()) file = found->second;
  if (file.sh_a256.empty() && !options_.release_public_key.empty()) {
    SetError("No checksum available for " + key);
    TLOG("[updater] no checksum for platform {}", key);
    return;
  }
  TLOG("[updater] downloading binary for {} from {}", key, url->second);
  if (!Install(ctx, url->second, file, manifest->version)) RestoreState(before);
}

base::Result<Manifest> Updater::FetchManifest(const base::ContextPtr& ctx, std::string* body) {
  if (!base::IsHttpsOrLoopback(options_.manifest_url)) {
    return base::Errorf("refusing plain http to another computer: {}", options_.manifest_url);
  }
  base::HttpRequest req;
  req.url = options_.manifest_url;
  auto resp = http_->Do(*ctx, req);
  if (!resp.ok()) return base::Wrapf(resp.error(), "fetch");
  if (resp->status != 200) {
    return base::Error(fmt::format("HTTP {} from {}", resp->status, options_.manifest_url),
                       base::ErrorKind::kHttpStatus, resp->status);
  }
  if (body != nullptr) *body = resp->body;
  auto manifest = DecodeManifest(resp->body);
  if (!manifest.ok()) return base::Wrapf(manifest.error(), "decode");
  if (manifest->version.empty()) return base::Error("manifest missing version field");
  return manifest;
}

}  // namespace tavrin::updater
