// The pairing broker: checks each relayed message's sender against contacts and registered
// computers, and delivers it to every connection of the recipient, here or at another instance.
#include "server/broker.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/json.h"
#include "server/auth.h"
#include "server/contacts.h"

namespace tavrin::server {
namespace {

// The agent drops anything longer; a relayed message must fit.
constexpr size_t kMaxMessage = 8192;

std::string Envelope(const Services& s, const std::string& type, const base::OrderedJson* payload) {
  base::OrderedJson env;
  env["type"] = type;
  if (payload != nullptr) env["payload"] = *payload;
  env["ts"] = base::FormatRFC3339(s.now());
  return base::EncodeJSON(env) + "\n";
}

std::string ErrorEnvelope(const Services& s, const std::string& message) {
  base::OrderedJson payload;
  payload["message"] = message;
  return Envelope(s, "error", &payload);
}

}  // namespace

class Broker::Session : public WebSocketHandler {
 public:
  // Holds one of the counted connections of the caller and the address until it goes, also when
  // the handshake never completes.
  Session(Broker& broker, Caller caller, std::string address)
      : broker_(broker), caller_(std::move(caller)), address_(std::move(address)) {}
  ~Session() override { broker_.Release(caller_.user_id, address_); }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  void OnOpen(const std::shared_ptr<WebSocketConnection>& conn) override { broker_.Join(caller_, conn); }
  void OnMessage(const std::shared_ptr<WebSocketConnection>& conn, std::string_view text) override {
    broker_.Handle(caller_, conn, text);
  }
  void OnClose(const std::shared_ptr<WebSocketConnection>& conn) override { broker_.Leave(caller_.user_id, conn); }

 private:
  Broker& broker_;
  Caller caller_;
  std::string address_;
};

Broker::Broker(const Services& services, const BrokerLimits& limits) : services_(services), limits_(limits) {}

std::optional<Response> Broker::Refusal(const std::string& user_id, size_t user_limit,
                                        const std::string& address) const {
  auto count = [](const std::map<std::string, size_t>& m, const std::string& key) {
    auto it = m.find(key);
    return it == m.end() ? size_t{0} : it->second;
  };
  if (total_ >= limits_.total) return ErrorResponse(503, "the pairing broker is full, try again later");
  if (count(per_address_, address) >= limits_.per_address) {
    return ErrorResponse(429, "too many pairing connections from this address");
  }
  if (!user_id.empty() && count(per_user_, user_id) >= user_limit) {
    return ErrorResponse(429, "too many pairing connections for this account");
  }
  return std::nullopt;
}

void Broker::Release(const std::string& user_id, const std::string& address) {
  base::MutexLock lock(mu_);
  total_--;
  if (--per_user_[user_id] == 0) per_user_.erase(user_id);
  if (--per_address_[address] == 0) per_address_.erase(address);
}

WebSocketAccept Broker::Acceptor() {
  return [this](const Request& req, Response* refusal) -> std::shared_ptr<WebSocketHandler> {
    std::string address = ClientAddress(services_, req);
    // A full broker or address is refused before the token costs a query.
    {
      base::MutexLock lock(mu_);
      if (auto r = Refusal("", 0, address)) {
        *refusal = *r;
        return nullptr;
      }
    }
    auto it = req.query.find("token");
    if (it == req.query.end() || it->second.empty()) {
      *refusal = ErrorResponse(401, "missing token");
      return nullptr;
    }
    auto who = services_.accounts->Authenticate(it->second);
    if (auto* r = std::get_if<Response>(&who)) {
      *refusal = *r;
      return nullptr;
    }
    Caller caller = std::get<Caller>(who);
    int64_t computers = services_.store->With([&](Db& db) {
      Query q = db.Sql("SELECT COUNT(*) FROM devices WHERE user_id = ?", caller.user_id);
      return q.Next() ? q.Int(0) : 0;
    });
    size_t user_limit = limits_.per_computer * static_cast<size_t>(std::max<int64_t>(1, computers));
    {
      base::MutexLock lock(mu_);
      if (auto r = Refusal(caller.user_id, user_limit, address)) {
        *refusal = *r;
        return nullptr;
      }
      total_++;
      per_user_[caller.user_id]++;
      per_address_[address]++;
    }
    return std::make_shared<Session>(*this, std::move(caller), std::move(address));
  };
}

Cluster::Hooks Broker::ClusterHooks() {
  Cluster::Hooks hooks;
  hooks.deliver = [this](const std::string& user_id, const std::string& text) { SendHere(user_id, text); };
  hooks.end_session = [this](const std::string& session_id) { EndSessionHere(session_id); };
  hooks.local_users = [this] { return UsersHere(); };
  return hooks;
}

void Broker::Join(const Caller& caller, const std::shared_ptr<WebSocketConnection>& conn) {
  {
    base::MutexLock lock(mu_);
    conns_.emplace(caller.user_id, Live{conn, caller.session_id});
  }
  if (cluster_ != nullptr) cluster_->PresenceChanged(caller.user_id);
  // A sign-out between the handshake and now found nothing to close; the session is gone by then.
  if (!services_.accounts->SessionExists(caller.session_id)) conn->Close();
}

void Broker::EndSession(const std::string& session_id) {
  EndSessionHere(session_id);
  if (cluster_ == nullptr) return;
  try {
    cluster_->EndSession(session_id);
  } catch (const DbError&) {
    // Its tokens are gone: the other instances' connections cannot outlive their next check.
  }
}

void Broker::EndSessionHere(const std::string& session_id) {
  std::vector<std::shared_ptr<WebSocketConnection>> ending;
  {
    base::MutexLock lock(mu_);
    for (const auto& [user, live] : conns_) {
      if (live.session_id != session_id) continue;
      if (auto conn = live.conn.lock()) ending.push_back(std::move(conn));
    }
  }
  for (const auto& conn : ending) conn->Close();
}

void Broker::Leave(const std::string& user_id, const std::shared_ptr<WebSocketConnection>& conn) {
  {
    base::MutexLock lock(mu_);
    auto [begin, end] = conns_.equal_range(user_id);
    for (auto it = begin; it != end;) {
      auto live = it->second.conn.lock();
      it = (!live || live == conn) ? conns_.erase(it) : std::next(it);
    }
  }
  if (cluster_ != nullptr) cluster_->PresenceChanged(user_id);
}

bool Broker::IsConnected(const std::string& user_id) const {
  if (!ConnectionsOf(user_id).empty()) return true;
  return cluster_ != nullptr && cluster_->IsPresent(user_id);
}

bool Broker::Send(const std::string& user_id, const std::string& envelope) {
  auto here = ConnectionsOf(user_id);
  for (const auto& conn : here) conn->Send(envelope);
  bool elsewhere = false;
  try {
    elsewhere = cluster_ != nullptr && cluster_->Send(user_id, envelope);
  } catch (const DbError&) {
    // Not reached elsewhere, as far as the sender can tell.
  }
  return !here.empty() || elsewhere;
}

void Broker::SendHere(const std::string& user_id, const std::string& envelope) const {
  for (const auto& conn : ConnectionsOf(user_id)) conn->Send(envelope);
}

std::vector<std::string> Broker::UsersHere() const {
  std::vector<std::string> out;
  base::MutexLock lock(mu_);
  for (const auto& [user, live] : conns_) {
    if (!live.conn.expired() && (out.empty() || out.back() != user)) out.push_back(user);
  }
  return out;
}

std::vector<std::shared_ptr<WebSocketConnection>> Broker::ConnectionsOf(const std::string& user_id) const {
  std::vector<std::shared_ptr<WebSocketConnection>> out;
  base::MutexLock lock(mu_);
  auto [begin, end] = conns_.equal_range(user_id);
  for (auto it = begin; it != end; ++it) {
    if (auto live = it->second.conn.lock()) out.push_back(std::move(live));
  }
  return out;
}

bool Broker::SendToUser(const std::string& user_id, const std::string& type, const base::OrderedJson& payload) {
  return Send(user_id, Envelope(services_, type, &payload));
}

void Broker::Handle(const Caller& from, const std::shared_ptr<WebSocketConnection>& conn, std::string_view text) {
  const Services& s = services_;
  auto parsed = base::ParseJSON(text);
  if (!parsed || !parsed->is_object() || !parsed->contains("type") || !(*parsed)["type"].is_string()) {
    conn->Send(ErrorEnvelope(s, "malformed message: expected a JSON object with a string \"type\""));
    return;
  }
  const base::Json& msg = *parsed;
  std::string type = msg["type"].get<std::string>();
  if (type == "ping") {
    conn->Send(Envelope(s, "pong", nullptr));
    return;
  }
  std::string out_type;
  if (type == "pair_invite")
    out_type = "pair_incoming";
  else if (type == "pair_accept")
    out_type = "pair_accepted";
  else if (type == "pair_reject")
    out_type = "pair_rejected";
  else {
    conn->Send(ErrorEnvelope(s, fmt::format("unknown message type \"{}\"", type)));
    return;
  }

  auto payload_it = msg.find("payload");
  if (payload_it == msg.end() || !payload_it->is_object()) {
    conn->Send(ErrorEnvelope(s, fmt::format("{}: payload must be an object", type)));
    return;
  }
  const base::Json& in = *payload_it;
  auto member = [&in](const char* key) -> std::optional<std::string> {
    auto it = in.find(key);
    if (it == in.end() || it->is_null()) return std::string();
    if (!it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  auto to = member("to_user_id");
  auto device_name = member("device_name");
  auto engine_id = member("syncthing_id");
  if (!to || to->empty()) {
    conn->Send(ErrorEnvelope(s, fmt::format("{}: \"to_user_id\" must be a non-empty string", type)));
    return;
  }
  if (!device_name || !engine_id) {
    conn->Send(ErrorEnvelope(s, fmt::format("{}: \"device_name\" and \"syncthing_id\" must be strings", type)));
    return;
  }
  enum class Check { kOk, kNotMutual, kNotOwnDevice };
  Check check = s.store->With([&](Db& db) {
    if (!AreMutualContacts(db, from.user_id, *to)) return Check::kNotMutual;
    // The recipient adds this device to its engine on our word: it must be the sender's own, and
    // proven so. A row from before proofs were asked may be a claim on someone else's engine; the
    // computer proves it at its next registration, which an agent makes at every start.
    if (!engine_id->empty() && !db.Sql("SELECT 1 FROM devices WHERE user_id = ? AND syncthing_device_id = ? AND "
                                       "proven_at IS NOT NULL",
                                       from.user_id, *engine_id)
                                    .Next()) {
      return Check::kNotOwnDevice;
    }
    return Check::kOk;
  });
  if (check == Check::kNotMutual) {
    conn->Send(ErrorEnvelope(s, fmt::format("{}: the recipient is not a mutual contact", type)));
    return;
  }
  if (check == Check::kNotOwnDevice) {
    conn->Send(ErrorEnvelope(s, fmt::format("{}: \"syncthing_id\" is not one of your registered computers", type)));
    return;
  }
  base::OrderedJson payload;
  payload["to_user_id"] = *to;
  payload["from_user_id"] = from.user_id;
  payload["from_name"] = from.display_name;
  if (out_type == "pair_incoming") {
    payload["device_name"] = *device_name;
    payload["syncthing_id"] = *engine_id;
  } else if (!engine_id->empty()) {
    payload["syncthing_id"] = *engine_id;
  }
  std::string relayed = Envelope(s, out_type, &payload);
  if (relayed.size() > kMaxMessage) {
    conn->Send(ErrorEnvelope(s, fmt::format("{}: message too large", type)));
    return;
  }
  if (!Send(*to, relayed)) conn->Send(ErrorEnvelope(s, fmt::format("{}: the recipient is not connected", type)));
}

}  // namespace tavrin::server
