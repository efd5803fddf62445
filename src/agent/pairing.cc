// Pairing this computer with a contact's: invitations through the broker, automatic acceptance from
// mutual contacts, and pairing by device ID typed into the dashboard.
#include <unistd.h>

#include <climits>
#include <optional>

#include <fmt/format.h>

#include "agent/agent.h"
#include "api/client.h"
#include "base/strings.h"
#include "logging/log.h"
#include "syncthing/client.h"
#include "tray/notifier.h"

namespace tavrin::agent {
namespace {

constexpr std::string_view kBase32 = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

std::string HostName() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

// The engine's check character for 13 data characters: Luhn mod 32, doubling from the second one.
char LuhnBase32(std::string_view group) {
  int factor = 1;
  int sum = 0;
  for (char c : group) {
    int addend = factor * static_cast<int>(kBase32.find(c));
    factor = factor == 2 ? 1 : 2;
    sum += addend / 32 + addend % 32;
  }
  return kBase32[(32 - sum % 32) % 32];
}

}  // namespace

bool ValidDeviceID(std::string_view id) {
  constexpr size_t kGroups = 8, kGroupLen = 7;
  if (id.size() != kGroups * (kGroupLen + 1) - 1) return false;
  std::string plain;
  for (size_t i = 0; i < id.size(); ++i) {
    if (i % (kGroupLen + 1) == kGroupLen) {
      if (id[i] != '-') return false;
    } else if (kBase32.find(id[i]) == std::string_view::npos) {
      return false;
    } else {
      plain += id[i];
    }
  }
  for (size_t at = 0; at < plain.size(); at += 14) {
    if (LuhnBase32(std::string_view(plain).substr(at, 13)) != plain[at + 13]) return false;
  }
  return true;
}

void Agent::PairingLoop(const base::ContextPtr& ctx) { pairing_->Connect(ctx); }

base::Result<std::string> Agent::CheckMutualContact(const std::string& user_id) {
  if (TakeSnapshot().auth_token.empty()) return base::Error("nobody is signed in");
  auto ctx = base::WithTimeout(base::Context::Background(), options_.list_bound);
  auto contacts = server_->ListContacts(ctx);
  if (!contacts.ok()) return base::Wrapf(contacts.error(), "contact list");
  for (const auto& c : *contacts) {
    if (c.id == user_id && c.mutual) return c.display_name.empty() ? c.email : c.display_name;
  }
  return base::Error("not a mutual contact");
}

base::Status Agent::SendPairInvite(const base::ContextPtr&, const std::string& user_id) {
  std::string id = DeviceID();
  if (id.empty()) return base::Error("syncthing not ready yet — device ID unknown");
  pairing::PairInvitePayload invite;
  invite.to_user_id = user_id;
  invite.device_name = HostName();
  invite.syncthing_id = id;
  // Recorded before it is queued: the answer may come back before SendEnvelope returns.
  std::optional<base::Clock::time_point> previous;
  const auto t = Now();  // options_.clock is the caller's code: read before taking mu_
  {
    base::MutexLock lock(mu_);
    std::erase_if(invites_sent_, [&](const auto& e) { return t - e.second > options_.invite_window; });
    if (auto it = invites_sent_.find(user_id); it != invites_sent_.end()) previous = it->second;
    invites_sent_[user_id] = t;
  }
  base::Status queued = pairing_->SendEnvelope(pairing::kMsgPairInvite, invite);
  if (!queued.ok()) {
    base::MutexLock lock(mu_);
    if (previous) {
      invites_sent_[user_id] = *previous;
    } else {
      invites_sent_.erase(user_id);
    }
  }
  return queued;
}

base::Clock::time_point Agent::Now() const { return options_.clock ? options_.clock() : base::Clock::now(); }

base::Status Agent::PairWithContact(const base::ContextPtr& ctx, const std::string& contact_user_id) {
  return SendPairInvite(ctx, contact_user_id);
}

// Runs on the broker connection's read task: the contact check and the engine calls hold up the
// messages behind it, each bounded by its client's own timeout.
void Agent::HandleIncomingPairRequest(const pairing::PairRequest& req) {
  TLOG("[pairing] incoming pair request from {} ({})", req.from_name, req.device_name);
  // Anyone can send a request through the broker: one from someone who is not a mutual contact
  // leaves only the line above, so strangers cannot fill the log.
  if (!CheckMutualContact(req.from_user_id).ok()) return;
  // The broker relays what the other agent wrote: nothing malformed goes on to the engine.
  if (!ValidDeviceID(req.syncthing_id)) {
    TLOG("[pairing] add device failed: invalid device ID {}", base::Quote(req.syncthing_id));
    return;
  }
  auto bg = base::Context::Background();
  if (auto st = engine_->AddDevice(*bg, req.syncthing_id, req.from_name + " (" + req.device_name + ")"); !st.ok()) {
    TLOG("[pairing] add device failed: {}", st.error().message());
    return;
  }
  if (auto st = engine_->AddDeviceToFolder(*bg, syncthing::kSharedFolderID, req.syncthing_id); !st.ok()) {
    TLOG("[pairing] share folder failed: {}", st.error().message());
    return;
  }
  pairing::PairResponsePayload accept;
  accept.to_user_id = req.from_user_id;
  accept.syncthing_id = DeviceID();
  if (auto st = pairing_->SendEnvelope(pairing::kMsgPairAccept, accept); !st.ok()) {
    TLOG("[pairing] send accept failed: {}", st.error().message());
    return;
  }
  TLOG("[pairing] accepted pair with {}, Syncthing sync starting", req.from_name);
  Notify(tray::kNoticePaired, "Paired with " + req.from_name);
  SyncSoon();
}

void Agent::HandlePairAccepted(const std::string& from_user_id, const std::string& syncthing_id) {
  // An acceptance from someone who is not a mutual contact leaves no line at all.
  auto contact = CheckMutualContact(from_user_id);
  if (!contact.ok()) return;
  // Even a mutual contact pairs only through an invitation of ours: an acceptance nobody asked for
  // must not add a device that then receives the shared folder.
  bool invited = false;
  const auto now = Now();
  {
    base::MutexLock lock(mu_);
    auto it = invites_sent_.find(from_user_id);
    invited = it != invites_sent_.end() && now - it->second <= options_.invite_window;
  }
  if (!invited) {
    TLOG("[pairing] ignored pair acceptance from {}: no invitation sent to them in the last {}", from_user_id,
         base::FormatDuration(options_.invite_window));
    return;
  }
  TLOG("[pairing] pair accepted by {}, adding their device", from_user_id);
  if (!ValidDeviceID(syncthing_id)) {
    TLOG("[pairing] add accepted device failed: invalid device ID {}", base::Quote(syncthing_id));
    return;
  }
  auto bg = base::Context::Background();
  if (auto st = engine_->AddDevice(*bg, syncthing_id, from_user_id); !st.ok()) {
    TLOG("[pairing] add accepted device failed: {}", st.error().message());
    return;
  }
  if (auto st = engine_->AddDeviceToFolder(*bg, syncthing::kSharedFolderID, syncthing_id); !st.ok()) {
    TLOG("[pairing] share folder with accepted device failed: {}", st.error().message());
    return;
  }
  TLOG("[pairing] paired with {} — Syncthing sync active", from_user_id);
  Notify(tray::kNoticePaired, "Paired with " + *contact);
  SyncSoon();
}

void Agent::HandlePairRejected(const std::string& from_user_id) {
  TLOG("[pairing] pair request rejected by {}", from_user_id);
}

// Judged here rather than by the engine, whose refusal text means nothing to a person.
base::Status Agent::PairManual(const base::ContextPtr& ctx, const std::string& device_id, const std::string& name) {
  if (device_id.empty()) return base::Error("device ID is required");
  if (!ValidDeviceID(device_id)) return base::Error("That is not a valid device ID");
  auto own = engine_->DeviceID(*ctx);
  if (!own.ok()) return base::Wrapf(own.error(), "read device id");
  if (*own == device_id) return base::Error("That is this computer's own ID");
  if (auto st = engine_->AddDevice(*ctx, device_id, name); !st.ok())
    return base::Wrapf(st.error(), "add device to syncthing");
  if (auto st = engine_->AddDeviceToFolder(*ctx, syncthing::kSharedFolderID, device_id); !st.ok()) {
    return base::Wrapf(st.error(), "share folder");
  }
  return base::Ok();
}

base::Result<std::string> Agent::CreateShareLink(const base::ContextPtr&, const std::string&) {
  return base::Error("share links available in Phase 5");
}

void Agent::NotifyNewInvites(const base::ContextPtr& ctx) {
  if (TakeSnapshot().auth_token.empty()) return;
  auto invites = server_->ListFolderInvites(ctx);
  if (!invites.ok()) return;
  for (const auto& invite : *invites) {
    const std::string& share = invite.share_id;
    if (invite.status != "pending" || share.empty()) continue;
    {
      base::MutexLock lock(mu_);
      if (!invites_notified_.insert(share).second) continue;
    }
    const std::string& from = invite.owner_name.empty() ? invite.owner_email : invite.owner_name;
    Notify(tray::kNoticeFolderInvite,
           fmt::format("{} invited you to the folder {}", from, base::Quote(invite.folder_label)));
  }
}

}  // namespace tavrin::agent
