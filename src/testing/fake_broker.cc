// The fake broker's sessions, on one I/O thread; it relays through the pairing protocol's types.
#include "testing/fake_broker.h"

#include <openssl/ssl.h>

#include <algorithm>
#include <cctype>
#include <deque>
#include <future>
#include <map>
#include <optional>
#include <stdexcept>
#include <thread>
#include <type_traits>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "base/json.h"
#include "base/mutex.h"
#include "base/strings.h"
#include "pairing/protocol.h"
#include "testing/temp_dir.h"
#include "testing/test_certificate.h"

namespace tavrin::testing {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

using PlainWs = websocket::stream<beast::tcp_stream>;
using TlsWs = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

// Holds the lock for a change to what the broker records, and wakes WaitUntil once it lets go.
class SCOPED_CAPABILITY Recording {
 public:
  Recording(base::Mutex& mu, base::CondVar& cv) ACQUIRE(mu) : mu_(mu), cv_(cv) { mu_.Lock(); }
  ~Recording() RELEASE() {
    mu_.Unlock();
    cv_.NotifyAll();
  }
  Recording(const Recording&) = delete;
  Recording& operator=(const Recording&) = delete;

 private:
  base::Mutex& mu_;
  base::CondVar& cv_;
};

struct SessionBase {
  virtual ~SessionBase() = default;
  virtual void Push(std::string text) = 0;
  virtual void Close(int code, std::string reason) = 0;
  virtual void Kill() = 0;
  virtual bool Open() = 0;
  int id = 0;        // 0 until accepted
  std::string user;  // the relaying user it belongs to; empty when none
};

template <class Ws>
struct Session : SessionBase, std::enable_shared_from_this<Session<Ws>> {
  template <class... Args>
  explicit Session(Args&&... args) : ws(std::forward<Args>(args)...) {}

  void Push(std::string text) override {
    out.push_back(std::move(text));
    if (writing) return;
    writing = true;
    asio::co_spawn(ws.get_executor(), WriteLoop(this->shared_from_this()), asio::detached);
  }

  static asio::awaitable<void> WriteLoop(std::shared_ptr<Session> s) {
    while (!s->out.empty()) {
      std::string text = std::move(s->out.front());
      s->out.pop_front();
      s->ws.text(true);
      auto [ec, n] = co_await s->ws.async_write(asio::buffer(text), kAwait);
      if (ec) break;
    }
    s->writing = false;
  }

  void Close(int code, std::string reason) override {
    if (!ws.is_open()) return;
    websocket::close_reason cr(static_cast<websocket::close_code>(code), reason);
    ws.async_close(cr, [self = this->shared_from_this()](error_code) {});
  }

  void Kill() override {
    error_code ignored;
    beast::get_lowest_layer(ws).socket().close(ignored);
  }

  bool Open() override { return id != 0 && ws.is_open(); }

  Ws ws;
  std::deque<std::string> out;
  bool writing = false;
};

}  // namespace

std::string BrokerHandshake::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (base::EqualFold(k, name)) return v;
  }
  return {};
}

namespace {

struct BrokerUser {
  std::string id;
  std::string name;
};

constexpr std::string_view kTokenTarget = "/ws?token=";

// The envelope as the agents encode it, less the final line feed, which this fake's frames have
// never carried.
std::string Envelope(const std::string& type, std::string payload) {
  std::string text =
      pairing::EncodeEnvelope({type, std::move(payload), base::FormatRFC3339(std::chrono::system_clock::now())});
  text.pop_back();
  return text;
}

std::string ErrorEnvelope(const std::string& message) {
  return Envelope(pairing::kMsgError, base::EncodeJSON(base::OrderedJson{{"message", message}}));
}

struct Relayed {
  std::string to_user_id;
  std::string payload;  // encoded
};

// The sender's payload as it goes out, signed with the sender's account whatever it claimed;
// nullopt when it does not decode or names no recipient.
template <class Payload>
std::optional<Relayed> SignedBySender(const base::Result<Payload>& decoded, const BrokerUser& from) {
  if (!decoded.ok() || decoded->to_user_id.empty()) return std::nullopt;
  Payload p = *decoded;
  p.from_user_id = from.id;
  p.from_name = from.name;
  return Relayed{p.to_user_id, pairing::EncodePayload(p)};
}

}  // namespace

struct FakeBroker::Impl {
  explicit Impl(FakeBrokerOptions options) : opts(std::move(options)) {
    if (opts.tls) {
      Pem pem = MakeCertificate(opts.cert_names);
      tls.use_certificate_chain(asio::buffer(pem.cert));
      tls.use_private_key(asio::buffer(pem.key), ssl::context::pem);
      ca_file = dir.Join("broker-ca.pem");
      WriteFile(ca_file, pem.cert);
    }
    tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
    acceptor.open(endpoint.protocol());
    acceptor.bind(endpoint);
    acceptor.listen();
    port = acceptor.local_endpoint().port();
    asio::co_spawn(io, Accept(), asio::detached);
    thread = std::thread([this] { io.run(); });
  }

  ~Impl() {
    RunOnIo([this] {
      error_code ignored;
      acceptor.close(ignored);
      for (auto& weak : all) {
        if (auto s = weak.lock()) s->Kill();
      }
      live.clear();
    });
    io.stop();
    thread.join();
  }

  template <class F>
  void RunOnIo(F fn) {
    std::promise<void> done;
    asio::post(io, [&] {
      fn();
      done.set_value();
    });
    done.get_future().wait();
  }

  asio::awaitable<void> Accept() {
    for (;;) {
      auto [ec, sock] = co_await acceptor.async_accept(kAwait);
      if (ec) {
        if (!acceptor.is_open()) co_return;
        continue;
      }
      if (opts.tls) {
        auto s = std::make_shared<Session<TlsWs>>(std::move(sock), tls);
        all.push_back(s);
        asio::co_spawn(io, Serve(s), asio::detached);
      } else {
        auto s = std::make_shared<Session<PlainWs>>(std::move(sock));
        all.push_back(s);
        asio::co_spawn(io, Serve(s), asio::detached);
      }
    }
  }

  template <class Ws>
  asio::awaitable<void> Serve(std::shared_ptr<Session<Ws>> s) {
    auto& ws = s->ws;
    BrokerHandshake hs;
    if constexpr (std::is_same_v<Ws, TlsWs>) {
      auto [ec] = co_await ws.next_layer().async_handshake(ssl::stream_base::server, kAwait);
      if (ec) co_return;
      if (const char* name = SSL_get_servername(ws.next_layer().native_handle(), TLSEXT_NAMETYPE_host_name)) {
        hs.sni = name;
      }
    }
    beast::flat_buffer buffer;
    http::request<http::string_body> req;
    auto [rec, n] = co_await http::async_read(ws.next_layer(), buffer, req, kAwait);
    if (rec) co_return;

    hs.target = std::string(req.target());
    for (const auto& field : req) hs.headers.Add(std::string(field.name_string()), std::string(field.value()));
    hs.at = std::chrono::steady_clock::now();
    int refuse;
    bool close_at_once, withhold;
    {
      Recording record(mu, cv);
      handshakes.push_back(hs);
      refuse = refuse_status;
      close_at_once = close_on_accept;
      withhold = withhold_pongs;
    }

    if (refuse != 0 || !websocket::is_upgrade(req)) {
      http::response<http::string_body> res{static_cast<http::status>(refuse != 0 ? refuse : 400), req.version()};
      res.set(http::field::content_type, "text/plain");
      res.body() = "refused\n";
      res.keep_alive(false);
      res.prepare_payload();
      co_await http::async_write(ws.next_layer(), res, kAwait);
      s->Kill();
      co_return;
    }

    auto [aec] = co_await ws.async_accept(req, kAwait);
    if (aec) co_return;
    std::optional<BrokerUser> user;
    {
      Recording record(mu, cv);
      s->id = ++sessions;
      if (hs.target.rfind(kTokenTarget, 0) == 0) {
        if (auto it = users.find(hs.target.substr(kTokenTarget.size())); it != users.end()) user = it->second;
      }
    }
    if (user) s->user = user->id;
    live.push_back(s);
    ws.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::ping) {
        Recording record(mu, cv);
        pings++;
      }
    });

    if (close_at_once) {
      co_await ws.async_close(websocket::close_code::normal, kAwait);
      co_return;
    }
    if (withhold) co_return;  // the session stays open in live, unread

    if (user) {
      Recording record(mu, cv);
      ++user_sessions[user->id];
    }
    for (;;) {
      beast::flat_buffer message;
      auto [ec, size] = co_await ws.async_read(message, kAwait);
      if (ec) {
        bool closed = ec == websocket::error::closed;
        {
          Recording record(mu, cv);
          if (user) --user_sessions[user->id];
          if (closed) {
            closes.push_back(
                {s->id, ws.reason().code, std::string(ws.reason().reason.data(), ws.reason().reason.size())});
          }
        }
        co_return;
      }
      std::string text = beast::buffers_to_string(message.data());
      {
        Recording record(mu, cv);
        messages.push_back({s->id, text});
      }
      if (user) Relay(*user, *s, text);
    }
  }

  // I/O thread. What the account server's broker does with a message from a user's session.
  void Relay(const BrokerUser& from, SessionBase& conn, const std::string& text) {
    static const std::map<std::string, std::string> kRelayed = {
        {pairing::kMsgPairInvite, pairing::kMsgPairIncoming},
        {pairing::kMsgPairAccept, pairing::kMsgPairAccepted},
        {"pair_reject", pairing::kMsgPairRejected},  // no agent sends it, so the protocol does not name it
    };
    auto env = pairing::DecodeEnvelope(text);
    if (!env.ok() || env->type.empty()) {
      conn.Push(ErrorEnvelope("malformed message"));
      return;
    }
    auto out = kRelayed.find(env->type);
    if (out == kRelayed.end() || env->payload.empty()) {
      conn.Push(ErrorEnvelope("unknown type or bad payload"));
      return;
    }
    auto relayed = out->second == pairing::kMsgPairIncoming
                       ? SignedBySender(pairing::DecodePairInvite(env->payload), from)
                       : SignedBySender(pairing::DecodePairResponse(env->payload), from);
    if (!relayed) {
      conn.Push(ErrorEnvelope("bad payload"));
      return;
    }
    std::string envelope = Envelope(out->second, std::move(relayed->payload));
    bool delivered = false;
    for (const auto& target : live) {
      if (!target->Open() || target->user != relayed->to_user_id) continue;
      target->Push(envelope);
      delivered = true;
    }
    if (!delivered) conn.Push(ErrorEnvelope("the recipient is not connected"));
  }

  // I/O thread.
  SessionBase* Newest() {
    for (auto it = live.rbegin(); it != live.rend(); ++it) {
      if ((*it)->Open()) return it->get();
    }
    return nullptr;
  }

  FakeBrokerOptions opts;
  TempDir dir;
  std::string ca_file;
  ssl::context tls{ssl::context::tls_server};
  asio::io_context io;
  tcp::acceptor acceptor{io};
  int port = 0;
  std::thread thread;

  // I/O thread.
  std::vector<std::weak_ptr<SessionBase>> all;
  std::vector<std::shared_ptr<SessionBase>> live;  // accepted

  mutable base::Mutex mu;
  mutable base::CondVar cv;
  int refuse_status GUARDED_BY(mu) = 0;
  bool close_on_accept GUARDED_BY(mu) = false;
  bool withhold_pongs GUARDED_BY(mu) = false;
  std::vector<BrokerHandshake> handshakes GUARDED_BY(mu);
  int sessions GUARDED_BY(mu) = 0;
  std::vector<BrokerMessage> messages GUARDED_BY(mu);
  std::vector<BrokerClose> closes GUARDED_BY(mu);
  int pings GUARDED_BY(mu) = 0;
  std::map<std::string, BrokerUser> users GUARDED_BY(mu);   // by token
  std::map<std::string, int> user_sessions GUARDED_BY(mu);  // open sessions by user ID
};

FakeBroker::FakeBroker(FakeBrokerOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}

FakeBroker::~FakeBroker() = default;

int FakeBroker::port() const { return impl_->port; }

std::string FakeBroker::base_url() const {
  return std::string(impl_->opts.tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(impl_->port);
}

std::string FakeBroker::ca_file() const { return impl_->ca_file; }

void FakeBroker::RefuseHandshakes(int status) {
  Recording record(impl_->mu, impl_->cv);
  impl_->refuse_status = status;
}

void FakeBroker::CloseOnAccept(bool on) {
  Recording record(impl_->mu, impl_->cv);
  impl_->close_on_accept = on;
}

void FakeBroker::WithholdPongs(bool on) {
  Recording record(impl_->mu, impl_->cv);
  impl_->withhold_pongs = on;
}

void FakeBroker::AddUser(std::string token, std::string user_id, std::string display_name) {
  Recording record(impl_->mu, impl_->cv);
  impl_->users[std::move(token)] = BrokerUser{std::move(user_id), std::move(display_name)};
}

int FakeBroker::UserSessions(const std::string& user_id) const {
  base::MutexLock lock(impl_->mu);
  auto it = impl_->user_sessions.find(user_id);
  return it == impl_->user_sessions.end() ? 0 : it->second;
}

void FakeBroker::Push(std::string text) {
  asio::post(impl_->io, [impl = impl_.get(), text = std::move(text)]() mutable {
    if (auto* s = impl->Newest()) s->Push(std::move(text));
  });
}

void FakeBroker::Close(int code, std::string reason) {
  asio::post(impl_->io, [impl = impl_.get(), code, reason = std::move(reason)]() mutable {
    if (auto* s = impl->Newest()) s->Close(code, std::move(reason));
  });
}

std::vector<BrokerHandshake> FakeBroker::Handshakes() const {
  base::MutexLock lock(impl_->mu);
  return impl_->handshakes;
}

int FakeBroker::Sessions() const {
  base::MutexLock lock(impl_->mu);
  return impl_->sessions;
}

std::vector<BrokerMessage> FakeBroker::Messages() const {
  base::MutexLock lock(impl_->mu);
  return impl_->messages;
}

std::vector<BrokerClose> FakeBroker::Closes() const {
  base::MutexLock lock(impl_->mu);
  return impl_->closes;
}

int FakeBroker::Pings() const {
  base::MutexLock lock(impl_->mu);
  return impl_->pings;
}

bool FakeBroker::WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // pred takes the lock itself through the accessors, so it is checked outside it.
  for (;;) {
    if (pred()) return true;
    base::MutexLock lock(impl_->mu);
    // Waits for the next recorded event, or a short while: pred may also depend on the client.
    if (!impl_->cv.WaitUntil(impl_->mu,
                             std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(50))) &&
        std::chrono::steady_clock::now() >= deadline) {
      break;
    }
  }
  return pred();
}

}  // namespace tavrin::testing
