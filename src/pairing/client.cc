#include "pairing/client.h"

#include <openssl/ssl.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <variant>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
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

// The one lock and condition variable that every wait of the client uses: the send queue, the
// results of I/O finished on the I/O thread, the read-ended signals and cancellation all notify
// it. Shared, so that a cancel callback still running after Connect returned finds it alive.
struct Signal {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<WsEnvelope> send;  // guarded by mu

  void Notify() {
    { std::lock_guard lock(mu); }  // a waiter between its check and its wait is not missed
    cv.notify_all();
  }
};

// One I/O thread per Connect: every operation on a WebSocket stream, including the answers to
// control frames, runs there, because Beast streams are not thread-safe.
struct IoLoop {
  explicit IoLoop(const ClientOptions& opts) {
    try {
      tls.set_default_verify_paths();
      if (!opts.extra_ca_file.empty()) tls.load_verify_file(opts.extra_ca_file);
    } catch (const std::exception& e) {
      tls_error = Error(std::string("TLS setup: ") + e.what());
    }
    thread = std::thread([this] { io.run(); });
  }
  ~IoLoop() {
    guard.reset();
    io.stop();  // every connection is closed by now; whatever is left is abandoned
    thread.join();
  }

  ssl::context tls{ssl::context::tls_client};  // outlives the streams the I/O context may still hold
  std::optional<Error> tls_error;
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
  std::thread thread;
};

}  // namespace

// One WebSocket connection. Members marked "I/O thread" are touched only there; the pumps reach
// them through Await, which runs an operation there and waits for its result.
struct PairingClient::Conn : std::enable_shared_from_this<PairingClient::Conn> {
  Conn(IoLoop& loop, std::shared_ptr<Signal> sig, const ClientOptions& opts, bool secure)
      : io(loop.io), sig(std::move(sig)), opts(opts), read_timer(io), write_timer(io), resolver(io) {
    if (secure) {
      ws = std::make_unique<TlsWs>(io, loop.tls);
    } else {
      ws = std::make_unique<PlainWs>(io);
    }
    read_timer.expires_at(Clock::time_point::max());
    write_timer.expires_at(Clock::time_point::max());
  }

  template <class F>
  void Visit(F&& f) {
    std::visit([&](auto& p) { f(*p); }, ws);
  }

  // Runs start(report) on the I/O thread and waits until the operation it begins calls report.
  // Nothing starts on a closed connection: its stream may hold a lock of a cancelled operation.
  template <class T, class Start>
  T Await(Start start) {
    auto slot = std::make_shared<std::optional<T>>();
    asio::post(io, [self = shared_from_this(), slot, start = std::move(start)]() mutable {
      auto report = [self, slot](T value) {
        {
          std::lock_guard lock(self->sig->mu);
          *slot = std::move(value);
        }
        self->sig->cv.notify_all();
      };
      if (self->closed) return report(T(Error("use of closed network connection")));
      start(std::move(report));
    });
    std::unique_lock lock(sig->mu);
    sig->cv.wait(lock, [&] { return slot->has_value(); });
    return std::move(**slot);
  }

  // I/O thread. Closing the socket fails every operation waiting on it, which is how deadlines,
  // cancellation and the release of a finished connection all end it. The signals end those
  // waiting inside the stream instead: a read that meets the broker's close frame while our own
  // close is in flight waits for the close's write lock, and the close for the read's lock.
  void Close() {
    if (closed) return;
    closed = true;
    resolver.cancel();
    read_timer.cancel();
    write_timer.cancel();
    read_cancel.emit(asio::cancellation_type::terminal);
    write_cancel.emit(asio::cancellation_type::terminal);
    Visit([](auto& s) {
      error_code ignored;
      beast::get_lowest_layer(s).socket().close(ignored);
    });
  }

  // I/O thread. Closes the connection once the timer's expiry has passed; moving the expiry
  // re-arms the watch.
  void Watch(asio::steady_timer& timer, bool& fired) {
    timer.async_wait([self = shared_from_this(), &timer, &fired](error_code) {
      if (self->closed) return;
      if (timer.expiry() <= Clock::now()) {
        fired = true;
        self->Close();
        return;
      }
      self->Watch(timer, fired);
    });
  }

  Error Failure(const error_code& ec) const {
    if (dial_canceled) return base::CanceledError();
    if (write_timed_out) return Error("i/o timeout", base::ErrorKind::kDeadlineExceeded);
    return Error(ec.message(), base::ErrorKind::kTransport);
  }

  template <class Ws>
  static asio::awaitable<base::Status> Handshake(std::shared_ptr<Conn> self, Ws& ws, BrokerURL u) {
    auto [rec, endpoints] = co_await self->resolver.async_resolve(u.host, u.port, kAwait);
    if (rec) co_return self->Failure(rec);
    auto [cec, endpoint] = co_await beast::get_lowest_layer(ws).async_connect(endpoints, kAwait);
    if (cec) co_return self->Failure(cec);
    if constexpr (std::is_same_v<Ws, TlsWs>) {
      auto& tls = ws.next_layer();
      error_code not_ip;
      asio::ip::make_address(u.host, not_ip);
      // Server names go in SNI; addresses do not.
      if (not_ip && !SSL_set_tlsext_host_name(tls.native_handle(), u.host.c_str())) {
        co_return Error("TLS: cannot set the server name");
      }
      tls.set_verify_mode(ssl::verify_peer);
      tls.set_verify_callback(ssl::host_name_verification(u.host));
      auto [tec] = co_await tls.async_handshake(ssl::stream_base::client, kAwait);
      if (tec) co_return self->Failure(tec);
    }
    websocket::response_type res;
    auto [hec] = co_await ws.async_handshake(res, u.host_port, u.target, kAwait);
    if (hec == websocket::error::upgrade_declined && !self->closed) {
      co_return base::Errorf("handshake refused: {} {}", res.result_int(), std::string(res.reason()));
    }
    if (hec) co_return self->Failure(hec);
    co_return base::Ok();
  }

  static asio::awaitable<base::Status> Open(std::shared_ptr<Conn> self, BrokerURL u) {
    if (u.host.empty()) co_return Error("missing host in URL");
    if (auto* p = std::get_if<std::unique_ptr<PlainWs>>(&self->ws)) co_return co_await Handshake(self, **p, u);
    co_return co_await Handshake(self, *std::get<std::unique_ptr<TlsWs>>(self->ws), u);
  }

  // I/O thread: the read limit, the read deadline and the pong handler that moves it.
  void BeginPumps() {
    Visit([this](auto& s) {
      s.read_message_max(kReadLimit);
      s.control_callback([this](websocket::frame_type kind, beast::string_view) {
        if (kind == websocket::frame_type::pong) read_timer.expires_after(opts.read_deadline);
      });
    });
    read_timer.expires_after(opts.read_deadline);
    Watch(read_timer, read_timed_out);  // the write deadline has been watched since the dial
  }

  base::Result<std::string> Read() {
    return Await<base::Result<std::string>>([this](auto report) {
      Visit([&](auto& s) {
        auto done = [self = shared_from_this(), report](error_code ec, std::size_t) {
          if (ec) return report(Error(ec.message()));
          std::string text = beast::buffers_to_string(self->read_buffer.data());
          self->read_buffer.consume(self->read_buffer.size());
          report(std::move(text));
        };
        s.async_read(read_buffer, asio::bind_cancellation_slot(read_cancel.slot(), std::move(done)));
      });
    });
  }

  base::Status Write(std::string text) {
    return Await<base::Status>([this, text = std::make_shared<std::string>(std::move(text))](auto report) {
      write_timer.expires_after(opts.write_deadline);
      Visit([&](auto& s) {
        s.text(true);
        auto done = [self = shared_from_this(), text, report](error_code ec, std::size_t) {
          self->write_timer.expires_at(Clock::time_point::max());
          report(ec ? base::Status(self->Failure(ec)) : base::Ok());
        };
        s.async_write(asio::buffer(*text), asio::bind_cancellation_slot(write_cancel.slot(), std::move(done)));
      });
    });
  }

  base::Status Ping() {
    return Await<base::Status>([this](auto report) {
      write_timer.expires_after(opts.write_deadline);
      Visit([&](auto& s) {
        auto done = [self = shared_from_this(), report](error_code ec) {
          self->write_timer.expires_at(Clock::time_point::max());
          report(ec ? base::Status(self->Failure(ec)) : base::Ok());
        };
        s.async_ping({}, asio::bind_cancellation_slot(write_cancel.slot(), std::move(done)));
      });
    });
  }

  // Sends close 1000 with an empty reason without waiting for the answer. The write deadline
  // also bounds the wait for the broker's answer: the socket is closed when it passes.
  void StartClose() {
    close_sent = true;
    asio::post(io, [self = shared_from_this()] {
      if (self->closed) return;
      bool open = false;
      self->Visit([&](auto& s) { open = s.is_open(); });
      if (!open) return;  // the broker's close already got its answer
      self->write_timer.expires_after(self->opts.write_deadline);
      auto done = asio::bind_cancellation_slot(self->write_cancel.slot(), [self](error_code) {});
      self->Visit([&](auto& s) { s.async_close(websocket::close_code::normal, done); });
    });
  }

  // Once neither pump uses the connection, its socket goes.
  void PumpEnded() {
    if (--pumps_running == 0) asio::post(io, [self = shared_from_this()] { self->Close(); });
  }

  asio::io_context& io;
  std::shared_ptr<Signal> sig;
  ClientOptions opts;

  // I/O thread.
  std::variant<std::unique_ptr<PlainWs>, std::unique_ptr<TlsWs>> ws;
  asio::steady_timer read_timer;
  asio::steady_timer write_timer;  // also the opening handshake's deadline
  tcp::resolver resolver;
  asio::cancellation_signal read_cancel;   // the one read in flight
  asio::cancellation_signal write_cancel;  // the one write, ping or close in flight
  beast::flat_buffer read_buffer;
  bool closed = false;
  bool read_timed_out = false;
  bool write_timed_out = false;
  bool dial_done = false;
  bool dial_canceled = false;

  bool read_ended = false;  // guarded by sig->mu
  std::atomic<int> pumps_running{2};
  std::atomic<bool> close_sent{false};
};

struct PairingClient::Impl {
  std::string server_url;
  ClientOptions opts;
  std::shared_ptr<Signal> sig = std::make_shared<Signal>();

  std::mutex mu;
  std::string access_token;     // guarded by mu
  std::shared_ptr<Conn> conn;  // guarded by mu

  // Owned by the task running Connect.
  IoLoop* loop = nullptr;
  struct Reader {
    std::shared_ptr<Conn> conn;
    std::thread thread;
  };
  std::vector<Reader> readers;
};

PairingClient::PairingClient(std::string server_url, std::string access_token, ClientOptions options)
    : impl_(std::make_unique<Impl>()) {
  impl_->server_url = std::move(server_url);
  impl_->access_token = std::move(access_token);
  impl_->opts = std::move(options);
}

PairingClient::~PairingClient() = default;

void PairingClient::SetToken(std::string token) {
  std::lock_guard lock(impl_->mu);
  impl_->access_token = std::move(token);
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
  auto& sig = *impl_->sig;
  {
    std::lock_guard lock(sig.mu);
    if (sig.send.size() >= kSendQueueCapacity) return Error("send buffer full");
    sig.send.push_back(std::move(env));
  }
  sig.cv.notify_all();
  return base::Ok();
}

base::Result<std::shared_ptr<PairingClient::Conn>> PairingClient::dial(const base::ContextPtr& ctx) {
  auto& impl = *impl_;
  std::string token;
  {
    std::lock_guard lock(impl.mu);
    token = impl.access_token;
  }
  auto url = MakeBrokerURL(impl.server_url, token);
  if (!url.ok()) return url.error();
  auto fail = [&](const Error& cause) { return base::Wrapf(cause, "dial {}", url->host_port); };
  if (url->secure && impl.loop->tls_error) return fail(*impl.loop->tls_error);

  auto conn = std::make_shared<Conn>(*impl.loop, impl.sig, impl.opts, url->secure);
  auto& sig = *impl.sig;
  std::optional<base::Status> result;  // guarded by sig.mu
  asio::post(conn->io, [&, conn, u = *url] {
    conn->write_timer.expires_after(impl.opts.handshake_timeout);
    conn->Watch(conn->write_timer, conn->write_timed_out);
    asio::co_spawn(conn->io, Conn::Open(conn, u), [&, conn](const std::exception_ptr& e, base::Status st) {
      conn->dial_done = true;
      if (e) st = Error("dial aborted");
      if (conn->dial_canceled) st = base::CanceledError();
      if (st.ok()) {
        conn->write_timer.expires_at(Clock::time_point::max());
      } else {
        conn->Close();
      }
      {
        std::lock_guard lock(sig.mu);
        result = std::move(st);
      }
      sig.cv.notify_all();
    });
  });

  std::unique_lock lock(sig.mu);
  bool cancel_sent = false;
  for (;;) {
    sig.cv.wait(lock, [&] { return result.has_value() || (!cancel_sent && ctx->Done()); });
    if (result) break;
    cancel_sent = true;
    asio::post(conn->io, [conn] {
      if (conn->dial_done) return;
      conn->dial_canceled = true;
      conn->Close();
    });
  }
  if (!result->ok()) return fail(result->error());
  lock.unlock();

  std::lock_guard conn_lock(impl.mu);
  impl.conn = conn;
  return conn;
}

void PairingClient::Connect(const base::ContextPtr& ctx) {
  auto& impl = *impl_;
  auto sig = impl.sig;
  base::CancelRegistration wake(ctx, [sig] { sig->Notify(); });
  IoLoop loop(impl.opts);
  impl.loop = &loop;
  // A failure that repeats (a signed-out agent's 401) is logged once, then again when it changes.
  std::string last_failure;

  for (;;) {
    if (ctx->Done()) break;
    // Readers of earlier connections that have finished.
    for (auto it = impl.readers.begin(); it != impl.readers.end();) {
      bool ended;
      {
        std::lock_guard lock(sig->mu);
        ended = it->conn->read_ended;
      }
      if (!ended) {
        ++it;
        continue;
      }
      it->thread.join();
      it = impl.readers.erase(it);
    }

    auto conn = dial(ctx);
    if (!conn.ok()) {
      if (ctx->Done()) break;  // shutting down, not a failure
      if (conn.error().message() != last_failure) {
        last_failure = conn.error().message();
        TLOG("[ws] connect failed: {} — retrying in {}", last_failure, base::FormatDuration(impl.opts.retry_delay));
      }
      if (!ctx->Sleep(impl.opts.retry_delay)) break;
      continue;
    }
    last_failure.clear();
    TLOG("[ws] connected to pairing broker");
    if (on_connected) on_connected();
    auto connected_at = base::Clock::now();
    RunPumps(ctx);
    TLOG("[ws] disconnected — reconnecting...");
    // A broker or proxy that accepts and closes at once would otherwise be redialled in a tight
    // loop, logging as fast as it can.
    if (base::Clock::now() - connected_at < impl.opts.short_connection && !ctx->Sleep(impl.opts.retry_delay)) break;
  }

  // The connection that was sent a close frame waits for the broker's answer (bounded by the
  // write deadline); any other is closed at once. Every reader then ends with its next read.
  for (auto& r : impl.readers) {
    if (!r.conn->close_sent) asio::post(loop.io, [c = r.conn] { c->Close(); });
  }
  {
    std::unique_lock lock(sig->mu);
    for (auto& r : impl.readers) {
      if (r.conn->close_sent) sig->cv.wait(lock, [&] { return r.conn->read_ended; });
    }
  }
  for (auto& r : impl.readers) {
    asio::post(loop.io, [c = r.conn] { c->Close(); });
    r.thread.join();
  }
  impl.readers.clear();
  {
    std::lock_guard lock(impl.mu);
    impl.conn.reset();
  }
  impl.loop = nullptr;
}

void PairingClient::RunPumps(const base::ContextPtr& ctx) {
  auto& impl = *impl_;
  std::shared_ptr<Conn> conn;
  {
    std::lock_guard lock(impl.mu);
    conn = impl.conn;
  }
  asio::post(conn->io, [conn] { conn->BeginPumps(); });
  impl.readers.push_back({conn, std::thread([this, conn] { ReadPump(conn); })});
  WritePump(ctx, conn);
  conn->PumpEnded();
}

void PairingClient::ReadPump(const std::shared_ptr<Conn>& conn) {
  for (;;) {
    auto message = conn->Read();
    if (!message.ok()) break;
    auto env = DecodeEnvelope(*message);
    if (!env.ok()) continue;
    Dispatch(*env);
  }
  {
    std::lock_guard lock(conn->sig->mu);
    conn->read_ended = true;
  }
  conn->sig->cv.notify_all();
  conn->PumpEnded();
}

void PairingClient::WritePump(const base::ContextPtr& ctx, const std::shared_ptr<Conn>& conn) {
  auto& sig = *impl_->sig;
  const auto period = impl_->opts.ping_period;
  auto next_ping = Clock::now() + period;
  for (;;) {
    enum { kPing, kSend, kCancel, kReadEnded } what;
    std::optional<WsEnvelope> env;
    {
      std::unique_lock lock(sig.mu);
      sig.cv.wait_until(lock, next_ping, [&] { return ctx->Done() || conn->read_ended || !sig.send.empty(); });
      // Cancellation first, then a dead connection, so that no envelope is taken off the queue
      // only to be lost on a connection that is going away.
      if (ctx->Done()) {
        what = kCancel;
      } else if (conn->read_ended) {
        what = kReadEnded;
      } else if (!sig.send.empty()) {
        what = kSend;
        env = std::move(sig.send.front());
        sig.send.pop_front();
      } else {
        what = kPing;
      }
    }
    switch (what) {
      case kCancel:
        conn->StartClose();
        return;
      case kReadEnded:
        return;
      case kSend: {
        auto st = conn->Write(EncodeEnvelope(*env));
        if (!st.ok()) {
          TLOG("[ws] write error: {}", st.error().message());
          return;
        }
        break;
      }
      case kPing: {
        // Ticks missed while busy are dropped; the schedule keeps its phase.
        auto now = Clock::now();
        while (next_ping <= now) next_ping += period;
        if (!conn->Ping().ok()) return;
        break;
      }
    }
  }
}

void PairingClient::Dispatch(const WsEnvelope& env) {
  if (env.type == kMsgError) {
    TLOG("[ws] server error: {}", ServerErrorMessage(env.payload));
  } else if (env.type == kMsgPairAccepted) {
    auto p = DecodePairResponse(env.payload);
    if (p.ok() && on_pair_accepted) on_pair_accepted(p->from_user_id, p->syncthing_id);
  } else if (env.type == kMsgPairIncoming) {
    auto p = DecodePairInvite(env.payload);
    if (p.ok() && on_pair_request) on_pair_request(PairRequest{p->from_user_id, p->from_name, p->device_name, p->syncthing_id});
  } else if (env.type == kMsgPairRejected) {
    auto p = DecodePairResponse(env.payload);
    if (p.ok() && on_pair_rejected) on_pair_rejected(p->from_user_id);
  } else if (env.type == kMsgSyncHint) {
    if (on_sync_hint) on_sync_hint(DecodeSyncHintTopics(env.payload));
  }
  // "pong" and unknown types change nothing.
}

}  // namespace tavrin::pairing
