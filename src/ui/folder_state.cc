// Each engine folder's sync state for the folder cards, and the local file count for the Overview.
#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "base/json.h"
#include "syncthing/client.h"
#include "ui/folders.h"

namespace tavrin::ui {
namespace {

using base::OrderedJson;

bool StartsWith(const std::string& s, std::string_view prefix) { return s.rfind(prefix, 0) == 0; }

double Percent(int64_t total, int64_t missing) {
  if (total <= 0) return 0;
  return std::floor(100.0 * static_cast<double>(std::max<int64_t>(0, total - missing)) / static_cast<double>(total));
}

std::string DeviceName(const syncthing::Config& cfg, const std::string& id) {
  for (const auto& d : cfg.devices) {
    if (d.device_id == id) return d.name.empty() ? id.substr(0, 7) : d.name;
  }
  return id.substr(0, 7);
}

// The engine's word for a folder, told as one of: up_to_date, syncing (with percent), waiting (for a
// computer that is away and behind), out_of_sync (items it cannot fetch now), error, paused, unknown.
OrderedJson DescribeFolder(const base::Context& ctx, StateProvider& engine, const syncthing::Config& cfg,
                           const syncthing::FolderConfig& f, const std::set<std::string>& connected,
                           const std::string& my_id) {
  OrderedJson j;
  j["id"] = f.id;
  j["label"] = f.label;
  if (f.paused) {
    j["state"] = "paused";
    return j;
  }
  auto st = engine.FolderState(ctx, f.id);
  if (!st.ok()) {
    j["state"] = "unknown";
    j["error"] = st.error().message();
    return j;
  }
  j["changed"] = st->changed;
  j["local_files"] = st->local_files;
  // Someone away whom the folder is shared with: the first that is behind names the wait.
  auto away_and_behind = [&]() -> std::string {
    for (const auto& d : f.devices) {
      if (d.device_id == my_id || connected.count(d.device_id) > 0) continue;
      if (st->need_items > 0 || engine.DeviceCompletion(ctx, f.id, d.device_id).percent < 100) return d.device_id;
    }
    return "";
  };
  if (st->state == "error" || !st->error.empty()) {
    j["state"] = "error";
    j["error"] = st->error.empty() ? st->state : st->error;
  } else if (StartsWith(st->state, "sync")) {
    j["state"] = "syncing";
    j["percent"] = Percent(st->global_bytes, st->need_bytes);
  } else if (std::string away = away_and_behind(); !away.empty()) {
    j["state"] = "waiting";
    j["waiting_for"] = DeviceName(cfg, away);
    j["waiting_for_id"] = away;
  } else if (st->need_items > 0) {
    j["state"] = "out_of_sync";
    j["need_items"] = st->need_items;
  } else {
    j["state"] = "up_to_date";
  }
  return j;
}

}  // namespace

void FoldersArea::HandleFolderStates(Request& r, ResponseWriter& w) {
  auto cfg = provider_.EngineConfig(*r.ctx);
  if (!cfg.ok() && base::Is(cfg.error(), base::ErrorKind::kNotReady)) {
    WriteError(w, 503, "syncthing not running");
    return;
  }
  if (!cfg.ok()) {
    WriteError(w, 502, "syncthing unreachable: " + cfg.error().message());
    return;
  }
  auto connected = provider_.ConnectedDevices(*r.ctx);
  std::string my_id = provider_.DeviceID();
  auto now = base::Clock::now();
  // Taken under the lock, asked for outside it. A state due again is marked fresh at once, so that
  // a page polling meanwhile is answered the previous one instead of asking the engine too.
  std::vector<std::shared_ptr<const OrderedJson>> known(cfg->folders.size());
  {
    base::MutexLock lock(state_mu_);
    for (size_t i = 0; i < cfg->folders.size(); ++i) {
      const auto& f = cfg->folders[i];
      auto it = states_.find(f.id);
      if (f.paused || it == states_.end()) continue;
      if (now - it->second.at < state_refresh_) {
        known[i] = it->second.entry;
      } else {
        it->second.at = now;
      }
    }
  }
  std::set<std::string> no_one;
  const std::set<std::string>& peers = connected.ok() ? *connected : no_one;
  OrderedJson folders = OrderedJson::array();
  int64_t local_files = 0;
  std::map<std::string, FolderStateEntry> fresh;
  for (size_t i = 0; i < cfg->folders.size(); ++i) {
    const auto& f = cfg->folders[i];
    auto entry = known[i];
    if (!entry) {
      entry = std::make_shared<const OrderedJson>(DescribeFolder(*r.ctx, provider_, *cfg, f, peers, my_id));
      // A paused folder costs the engine nothing; an unknown state is asked for again next time.
      if (!f.paused && entry->value("state", "") != "unknown") fresh[f.id] = {now, entry};
    }
    local_files += entry->value("local_files", int64_t{0});
    folders.push_back(*entry);
  }
  {
    base::MutexLock lock(state_mu_);
    // Folders gone from the engine are forgotten.
    std::map<std::string, FolderStateEntry> kept;
    for (const auto& f : cfg->folders) {
      if (auto it = fresh.find(f.id); it != fresh.end()) {
        kept[f.id] = it->second;
      } else if (auto old = states_.find(f.id); old != states_.end() && !f.paused) {
        kept[f.id] = old->second;
      }
    }
    states_ = std::move(kept);
  }
  OrderedJson j;
  j["folders"] = std::move(folders);
  j["local_files"] = local_files;
  WriteJson(w, j);
}

}  // namespace tavrin::ui
