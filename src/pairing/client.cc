// The broker connection on Boost.Asio coroutines: dial over TCP or TLS, reader and writer with
// their deadlines and pings, redial after a pause, and the outgoing queue kept across connections.
#include "pairing/client.h"

#include <openssl/ssl.h>

#include <deque>
#include <exception>
#include <optional>
#include <type_traits>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "base/json.h"
#include "base/mutex.h"
#include "base/strings.h"
#include "logging/log.h"

namespace tavrin::pairing {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using base::Clock;
using base::Error;
using boost::system::error_code;

using PlainWs = websocket::stream<beast::tcp_stream>;
using TlsWs = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

// Rethrows what a coroutine threw, out of io_context::run and so out of Connect.
void Rethrow(const std::exception_ptr& e) {
  if (e) std::rethrow_exception(e);
}

// One connection: its stream, its deadlines and the signals that end its operations. Used only
// on the I/O thread.
template <class Ws>
struct Session {
  Session(asio::io_context& io, ssl::context& tls)
      : ws(MakeStream(io, tls)), resolver(io), read_deadline(io), write_deadline(io), wake(io), reader_ended(io) {
    for (auto* t : {&read_deadline, &write_deadline, &reader_ended}) t->expires_at(Clock::time_point::max());
  }

  static Ws MakeStream(asio::io_context& io, ssl::context& tls) {
    if constexpr (std::is_same_v<Ws, TlsWs>) {
      return Ws(io, tls);
    } else {
      return Ws(io);
    }
  }

  // Closing the socket fails every operation waiting on it, which is how deadlines, cancellation
  // and the end of a connection all end it. The signals end those waiting inside the stream
  // instead: a read that meets the broker's close frame while our own close is in flight waits
  // for the close's write lock, and the close for the read's lock.
  void Close() {
    if (closed) return;
    closed = true;
    resolver.cancel();
    for (auto* t : {&read_deadline, &write_deadline, &wake, &reader_ended}) t->cancel();
    read_cancel.emit(asio::cancellation_type::terminal);
    write_cancel.emit(asio::cancellation_type::terminal);
    error_code ignored;
    beast::get_lowest_layer(ws).socket().close(ignored);
  }

  Error Failure(const error_code& ec) const {
    if (dial_canceled) return base::CanceledError();
    if (write_timed_out) return Error("i/o timeout", base::ErrorKind::kDeadlineExceeded);
    return Error(ec.message(), base::ErrorKind::kTransport);
  }

  Ws ws;
  tcp::resolver resolver;
  asio::steady_timer read_deadline;        // moved only by pongs
  asio::steady_timer write_deadline;       // each write, ping and close; first the opening handshake's
  asio::steady_timer wake;                 // the writer's wait: for the next ping, or a cancel()
  asio::steady_timer reader_ended;         // cancelled when the reader is done
  asio::cancellation_signal read_cancel;   // the one read in flight
  asio::cancellation_signal write_cancel;  // the one write, ping or close in flight
  beast::flat_buffer buffer;
  bool open = false;  // the opening handshake succeeded
  bool closed = false;
  bool close_sent = false;
  bool reader_done = false;
  bool write_timed_out = false;
  bool dial_canceled = false;
  bool ending = false;  // to be closed: the session moved elsewhere
};

// Closes the session once the timer's expiry has passed; moving the expiry re-arms the watch.
template <class Ws>
asio::awaitable<void> Watch(std::shared_ptr<Session<Ws>> s, asio::steady_timer& timer, bool* fired) {
  while (!s->closed) {
    (void)co_await timer.async_wait(kAwait);
    if (s->closed) break;
    if (timer.expiry() <= Clock::now()) {
      if (fired != nullptr) *fired = true;
      s->Close();
    }
  }
}

}  // namespace

struct PairingClient::Impl {
  ClientOptions opts;

  base::Mutex mu;
  std::string server_url GUARDED_BY(mu);
  std::string access_token GUARDED_BY(mu);
  std::deque<WsEnvelope> queue GUARDED_BY(mu);
  // While Connect runs: tells its writer that the queue has grown, and ends the current connection.
  std::function<void()> wake_writer GUARDED_BY(mu);
  std::function<void()> end_connection GUARDED_BY(mu);
};

// Connect's session: dials, runs each connection's reader and writer, and redials, all as
// coroutines on the one I/O thread that Connect itself runs.
class PairingClient::Runner {
 public:
  Runner(PairingClient& client, asio::io_context& io, const base::ContextPtr& ctx)
      : client_(client), impl_(*client.impl_), io_(io), ctx_(ctx), retry_timer_(io) {
    try {
      tls_.set_default_verify_paths();
      if (!impl_.opts.extra_ca_file.empty()) tls_.load_verify_file(impl_.opts.extra_ca_file);
    } catch (const std::exception& e) {
      tls_error_ = Error(std::string("TLS setup: ") + e.what());
    }
  }

  asio::awaitable<void> Run() {
    const ClientOptions& o = impl_.opts;
    // A failure that repeats (a signed-out agent's 401) is logged once, then again when it changes.
    std::string last_failure;
    while (!ctx_->Done()) {
      std::string server_url, token;
      {
        base::MutexLock lock(impl_.mu);
        server_url = impl_.server_url;
        token = impl_.access_token;
      }
      auto url = MakeBrokerURL(server_url, token);
      base::Status dialed = url.ok() ? base::Ok() : base::Status(url.error());
      Clock::time_point connected_at;
      if (url.ok() && url->secure) {
        dialed = co_await Connection<TlsWs>(*url, connected_at);
      } else if (url.ok()) {
        dialed = co_await Connection<PlainWs>(*url, connected_at);
      }
      if (ctx_->Done()) break;  // shutting down, not a failure
      if (!dialed.ok()) {
        if (dialed.error().message() != last_failure) {
          last_failure = dialed.error().message();
          TLOG("[ws] connect failed: {} — retrying in {}", last_failure, base::FormatDuration(o.retry_delay));
        }
      } else {
        last_failure.clear();
        // A broker or proxy that accepts and closes at once would otherwise be redialled in a
        // tight loop, logging as fast as it can.
        if (Clock::now() - connected_at >= o.short_connection) continue;
      }
      // Not co_await inside a condition: GCC 12 miscompiles that in coroutines.
      bool slept = co_await Sleep(o.retry_delay);
      if (!slept) break;
    }
  }

  // Cancellation: ends a wait or a dial, and has the open connection send its close frame.
  void Stop() {
    retry_timer_.cancel();
    if (stop_current_) stop_current_();
  }

  void WakeWriter() {
    if (wake_current_) wake_current_();
  }

  // Ends the connection being dialled or served; Run goes on and dials again.
  void EndConnection() {
    if (stop_current_) stop_current_();
  }

 private:
  // Dials and, once open, serves the connection until it ends; what the dial failed with, if it did.
  template <class Ws>
  asio::awaitable<base::Status> Connection(const BrokerURL& u, Clock::time_point& connected_at) {
    auto fail = [&](const Error& cause) { return base::Status(base::Wrapf(cause, "dial {}", u.host_port)); };
    if (u.secure && tls_error_) co_return fail(*tls_error_);
    auto s = std::make_shared<Session<Ws>>(io_, tls_);
    stop_current_ = [raw = s.get()] {
      raw->ending = true;
      if (raw->open) {
        raw->wake.cancel();
      } else {
        raw->dial_canceled = true;
        raw->Close();
      }
    };
    wake_current_ = [raw = s.get()] { raw->wake.cancel(); };
    struct Forget {
      Runner& r;
      ~Forget() { r.stop_current_ = r.wake_current_ = nullptr; }
    } forget{*this};

    s->write_deadline.expires_after(impl_.opts.handshake_timeout);
    asio::co_spawn(io_, Watch(s, s->write_deadline, &s->write_timed_out), Rethrow);
    base::Status opened = co_await Open(s, u);
    if (ctx_->Done()) {
      s->Close();
      co_return base::Ok();
    }
    if (!opened.ok()) {
      s->Close();
      co_return fail(opened.error());
    }
    s->write_deadline.expires_at(Clock::time_point::max());
    s->open = true;
    TLOG("[ws] connected to pairing broker");
    if (client_.on_connected) client_.on_connected();
    connected_at = Clock::now();
    co_await Serve(s);
    TLOG("[ws] disconnected — reconnecting...");
    co_return base::Ok();
  }

  template <class Ws>
  static asio::awaitable<base::Status> Open(std::shared_ptr<Session<Ws>> s, BrokerURL u) {
    if (u.host.empty()) co_return Error("missing host in URL");
    auto [rec, endpoints] = co_await s->resolver.async_resolve(u.host, u.port, kAwait);
    if (rec) co_return s->Failure(rec);
    auto [cec, endpoint] = co_await beast::get_lowest_layer(s->ws).async_connect(endpoints, kAwait);
    if (cec) co_return s->Failure(cec);
    if constexpr (std::is_same_v<Ws, TlsWs>) {
      auto& tls = s->ws.next_layer();
      error_code not_ip;
      asio::ip::make_address(u.host, not_ip);
      // Server names go in SNI; addresses do not.
      if (not_ip && !SSL_set_tlsext_host_name(tls.native_handle(), u.host.c_str())) {
        co_return Error("TLS: cannot set the server name");
      }
      tls.set_verify_mode(ssl::verify_peer);
      tls.set_verify_callback(ssl::host_name_verification(u.host));
      auto [tec] = co_await tls.async_handshake(ssl::stream_base::client, kAwait);
      if (tec) co_return s->Failure(tec);
    }
    websocket::response_type res;
    auto [hec] = co_await s->ws.async_handshake(res, u.host_port, u.target, kAwait);
    if (hec == websocket::error::upgrade_declined && !s->closed) {
      co_return base::Errorf("handshake refused: {} {}", res.result_int(), std::string(res.reason()));
    }
    if (hec) co_return s->Failure(hec);
    co_return base::Ok();
  }

  // The reader on a coroutine of its own, the writer on this one; returns once both have ended.
  template <class Ws>
  asio::awaitable<void> Serve(std::shared_ptr<Session<Ws>> s) {
    asio::co_spawn(io_, Read(s), Rethrow);
    co_await Write(s);
    // After a close frame the broker's answer ends the reader, or the write deadline does.
    if (!s->close_sent) s->Close();
    while (!s->reader_done) (void)co_await s->reader_ended.async_wait(kAwait);
    s->Close();
  }

  template <class Ws>
  asio::awaitable<void> Read(std::shared_ptr<Session<Ws>> s) {
    const base::Duration deadline = impl_.opts.read_deadline;
    s->ws.read_message_max(kReadLimit);
    // The stream holds the callback: a plain pointer, so that it does not keep its own owner.
    s->ws.control_callback([raw = s.get(), deadline](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::pong) raw->read_deadline.expires_after(deadline);
    });
    s->read_deadline.expires_after(deadline);
    asio::co_spawn(io_, Watch(s, s->read_deadline, nullptr), Rethrow);
    for (;;) {
      auto [ec, n] = co_await s->ws.async_read(s->buffer, asio::bind_cancellation_slot(s->read_cancel.slot(), kAwait));
      if (ec) break;
      std::string text = beast::buffers_to_string(s->buffer.data());
      s->buffer.consume(s->buffer.size());
      auto env = DecodeEnvelope(text);
      if (env.ok()) client_.Dispatch(*env);
    }
    s->reader_done = true;
    s->wake.cancel();
    s->reader_ended.cancel();
  }

  template <class Ws>
  asio::awaitable<void> Write(std::shared_ptr<Session<Ws>> s) {
    const base::Duration period = impl_.opts.ping_period;
    auto next_ping = Clock::now() + period;
    for (;;) {
      // Cancellation first, then a dead connection, so that no envelope is taken off the queue
      // only to be lost on a connection that is going away.
      if (ctx_->Done() || s->ending) {
        co_await SendClose(s);
        co_return;
      }
      if (s->reader_done || s->closed) co_return;
      if (auto env = TakeQueued()) {
        s->ws.text(true);
        std::string text = EncodeEnvelope(*env);
        auto st = co_await Timed(s, [&](auto token) { return s->ws.async_write(asio::buffer(text), token); });
        if (!st.ok()) {
          TLOG("[ws] write error: {}", st.error().message());
          co_return;
        }
        continue;
      }
      if (Clock::now() >= next_ping) {
        // Ticks missed while busy are dropped; the schedule keeps its phase.
        for (auto now = Clock::now(); next_ping <= now;) next_ping += period;
        auto st = co_await Timed(s, [&](auto token) { return s->ws.async_ping({}, token); });
        if (!st.ok()) co_return;
        continue;
      }
      s->wake.expires_at(next_ping);
      (void)co_await s->wake.async_wait(kAwait);
    }
  }

  // Sends close 1000 with an empty reason; the reader then waits for the broker's answer, for no
  // longer than the write deadline.
  template <class Ws>
  asio::awaitable<void> SendClose(std::shared_ptr<Session<Ws>> s) {
    // Not once the broker's close has had its answer.
    if (!s->closed && s->ws.is_open()) {
      s->close_sent = true;
      s->write_deadline.expires_after(impl_.opts.write_deadline);
      (void)co_await s->ws.async_close(websocket::close_code::normal,
                                       asio::bind_cancellation_slot(s->write_cancel.slot(), kAwait));
    }
  }

  // One write-side operation under the write deadline.
  template <class Ws, class Start>
  asio::awaitable<base::Status> Timed(const std::shared_ptr<Session<Ws>>& s, Start start) {
    s->write_deadline.expires_after(impl_.opts.write_deadline);
    auto result = co_await start(asio::bind_cancellation_slot(s->write_cancel.slot(), kAwait));
    s->write_deadline.expires_at(Clock::time_point::max());
    const error_code& ec = std::get<0>(result);
    co_return ec ? base::Status(s->Failure(ec)) : base::Ok();
  }

  std::optional<WsEnvelope> TakeQueued() {
    base::MutexLock lock(impl_.mu);
    if (impl_.queue.empty()) return std::nullopt;
    WsEnvelope env = std::move(impl_.queue.front());
    impl_.queue.pop_front();
    return env;
  }

  // False when cancelled.
  asio::awaitable<bool> Sleep(base::Duration d) {
    if (ctx_->Done()) co_return false;
    retry_timer_.expires_after(d);
    (void)co_await retry_timer_.async_wait(kAwait);
    co_return !ctx_->Done();
  }

  PairingClient& client_;
  Impl& impl_;
  asio::io_context& io_;
  base::ContextPtr ctx_;
  ssl::context tls_{ssl::context::tls_client};
  std::optional<Error> tls_error_;
  asio::steady_timer retry_timer_;
  std::function<void()> stop_current_;  // for the connection being dialled or served
  std::function<void()> wake_current_;
};

PairingClient::PairingClient(std::string server_url, std::string access_token, ClientOptions options)
    : impl_(std::make_unique<Impl>()) {
  base::MutexLock lock(impl_->mu);
  impl_->server_url = std::move(server_url);
  impl_->access_token = std::move(access_token);
  impl_->opts = std::move(options);
}

PairingClient::~PairingClient() = default;

void PairingClient::SetToken(std::string token) {
  base::MutexLock lock(impl_->mu);
  impl_->access_token = std::move(token);
}

void PairingClient::SetServerURL(std::string server_url) {
  base::MutexLock lock(impl_->mu);
  if (server_url == impl_->server_url) return;
  impl_->server_url = std::move(server_url);
  if (impl_->end_connection) impl_->end_connection();
}

base::Status PairingClient::SendEnvelope(const MsgType& type, const PairInvitePayload& payload) {
  return Enqueue(type, EncodePayload(payload));
}

base::Status PairingClient::SendEnvelope(const MsgType& type, const PairResponsePayload& payload) {
  return Enqueue(type, EncodePayload(payload));
}

base::Status PairingClient::SendEnvelope(const MsgType& type, const nlohmann::ordered_json& payload) {
  std::string encoded;
  try {
    encoded = base::EncodeJSON(payload);
  } catch (const std::exception& e) {
    return Error(e.what());
  }
  return Enqueue(type, std::move(encoded));
}

base::Status PairingClient::Enqueue(const MsgType& type, std::string payload) {
  WsEnvelope env{type, std::move(payload), base::FormatRFC3339Local(std::chrono::system_clock::now())};
  base::MutexLock lock(impl_->mu);
  if (impl_->queue.size() >= kSendQueueCapacity) return Error("send buffer full");
  impl_->queue.push_back(std::move(env));
  if (impl_->wake_writer) impl_->wake_writer();
  return base::Ok();
}

void PairingClient::Connect(const base::ContextPtr& ctx) {
  asio::io_context io;
  Runner runner(*this, io, ctx);
  // Enqueue and SetServerURL reach the runner only while both are alive.
  struct Hooks {
    Impl& impl;
    Hooks(Impl& i, std::function<void()> wake, std::function<void()> end) : impl(i) {
      base::MutexLock lock(impl.mu);
      impl.wake_writer = std::move(wake);
      impl.end_connection = std::move(end);
    }
    ~Hooks() {
      base::MutexLock lock(impl.mu);
      impl.wake_writer = nullptr;
      impl.end_connection = nullptr;
    }
  } hooks(
      *impl_, [&io, &runner] { asio::post(io, [&runner] { runner.WakeWriter(); }); },
      [&io, &runner] { asio::post(io, [&runner] { runner.EndConnection(); }); });
  base::CancelRegistration stop(ctx, [&io, &runner] { asio::post(io, [&runner] { runner.Stop(); }); });
  // Returns once every connection is closed and each of its coroutines has ended.
  asio::co_spawn(io, runner.Run(), Rethrow);
  io.run();
}

void PairingClient::Dispatch(const WsEnvelope& env) {
  if (env.type == kMsgError) {
    TLOG("[ws] server error: {}", ServerErrorMessage(env.payload));
  } else if (env.type == kMsgPairAccepted) {
    auto p = DecodePairResponse(env.payload);
    if (p.ok() && on_pair_accepted) on_pair_accepted(p->from_user_id, p->syncthing_id);
  } else if (env.type == kMsgPairIncoming) {
    auto p = DecodePairInvite(env.payload);
    if (p.ok() && on_pair_request)
      on_pair_request(PairRequest{p->from_user_id, p->from_name, p->device_name, p->syncthing_id});
  } else if (env.type == kMsgPairRejected) {
    auto p = DecodePairResponse(env.payload);
    if (p.ok() && on_pair_rejected) on_pair_rejected(p->from_user_id);
  } else if (env.type == kMsgSyncHint) {
    if (on_sync_hint) on_sync_hint(DecodeSyncHintTopics(env.payload));
  }
  // "pong" and unknown types change nothing.
}

}  // namespace tavrin::pairing
