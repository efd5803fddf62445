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
  http.timeout = options_.requestTimeout;
  http_ = std::make_unique<base::HttpClient>(http);
  state_.Status = "idle";
  state_.CurrentVersion = options_.current;
}

Updater::~Updater() {
  std::unique_lock lock(tasksMu_);
  tasksCv_.wait(lock, [&] { return tasks_ == 0; });
}

State Updater::State() const {
  std::shared_lock lock(mu_);
  return state_;
}

updater::State Updater::makeState(std::string status, std::string latest, int pct, std::string message) const {
  return updater::State{std::move(status), options_.current, std::move(latest), pct, std::move(message), ""};
}

void Updater::setState(const updater::State& s) {
  std::function<void(const updater::State&)> cb;
  {
    std::unique_lock lock(mu_);
    state_ = s;
    cb = OnStateChange;
  }
  if (cb) cb(s);
}

void Updater::setError(const std::string& text) {
  updater::State s = makeState("error", "", 0, "Update failed");
  s.Error = text;
  setState(s);
  TLOG("[updater] error: {}", text);
}

bool Updater::tryBegin() {
  std::unique_lock lock(mu_);
  if (running_ || !IsResting(state_.Status)) return false;
  running_ = true;
  return true;
}

void Updater::end() {
  std::unique_lock lock(mu_);
  running_ = false;
}

void Updater::Run(const base::ContextPtr& ctx) {
  if (!ctx->Sleep(options_.firstCheck)) return;
  for (;;) {
    // All runs share one temporary file: a manual run already under way has this tick's work in hand.
    if (!CheckNow(ctx, false)) TLOG("[updater] scheduled check skipped: a check is already in progress");
    if (!ctx->Sleep(options_.checkInterval)) return;
  }
}

bool Updater::CheckNow(const base::ContextPtr& ctx, bool manual) {
  if (!tryBegin()) return false;
  checkAndApply(ctx, manual);
  end();
  return true;
}

void Updater::TriggerNow(const base::ContextPtr& ctx) {
  if (!tryBegin()) {
    TLOG("[updater] TriggerNow: already in progress, ignoring");
    return;
  }
  {
    std::lock_guard lock(tasksMu_);
    tasks_++;
  }
  std::thread([this, ctx] {
    checkAndApply(ctx, true);
    end();
    std::lock_guard lock(tasksMu_);
    if (--tasks_ == 0) tasksCv_.notify_all();
  }).detach();
}

void Updater::restoreState(const updater::State& s) {
  std::unique_lock lock(mu_);
  state_ = s;
}

void Updater::checkAndApply(const base::ContextPtr& ctx, bool manual) {
  // A check cut short by shutdown is no failure: it leaves the state as it found it, without a word.
  const updater::State before = State();
  setState(makeState("checking", "", 0, "Contacting update server…"));
  TLOG("[updater] ({}) checking for updates — current v{}", manual ? "manual" : "automatic", options_.current);

  std::string body;
  auto manifest = fetchManifest(ctx, &body);
  if (!manifest.ok()) {
    if (ctx->Done()) return restoreState(before);
    setError("Could not reach update server: " + manifest.error().message());
    TLOG("[updater] manifest fetch failed: {}", manifest.error().message());
    return;
  }
  // With a release key, nothing in an unverified manifest is trusted, its version included.
  if (!options_.releasePublicKey.empty()) {
    if (base::Status st = verifySignature(body, options_.releasePublicKey); !st.ok()) {
      setError("Could not verify update: " + st.error().message());
      TLOG("[updater] manifest signature check failed: {}", st.error().message());
      return;
    }
  }
  TLOG("[updater] latest version: v{} (released {})", manifest->Version, manifest->Released);

  if (!isNewer(manifest->Version, options_.current)) {
    setState(makeState("up_to_date", manifest->Version, 0,
                       fmt::format("You are running the latest version (v{})", options_.current)));
    TLOG("[updater] already up to date (v{})", options_.current);
    return;
  }
  TLOG("[updater] update available: v{} → v{}", options_.current, manifest->Version);
  setState(makeState("available", manifest->Version, 0,
                     fmt::format("v{} is available — downloading…", manifest->Version)));

  const std::string& key = options_.platform;
  auto url = manifest->Platforms.find(key);
  if (url == manifest->Platforms.end()) {
    setError("No binary available for " + key);
    TLOG("[updater] no binary for platform {}", key);
    return;
  }
  // Nothing is downloaded that could not be checked afterwards.
  auto file = manifest->Files.find(key);
  if (file == manifest->Files.end() || file->second.SHA256.empty()) {
    setError("No checksum available for " + key);
    TLOG("[updater] no checksum for platform {}", key);
    return;
  }
  TLOG("[updater] downloading binary for {} from {}", key, url->second);
  if (!install(ctx, url->second, file->second, manifest->Version)) restoreState(before);
}

base::Result<Manifest> Updater::fetchManifest(const base::ContextPtr& ctx, std::string* body) {
  base::HttpRequest req;
  req.url = options_.manifestURL;
  auto resp = http_->Do(*ctx, req);
  if (!resp.ok()) return base::Wrapf(resp.error(), "fetch");
  if (resp->status != 200) {
    return base::Error(fmt::format("HTTP {} from {}", resp->status, options_.manifestURL), base::ErrorKind::kHttpStatus,
                       resp->status);
  }
  if (body != nullptr) *body = resp->body;
  auto manifest = decodeManifest(resp->body);
  if (!manifest.ok()) return base::Wrapf(manifest.error(), "decode");
  if (manifest->Version.empty()) return base::Error("manifest missing version field");
  return manifest;
}

}  // namespace tavrin::updater
