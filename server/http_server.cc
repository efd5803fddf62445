// The HTTP/1.1 and WebSocket server on Boost.Beast: keep-alive connections, body limits, deferred
// answers, WebSocket pings and write queues, and an orderly stop.
#include "server/http_server.h"

#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "base/json.h"

namespace tavrin::server {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

constexpr auto kIoTimeout = std::chrono::seconds(30);
// More queued messages than this means the peer does not read; it is dropped.
constexpr size_t kMaxQueuedMessages = 256;

}  // namespace

class WsSession;

struct HttpServer::Impl {
  explicit Impl(HttpServerOptions o)
      : opts(std::move(o)), acceptor(net::make_strand(ioc)), accept_retry(acceptor.get_executor()) {}

  HttpServerOptions opts;
  net::io_context ioc;
  tcp::acceptor acceptor;
  net::steady_timer accept_retry;
  std::optional<net::executor_work_guard<net::io_context::executor_type>> work;
  std::vector<std::thread> threads;
  uint16_t port = 0;
  std::atomic<bool> stopping{false};

  std::mutex mu;  // guards live_ws
  std::condition_variable cv;
  std::map<WsSession*, std::weak_ptr<WsSession>> live_ws;

  void Log(const std::string& remote, std::string_view method, std::string_view path, int status, size_t bytes,
           std::chrono::steady_clock::time_point started) {
    if (!opts.log) return;
    double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
    auto now = std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
    opts.log(
        fmt::format("{} {} {} {} {} {}B {:.1f}ms", base::FormatRFC3339(now), remote, method, path, status, bytes, ms));
  }

  void DoAccept();
};

namespace {

std::string RemoteOf(const tcp::socket& socket) {
  boost::system::error_code ec;
  auto ep = socket.remote_endpoint(ec);
  return ec ? "-" : ep.address().to_string();
}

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

Request ToRequest(const http::request<http::string_body>& req, const std::string& remote) {
  Request out;
  out.method = std::string(req.method_string());
  out.remote = remote;
  for (const auto& field : req) out.headers.Add(field.name_string(), field.value());
  out.body = req.body();
  return out;
}

}  // namespace

// One WebSocket connection. Every operation runs on the connection's strand; Send and Close post.
class WsSession : public WebSocketConnection, public std::enable_shared_from_this<WsSession> {
 public:
  WsSession(HttpServer::Impl* server, tcp::socket&& socket, std::shared_ptr<WebSocketHandler> handler)
      : server_(server), ws_(std::move(socket)), handler_(std::move(handler)) {}

  void Run(const http::request<http::string_body>& req) {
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
      std::lock_guard lock(server_->mu);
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
      std::lock_guard lock(server_->mu);
      server_->live_ws.erase(this);
    }
    server_->cv.notify_all();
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

// One HTTP/1.1 connection: requests one after another (keep-alive), each body read whole.
class HttpSession : public std::enable_shared_from_this<HttpSession> {
 public:
  HttpSession(HttpServer::Impl* server, tcp::socket&& socket) : server_(server), stream_(std::move(socket)) {}

  void Start() {
    remote_ = RemoteOf(stream_.socket());
    net::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->ReadHeader(); });
  }

 private:
  void ReadHeader() {
    parser_.emplace();
    parser_->body_limit(server_->opts.body_limit);
    parser_->header_limit(16 * 1024);
    started_ = std::chrono::steady_clock::now();
    stream_.expires_after(kIoTimeout);
    auto self = shared_from_this();
    http::async_read_header(stream_, buffer_, *parser_, [self](beast::error_code ec, size_t) { self->OnHeader(ec); });
  }

  void OnHeader(beast::error_code ec) {
    if (ec == http::error::body_limit) {
      // The declared length alone is over the limit.
      Reply(ErrorResponse(413, "request body too large"), false);
      return;
    }
    if (ec == http::error::header_limit) {
      Reply(ErrorResponse(431, "request header too large"), false);
      return;
    }
    if (ec) {
      Shutdown();
      return;
    }
    started_ = std::chrono::steady_clock::now();
    auto& req = parser_->get();
    if (websocket::is_upgrade(req)) {
      Upgrade();
      return;
    }
    if (auto len = parser_->content_length(); len && *len > server_->opts.body_limit) {
      Reply(ErrorResponse(413, "request body too large"), false);
      return;
    }
    if (beast::iequals(req[http::field::expect], "100-continue")) {
      continue_ = std::make_shared<http::response<http::empty_body>>(http::status::continue_, req.version());
      auto self = shared_from_this();
      http::async_write(stream_, *continue_, [self](beast::error_code ec, size_t) {
        if (ec) return self->Shutdown();
        self->ReadBody();
      });
      return;
    }
    ReadBody();
  }

  void ReadBody() {
    auto self = shared_from_this();
    http::async_read(stream_, buffer_, *parser_, [self](beast::error_code ec, size_t) { self->OnBody(ec); });
  }

  void OnBody(beast::error_code ec) {
    if (ec == http::error::body_limit) {
      Reply(ErrorResponse(413, "request body too large"), false);
      return;
    }
    if (ec) {
      Shutdown();
      return;
    }
    const auto& req = parser_->get();
    Request request = ToRequest(req, remote_);
    Response response;
    if (!ParseTarget(req.target(), request)) {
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
      Defer(std::move(response), req.keep_alive(), std::move(request.method), std::move(request.path));
      return;
    }
    Reply(std::move(response), req.keep_alive(), request.method, request.path);
  }

  // Nothing is read from the connection meanwhile; the answer comes back onto its strand.
  void Defer(Response pending, bool keep_alive, std::string method, std::string path) {
    auto start = std::move(pending.deferred);
    auto respond = [self = shared_from_this(), extra = std::move(pending.headers), keep_alive,
                    method = std::move(method), path = std::move(path)](Response r) mutable {
      for (const auto& [name, value] : extra) r.headers.Add(name, value);
      net::post(self->stream_.get_executor(), [self, r = std::move(r), keep_alive, method, path]() mutable {
        self->Reply(std::move(r), keep_alive, method, path);
      });
    };
    try {
      start(std::move(respond));
    } catch (const std::exception& e) {
      if (server_->opts.log) server_->opts.log(fmt::format("internal error: {}", e.what()));
      Reply(ErrorResponse(500, "internal server error"), keep_alive, method, path);
    }
  }

  void Upgrade() {
    auto req = parser_->release();
    Request request = ToRequest(req, remote_);
    if (!ParseTarget(req.target(), request)) {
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
    server_->Log(remote_, request.method, request.path, 101, 0, started_);
    stream_.expires_never();
    std::make_shared<WsSession>(server_, stream_.release_socket(), std::move(handler))->Run(req);
  }

  void Reply(Response r, bool keep_alive, std::string_view method = {}, std::string_view path = {}) {
    if (method.empty() && parser_) {
      // Refused before routing: log what the request line said, without its query (tokens).
      const auto& head = parser_->get();
      method = head.method_string();
      path = head.target().substr(0, head.target().find('?'));
    }
    server_->Log(remote_, method.empty() ? "-" : method, path.empty() ? "-" : path, r.status, r.body.size(), started_);
    auto res = std::make_shared<http::response<http::string_body>>();
    res->version(parser_ ? parser_->get().version() : 11);
    res->result(static_cast<unsigned>(r.status));
    for (auto& [k, v] : r.headers) res->set(k, v);
    res->body() = std::move(r.body);
    res->keep_alive(keep_alive);
    res->prepare_payload();
    stream_.expires_after(kIoTimeout);
    auto self = shared_from_this();
    http::async_write(stream_, *res, [self, res, keep_alive](beast::error_code ec, size_t) {
      if (ec || !keep_alive) return self->Shutdown();
      self->ReadHeader();
    });
  }

  // Ends the connection after the last answer. Whatever the client is still sending is read and
  // dropped for a while first: closing with unread data would reset the connection and could
  // destroy the answer (a 413) before the client has read it.
  void Shutdown() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    stream_.expires_after(std::chrono::seconds(5));
    Drain(0);
  }

  void Drain(size_t total) {
    if (total > (8u << 20)) {
      stream_.close();
      return;
    }
    auto self = shared_from_this();
    auto scratch = std::make_shared<std::array<char, 16384>>();
    stream_.async_read_some(net::buffer(*scratch), [self, scratch, total](beast::error_code ec, size_t n) {
      if (ec) {
        self->stream_.close();
        return;
      }
      self->Drain(total + n);
    });
  }

  HttpServer::Impl* server_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::shared_ptr<http::response<http::empty_body>> continue_;
  std::string remote_;
  std::chrono::steady_clock::time_point started_;
};

}  // namespace

void HttpServer::Impl::DoAccept() {
  acceptor.async_accept(net::make_strand(ioc), [this](beast::error_code ec, tcp::socket socket) {
    if (ec) {
      if (ec == net::error::operation_aborted || !acceptor.is_open()) return;
      // Out of descriptors and the like: keep serving the connections we have, try again shortly.
      accept_retry.expires_after(std::chrono::milliseconds(100));
      accept_retry.async_wait([this](beast::error_code wait_ec) {
        if (!wait_ec) DoAccept();
      });
      return;
    }
    socket.set_option(tcp::no_delay(true), ec);
    std::make_shared<HttpSession>(this, std::move(socket))->Start();
    DoAccept();
  });
}

HttpServer::HttpServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

base::Result<std::unique_ptr<HttpServer>> HttpServer::Start(HttpServerOptions options) {
  auto impl = std::make_unique<Impl>(std::move(options));
  beast::error_code ec;
  auto address = net::ip::make_address(impl->opts.address, ec);
  if (ec) return base::Errorf("listen: bad address {}: {}", impl->opts.address, ec.message());
  tcp::endpoint endpoint(address, impl->opts.port);
  auto& acceptor = impl->acceptor;
  if (acceptor.open(endpoint.protocol(), ec); !ec) acceptor.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return base::Errorf("listen on {} port {}: {}", impl->opts.address, impl->opts.port, ec.message());
  impl->port = acceptor.local_endpoint().port();
  impl->work.emplace(impl->ioc.get_executor());
  net::dispatch(acceptor.get_executor(), [p = impl.get()] { p->DoAccept(); });
  int threads = std::max(1, impl->opts.threads);
  for (int i = 0; i < threads; i++) {
    impl->threads.emplace_back([p = impl.get()] { p->ioc.run(); });
  }
  return std::unique_ptr<HttpServer>(new HttpServer(std::move(impl)));
}

HttpServer::~HttpServer() { Stop(); }

uint16_t HttpServer::port() const { return impl_->port; }

void HttpServer::Stop() {
  Impl& s = *impl_;
  if (s.stopping.exchange(true)) return;
  net::post(s.acceptor.get_executor(), [&s] {
    beast::error_code ec;
    s.acceptor.close(ec);
    s.accept_retry.cancel();
  });
  std::vector<std::shared_ptr<WsSession>> sessions;
  {
    std::lock_guard lock(s.mu);
    for (auto& [raw, weak] : s.live_ws) {
      if (auto session = weak.lock()) sessions.push_back(std::move(session));
    }
  }
  for (auto& session : sessions) session->CloseGoingAway();
  sessions.clear();
  {
    // Give the close frames a moment to go out; peers that do not answer are cut off below.
    std::unique_lock lock(s.mu);
    s.cv.wait_for(lock, std::chrono::seconds(2), [&s] { return s.live_ws.empty(); });
  }
  s.work.reset();
  s.ioc.stop();
  for (auto& t : s.threads) t.join();
  s.threads.clear();
  {
    std::lock_guard lock(s.mu);
    for (auto& [raw, weak] : s.live_ws) {
      if (auto session = weak.lock()) sessions.push_back(std::move(session));
    }
  }
  for (auto& session : sessions) session->Abandon();
}

}  // namespace tavrin::server
