// tavrin-server's HTTP/1.1 and WebSocket server: requests over the shared HTTP core (src/http)
// with deferred answers; WebSockets on Beast with pings, write queues and an orderly stop.
#include "server/http_server.h"

#include <array>
#include <atomic>
#include <deque>
#include <map>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <sstream>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "base/json.h"
#include "base/mutex.h"
#include "http/asio.h"
#include "http/server.h"

namespace tavrin::server {

namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

// More queued messages than this means the peer does not read; it is dropped.
constexpr size_t kMaxQueuedMessages = 256;

}  // namespace

class WsSession;

struct HttpServer::Impl {
  explicit Impl(HttpServerOptions o) : opts(std::move(o)) {}

  HttpServerOptions opts;
  std::unique_ptr<http::Server> core;
  uint16_t port = 0;
  std::atomic<bool> stopping{false};

  base::Mutex mu;
  base::CondVar cv;
  std::map<WsSession*, std::weak_ptr<WsSession>> live_ws GUARDED_BY(mu);

  // Connections refused at accept are noted at most every kRefusalNote, so that a flood of them
  // does not become a flood of log lines.
  static constexpr auto kRefusalNote = std::chrono::seconds(10);
  base::Mutex refusal_mu;
  size_t refused GUARDED_BY(refusal_mu) = 0;
  std::chrono::steady_clock::time_point next_note GUARDED_BY(refusal_mu);

  void NoteRefusal(const std::string& remote, std::string_view why) {
    if (!opts.log) return;
    size_t count = 0;
    {
      base::MutexLock lock(refusal_mu);
      refused++;
      auto now = std::chrono::steady_clock::now();
      if (now < next_note) return;
      next_note = now + kRefusalNote;
      count = std::exchange(refused, 0);
    }
    opts.log(fmt::format("refused {} connection{} at accept, the last from {}: {}", count, count == 1 ? "" : "s",
                         remote, why));
  }

  void Log(const std::string& remote, std::string_view method, std::string_view path, int status, size_t bytes,
           std::chrono::steady_clock::time_point started) {
    if (!opts.log) return;
    double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
    auto now = std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
    opts.log(
        fmt::format("{} {} {} {} {} {}B {:.1f}ms", base::FormatRFC3339(now), remote, method, path, status, bytes, ms));
  }

  http::Hooks Hooks();
};

namespace {

// Fills path, segments and query from the request target; false when it is not an origin form.
bool ParseTarget(std::string_view target, Request& out) {
  auto url = boost::urls::parse_origin_form(target);
  if (!url) return false;
  out.path = url->path();
  for (auto seg : url->segments()) {
    if (!seg.empty()) out.segments.push_back(seg);
  }
  for (auto param : url->params()) {
    out.query.emplace(param.key, param.value);
  }
  return true;
}

Request ToRequest(const http::RequestHead& head) {
  Request out;
  out.method = head.method;
  out.remote = head.remote;
  out.headers = head.headers;
  return out;
}

// The head again as Beast's message, for the WebSocket handshake.
bhttp::request<bhttp::string_body> ToBeast(const http::RequestHead& head) {
  bhttp::request<bhttp::string_body> req;
  req.method_string(head.method);
  req.target(head.target);
  req.version(head.version);
  for (const auto& [name, value] : head.headers) req.insert(name, value);
  return req;
}

// The head of an answer whose body of `length` bytes follows apart, as Beast writes it.
std::string SerializeHead(const Response& r, unsigned version, bool keep_alive, uint64_t length) {
  bhttp::response<bhttp::empty_body> res;
  res.version(version);
  res.result(static_cast<unsigned>(r.status));
  for (const auto& [k, v] : r.headers) res.set(k, v);
  res.keep_alive(keep_alive);
  res.content_length(length);
  std::ostringstream out;
  out << res.base();
  return out.str();
}

// The answer's bytes as Beast writes them.
std::string Serialize(Response r, unsigned version, bool keep_alive) {
  bhttp::response<bhttp::string_body> res;
  res.version(version);
  res.result(static_cast<unsigned>(r.status));
  for (auto& [k, v] : r.headers) res.set(k, v);
  res.body() = std::move(r.body);
  res.keep_alive(keep_alive);
  res.prepare_payload();
  std::ostringstream out;
  out << res;
  return out.str();
}

}  // namespace

// One WebSocket connection. Every operation runs on the connection's strand; Send and Close post.
class WsSession : public WebSocketConnection, public std::enable_shared_from_this<WsSession> {
 public:
  WsSession(HttpServer::Impl* server, tcp::socket&& socket, std::shared_ptr<WebSocketHandler> handler)
      : server_(server), ws_(std::move(socket)), handler_(std::move(handler)) {}

  void Run(const bhttp::request<bhttp::string_body>& req) {
    websocket::stream_base::timeout timeout{};
    timeout.handshake_timeout = std::chrono::seconds(10);
    timeout.idle_timeout = server_->opts.websocket_idle;
    timeout.keep_alive_pings = true;
    ws_.set_option(timeout);
    ws_.read_message_max(server_->opts.websocket_message_limit);
    ws_.write_buffer_bytes(8192);
    beast::get_lowest_layer(ws_).expires_never();
    auto self = shared_from_this();
    ws_.async_accept(req, [self](beast::error_code ec) { self->OnAccept(ec); });
  }

  void Send(std::string text) override {
    net::post(ws_.get_executor(), [self = shared_from_this(), text = std::move(text)]() mutable {
      if (self->closing_ || !self->open_) return;
      if (self->out_.size() >= kMaxQueuedMessages) {
        self->Close();
        return;
      }
      self->out_.push_back(std::move(text));
      if (!self->writing_) self->DoWrite();
    });
  }

  void Close() override {
    net::post(ws_.get_executor(), [self = shared_from_this()] { self->StartClose(websocket::close_code::normal); });
  }

  void CloseGoingAway() {
    net::post(ws_.get_executor(), [self = shared_from_this()] { self->StartClose(websocket::close_code::going_away); });
  }

  // Called once the server's threads are gone, for connections that never saw their end.
  void Abandon() { Finish(); }

 private:
  void OnAccept(beast::error_code ec) {
    if (ec) return;
    {
      base::MutexLock lock(server_->mu);
      if (server_->stopping) return;
      server_->live_ws[this] = weak_from_this();
    }
    open_ = true;
    handler_->OnOpen(shared_from_this());
    DoRead();
  }

  void DoRead() {
    auto self = shared_from_this();
    ws_.async_read(in_, [self](beast::error_code ec, size_t) { self->OnRead(ec); });
  }

  void OnRead(beast::error_code ec) {
    if (ec) {
      Finish();
      return;
    }
    std::string text = beast::buffers_to_string(in_.data());
    in_.consume(in_.size());
    if (!closing_) handler_->OnMessage(shared_from_this(), text);
    DoRead();
  }

  void DoWrite() {
    writing_ = true;
    ws_.text(true);
    auto self = shared_from_this();
    ws_.async_write(net::buffer(out_.front()), [self](beast::error_code ec, size_t) { self->OnWrite(ec); });
  }

  void OnWrite(beast::error_code ec) {
    writing_ = false;
    if (ec) {
      out_.clear();
      beast::get_lowest_layer(ws_).close();
      return;
    }
    out_.pop_front();
    if (closing_) {
      if (close_pending_) SendClose();
      return;
    }
    if (!out_.empty()) DoWrite();
  }

  void StartClose(websocket::close_code code) {
    if (closing_ || !open_) return;
    closing_ = true;
    close_code_ = code;
    // Only one write may be in flight: a close frame waits for the current message, which stays
    // queued (its bytes are being written) while the rest are dropped.
    if (writing_) {
      out_.resize(1);
      close_pending_ = true;
    } else {
      out_.clear();
      SendClose();
    }
  }

  void SendClose() {
    close_pending_ = false;
    auto self = shared_from_this();
    ws_.async_close(websocket::close_reason(close_code_), [self](beast::error_code) {});
  }

  void Finish() {
    if (finished_) return;
    finished_ = true;
    {
      base::MutexLock lock(server_->mu);
      server_->live_ws.erase(this);
    }
    server_->cv.NotifyAll();
    if (open_) handler_->OnClose(shared_from_this());
  }

  HttpServer::Impl* server_;
  websocket::stream<beast::tcp_stream> ws_;
  std::shared_ptr<WebSocketHandler> handler_;
  beast::flat_buffer in_;
  std::deque<std::string> out_;
  bool open_ = false;
  bool writing_ = false;
  bool closing_ = false;
  bool close_pending_ = false;
  bool finished_ = false;
  websocket::close_code close_code_ = websocket::close_code::normal;
};

namespace {

constexpr auto kIoTimeout = std::chrono::seconds(30);

// One request: its body read whole, routed, answered, perhaps later (deferred).
class HttpExchange : public std::enable_shared_from_this<HttpExchange> {
 public:
  HttpExchange(HttpServer::Impl* server, std::shared_ptr<http::Exchange> ex)
      : server_(server), ex_(std::move(ex)), started_(std::chrono::steady_clock::now()) {}

  void Start() {
    const auto& head = ex_->head();
    if (websocket::is_upgrade(ToBeast(head))) {
      Upgrade();
      return;
    }
    ex_->ReadAll([self = shared_from_this()](std::string body, std::optional<http::BodyError> err) {
      self->OnBody(std::move(body), err);
    });
  }

 private:
  void OnBody(std::string body, std::optional<http::BodyError> err) {
    const auto& head = ex_->head();
    if (err) {
      if (*err == http::BodyError::kTooLarge) {
        Reply(ErrorResponse(413, "request body too large"), false);
      } else {
        ex_->Finish(false);
      }
      return;
    }
    Request request = ToRequest(head);
    request.body = std::move(body);
    Response response;
    if (!ParseTarget(head.target, request)) {
      response = ErrorResponse(400, "malformed request target");
    } else {
      try {
        response = server_->opts.handler(request);
      } catch (const std::exception& e) {
        if (server_->opts.log) server_->opts.log(fmt::format("internal error: {}", e.what()));
        response = ErrorResponse(500, "internal server error");
      }
    }
    if (response.deferred) {
      Defer(std::move(response), head.keep_alive, std::move(request.method), std::move(request.path));
      return;
    }
    Reply(std::move(response), head.keep_alive, request.method, request.path);
  }

  // Nothing is read from the connection meanwhile; the answer may come from any thread.
  void Defer(Response pending, bool keep_alive, std::string method, std::string path) {
    auto start = std::move(pending.deferred);
    auto respond = [self = shared_from_this(), extra = std::move(pending.headers), keep_alive,
                    method = std::move(method), path = std::move(path)](Response r) mutable {
      for (const auto& [name, value] : extra) r.headers.Add(name, value);
      self->Reply(std::move(r), keep_alive, method, path);
    };
    try {
      start(std::move(respond));
    } catch (const std::exception& e) {
      if (server_->opts.log) server_->opts.log(fmt::format("internal error: {}", e.what()));
      Reply(ErrorResponse(500, "internal server error"), keep_alive, method, path);
    }
  }

  void Upgrade() {
    const auto& head = ex_->head();
    Request request = ToRequest(head);
    if (!ParseTarget(head.target, request)) {
      Reply(ErrorResponse(400, "malformed request target"), false);
      return;
    }
    Response refusal = ErrorResponse(404, "not found");
    std::shared_ptr<WebSocketHandler> handler;
    if (server_->opts.websocket && request.path == server_->opts.websocket_path) {
      try {
        handler = server_->opts.websocket(request, &refusal);
      } catch (const std::exception& e) {
        refusal = ErrorResponse(500, "internal server error");
      }
    }
    if (!handler) {
      Reply(std::move(refusal), false, request.method, request.path);
      return;
    }
    server_->Log(head.remote, request.method, request.path, 101, 0, started_);
    auto req = ToBeast(head);
    std::make_shared<WsSession>(server_, http::TakeSocket(*ex_), std::move(handler))->Run(req);
  }

  void Reply(Response r, bool keep_alive, std::string_view method = {}, std::string_view path = {}) {
    const auto& head = ex_->head();
    if (method.empty()) {
      // Refused before routing: log what the request line said, without its query (tokens).
      method = head.method;
      path = std::string_view(head.target).substr(0, head.target.find('?'));
    }
    const uint64_t size = r.file ? r.file->size() : r.body.size();
    server_->Log(head.remote, method.empty() ? "-" : method, path.empty() ? "-" : path, r.status, size, started_);
    if (r.file) {
      // A piece in memory at a time, however large the file and however slow the client.
      ex_->Write(SerializeHead(r, head.version, keep_alive, size), base::Clock::now() + kIoTimeout, nullptr);
      http::SendFile(ex_, std::move(r.file), kIoTimeout, [ex = ex_, keep_alive](bool ok) {
        if (ok) {
          ex->Finish(keep_alive);
        } else {
          ex->Abort();
        }
      });
      return;
    }
    ex_->Write(Serialize(std::move(r), head.version, keep_alive), base::Clock::now() + kIoTimeout, nullptr);
    ex_->Finish(keep_alive);
  }

  HttpServer::Impl* server_;
  std::shared_ptr<http::Exchange> ex_;
  std::chrono::steady_clock::time_point started_;
};

}  // namespace

http::Hooks HttpServer::Impl::Hooks() {
  http::Hooks hooks;
  hooks.address = opts.connection_address;
  hooks.refusal = [this](http::Refusal why, const http::RequestHead& head) -> std::string {
    if (why == http::Refusal::kTooManyFromAddress || why == http::Refusal::kBusy) {
      bool from_address = why == http::Refusal::kTooManyFromAddress;
      NoteRefusal(head.remote, from_address ? "too many from that address" : "the server is full");
      Response r = from_address ? ErrorResponse(429, "too many connections from this address")
                                : ErrorResponse(503, "the server is busy, try again later");
      r.headers.Add("Retry-After", "10");
      return Serialize(std::move(r), 11, false);
    }
    if (why != http::Refusal::kHeaderTooLarge) return {};  // not HTTP: closed without a word
    Response r = ErrorResponse(431, "request header too large");
    std::string_view path = std::string_view(head.target).substr(0, head.target.find('?'));
    Log(head.remote, head.method.empty() ? "-" : head.method, path.empty() ? "-" : path, r.status, r.body.size(),
        std::chrono::steady_clock::now());
    return Serialize(std::move(r), head.version, false);
  };
  hooks.request = [this](std::shared_ptr<http::Exchange> ex) {
    std::make_shared<HttpExchange>(this, std::move(ex))->Start();
  };
  return hooks;
}

HttpServer::HttpServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

base::Result<std::unique_ptr<HttpServer>> HttpServer::Start(HttpServerOptions options) {
  auto impl = std::make_unique<Impl>(std::move(options));
  http::Limits limits;
  limits.header_limit = 16 * 1024;
  limits.body_limit = impl->opts.body_limit;
  limits.read_timeout = kIoTimeout;
  limits.head_timeout = impl->opts.head_timeout;
  limits.write_timeout = kIoTimeout;
  limits.max_connections = impl->opts.max_connections;
  limits.connections_per_address = impl->opts.connections_per_address;
  // Stop gives the WebSockets their moment; plain requests still running are cut.
  limits.shutdown_grace = std::chrono::seconds(0);
  limits.drain_timeout = std::chrono::seconds(5);
  limits.drain_limit = 8u << 20;
  limits.threads = std::max(1, impl->opts.threads);
  impl->core = std::make_unique<http::Server>(limits, impl->Hooks());
  if (auto st = impl->core->Listen(impl->opts.address, impl->opts.port); !st.ok()) return st.error();
  impl->port = static_cast<uint16_t>(impl->core->port());
  impl->core->Serve(nullptr);
  return std::unique_ptr<HttpServer>(new HttpServer(std::move(impl)));
}

HttpServer::~HttpServer() { Stop(); }

uint16_t HttpServer::port() const { return impl_->port; }

void HttpServer::Stop() {
  Impl& s = *impl_;
  if (s.stopping.exchange(true)) return;
  s.core->StopAccepting();
  std::vector<std::shared_ptr<WsSession>> sessions;
  {
    base::MutexLock lock(s.mu);
    for (auto& [raw, weak] : s.live_ws) {
      if (auto session = weak.lock()) sessions.push_back(std::move(session));
    }
  }
  for (auto& session : sessions) session->CloseGoingAway();
  sessions.clear();
  {
    // Give the close frames a moment to go out; peers that do not answer are cut off below.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    base::MutexLock lock(s.mu);
    while (!s.live_ws.empty() && s.cv.WaitUntil(s.mu, until)) {
    }
  }
  s.core->Stop();
  {
    base::MutexLock lock(s.mu);
    for (auto& [raw, weak] : s.live_ws) {
      if (auto session = weak.lock()) sessions.push_back(std::move(session));
    }
  }
  for (auto& session : sessions) session->Abandon();
}

}  // namespace tavrin::server
