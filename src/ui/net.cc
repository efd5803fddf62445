// The dashboard's HTTP/1.1 server on plain sockets: requests in, answers out, time limits, shutdown.
#include "ui/net.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <exception>
#include <list>
#include <map>
#include <mutex>
#include <thread>

#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/url/decode_view.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/pct_string_view.hpp>
#include <fmt/format.h>

#include "base/strings.h"
#include "logging/log.h"

namespace tavrin::ui {
namespace {

namespace beast = boost::beast;
namespace http = boost::beast::http;
using base::Clock;
using boost::system::error_code;

constexpr std::uint32_t kHeaderLimit = 64 * 1024;
// Answers up to this size go out in one piece with a Content-Length; larger ones are streamed.
constexpr std::size_t kStreamThreshold = 64 * 1024;
constexpr std::size_t kReadChunk = 16 * 1024;

// Milliseconds left until the deadline for poll(), at least 0.
int MillisUntil(Clock::time_point deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return left > 1'000'000'000 ? 1'000'000'000 : static_cast<int>(left);
}

// Waits until fd is ready for the events or the deadline passes. With wake_fd, also returns when
// that becomes readable (the server is shutting down): *woken is then set.
bool WaitFd(int fd, short events, Clock::time_point deadline, int wake_fd = -1, bool* woken = nullptr) {
  for (;;) {
    if (Clock::now() >= deadline) return false;
    pollfd fds[2] = {{fd, events, 0}, {wake_fd, POLLIN, 0}};
    int n = ::poll(fds, wake_fd >= 0 ? 2 : 1, MillisUntil(deadline));
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) continue;
    if (wake_fd >= 0 && (fds[1].revents & POLLIN) != 0 && (fds[0].revents == 0)) {
      if (woken != nullptr) *woken = true;
      return false;
    }
    return true;
  }
}

// A connected socket as Beast's parser reads it: every read waits at most until the read deadline.
class FdStream {
 public:
  explicit FdStream(int fd) : fd_(fd) {}

  void set_read_deadline(Clock::time_point t) { read_deadline_ = t; }
  void set_write_deadline(Clock::time_point t) { write_deadline_ = t; }

  template <class MutableBufferSequence>
  std::size_t read_some(const MutableBufferSequence& buffers, error_code& ec) {
    ec = {};
    boost::asio::mutable_buffer target;
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers); ++it) {
      boost::asio::mutable_buffer b(*it);
      if (b.size() > 0) {
        target = b;
        break;
      }
    }
    if (target.size() == 0) return 0;
    for (;;) {
      if (!WaitFd(fd_, POLLIN, read_deadline_)) {
        ec = beast::error::timeout;
        return 0;
      }
      ssize_t n = ::recv(fd_, target.data(), target.size(), 0);
      if (n > 0) return static_cast<std::size_t>(n);
      if (n == 0) {
        ec = boost::asio::error::eof;
        return 0;
      }
      if (errno == EINTR || errno == EAGAIN) continue;
      ec = error_code(errno, boost::system::system_category());
      return 0;
    }
  }

  template <class MutableBufferSequence>
  std::size_t read_some(const MutableBufferSequence& buffers) {
    error_code ec;
    std::size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  // Sends everything before the write deadline; false when that fails.
  bool WriteAll(std::string_view data) {
    while (!data.empty()) {
      if (!WaitFd(fd_, POLLOUT, write_deadline_)) return false;
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        return false;
      }
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

 private:
  int fd_;
  Clock::time_point read_deadline_ = Clock::time_point::max();
  Clock::time_point write_deadline_ = Clock::time_point::max();
};

bool BodyAllowed(int code) { return !(code >= 100 && code < 200) && code != 204 && code != 304; }

std::string HttpDate() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

// A header value with line breaks blanked, so no value can end the header block early.
std::string HeaderSafe(std::string_view v) {
  std::string out(v);
  for (char& c : out) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  return out;
}

// The writer of one answer. Small answers are sent whole with a Content-Length when the handler
// returns; past kStreamThreshold, or on Flush, the answer is streamed in chunks.
class ConnWriter : public ResponseWriter {
 public:
  ConnWriter(FdStream& stream, bool head_request, bool http11, bool keep_alive)
      : stream_(stream), head_(head_request), http11_(http11), keep_alive_(keep_alive) {}

  base::HttpHeaders& Header() override { return header_; }

  void WriteHeader(int code) override {
    if (wrote_header_) return;
    wrote_header_ = true;
    code_ = code < 100 || code > 999 ? 500 : code;
    sent_header_ = header_;
  }

  base::Status Write(std::string_view data) override {
    if (!wrote_header_) WriteHeader(200);
    if (failed_) return base::Error("connection closed", base::ErrorKind::kTransport);
    if (!BodyAllowed(code_)) return base::Error("http: request method or response status code does not allow body");
    body_.append(data);
    if (body_.size() >= kStreamThreshold) Flush();
    if (failed_) return base::Error("connection closed", base::ErrorKind::kTransport);
    return base::Ok();
  }

  void Flush() override {
    if (!wrote_header_) WriteHeader(200);
    if (failed_) return;
    if (!streaming_) {
      streaming_ = true;
      Send(Head(/*final=*/false));
    }
    SendChunk();
  }

  // Completes the answer after the handler has returned.
  void Finish() {
    if (!wrote_header_) WriteHeader(200);
    if (failed_) return;
    if (!streaming_) {
      std::string out = Head(/*final=*/true);
      if (!head_ && BodyAllowed(code_)) out += body_;
      Send(out);
      return;
    }
    SendChunk();
    if (chunked_ && !head_) Send("0\r\n\r\n");
  }

  // Sets the answer's keep-alive; only before anything has been sent.
  void set_keep_alive(bool keep) { keep_alive_ = keep; }
  bool keep_alive() const { return keep_alive_; }
  bool failed() const { return failed_; }

 private:
  std::string Head(bool final) {
    std::string out = fmt::format("HTTP/1.1 {} {}\r\n", code_, http::obsolete_reason(static_cast<http::status>(code_)));
    for (const auto& [name, value] : sent_header_.fields()) {
      if (base::EqualFold(name, "Content-Length") || base::EqualFold(name, "Transfer-Encoding") ||
          base::EqualFold(name, "Connection")) {
        continue;
      }
      out += HeaderSafe(name) + ": " + HeaderSafe(value) + "\r\n";
    }
    if (!sent_header_.Has("Date")) out += "Date: " + HttpDate() + "\r\n";
    if (BodyAllowed(code_)) {
      std::string declared = sent_header_.Get("Content-Length");
      if (final) {
        out += fmt::format("Content-Length: {}\r\n", body_.size());
      } else if (!declared.empty()) {
        // A length the handler knows beforehand: streamed as it stands, without chunks.
        out += "Content-Length: " + declared + "\r\n";
      } else if (http11_) {
        chunked_ = true;
        out += "Transfer-Encoding: chunked\r\n";
      } else {
        keep_alive_ = false;  // the end of the body is the end of the connection
      }
    }
    if (!keep_alive_) {
      out += "Connection: close\r\n";
    } else if (!http11_) {
      out += "Connection: keep-alive\r\n";
    }
    out += "\r\n";
    return out;
  }

  void SendChunk() {
    if (body_.empty()) return;
    std::string data;
    data.swap(body_);
    if (head_ || !BodyAllowed(code_)) return;
    if (chunked_) {
      Send(fmt::format("{:x}\r\n", data.size()) + data + "\r\n");
    } else {
      Send(data);
    }
  }

  void Send(std::string_view data) {
    if (!failed_ && !stream_.WriteAll(data)) failed_ = true;
  }

  FdStream& stream_;
  bool head_;
  bool http11_;
  bool keep_alive_;
  base::HttpHeaders header_;
  base::HttpHeaders sent_header_;
  bool wrote_header_ = false;
  int code_ = 200;
  std::string body_;
  bool streaming_ = false;
  bool chunked_ = false;
  bool failed_ = false;
};

// Sends a fixed answer of the server's own (bad request, too large) that ends the connection.
void SendPlain(FdStream& stream, int code, std::string_view text) {
  std::string body = std::string(text) + "\n";
  stream.WriteAll(
      fmt::format("HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: nosniff\r\n"
                  "Date: {}\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
                  code, http::obsolete_reason(static_cast<http::status>(code)), HttpDate(), body.size(), body));
}

// Splits a request target into its decoded path and raw query. Absolute-form targets are reduced
// to their path; anything else that is not a path is refused.
bool ParseTarget(std::string_view target, std::string& path, std::string& raw_path, std::string& raw_query) {
  std::string_view encoded = target;
  if (!target.empty() && target[0] != '/') {
    auto uri = boost::urls::parse_absolute_uri(target);
    if (!uri) return false;
    encoded = uri->encoded_path();
    raw_query = std::string(uri->encoded_query());
    if (encoded.empty()) encoded = "/";
  } else {
    auto q = target.find('?');
    if (q != std::string_view::npos) {
      raw_query = std::string(target.substr(q + 1));
      encoded = target.substr(0, q);
    }
  }
  raw_path = std::string(encoded);
  auto pct = boost::urls::make_pct_string_view(encoded);
  if (!pct) return false;
  path.clear();
  for (char c : pct->decode()) path += c;
  return !path.empty() && path[0] == '/';
}

// One request on a connection, from its head to its answer: the parser that reads it, the
// request the handler gets and what is known of its body.
struct Exchange {
  Exchange(FdStream& stream, beast::flat_buffer& buffer) : stream(stream), buffer(buffer) {
    parser.header_limit(kHeaderLimit);
    parser.body_limit(boost::none);
  }

  // Reads the request line and headers into req; false once the connection is done for, after
  // answering a request that is too large or not well formed.
  bool ReadHead() {
    error_code ec;
    http::read_header(stream, buffer, parser, ec);
    if (ec) {
      if (ec == http::error::header_limit) {
        SendPlain(stream, 431, "431 Request Header Fields Too Large");
      } else if (ec != beast::error::timeout && ec != boost::asio::error::eof && ec != http::error::end_of_stream &&
                 ec != http::error::partial_message && ec.category() != boost::system::system_category()) {
        SendPlain(stream, 400, "400 Bad Request");
      }
      return false;
    }
    const auto& msg = parser.get();
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    for (const auto& field : msg) req.headers.Add(std::string(field.name_string()), std::string(field.value()));
    if (!ParseTarget(req.target, req.path, req.raw_path, req.raw_query)) {
      SendPlain(stream, 400, "400 Bad Request");
      return false;
    }
    has_body = !parser.is_done();
    return true;
  }

  // Reads straight into the caller's buffer; false when the connection is no longer usable.
  bool ReadBody(char* data, std::size_t size, std::size_t& n) {
    n = 0;
    auto& msg = parser.get();
    while (n == 0 && size > 0 && !parser.is_done()) {
      msg.body().data = data;
      msg.body().size = size;
      error_code ec;
      http::read(stream, buffer, parser, ec);
      if (ec == http::error::need_buffer) ec = {};
      if (ec) {
        if (ec != beast::error::timeout && ec.category() != boost::system::system_category() &&
            ec != http::error::partial_message) {
          SendPlain(stream, 400, "400 Bad Request");
        }
        body_failed = true;
        return false;
      }
      n = size - msg.body().size;
    }
    return true;
  }

  FdStream& stream;
  beast::flat_buffer& buffer;
  http::request_parser<http::buffer_body> parser;
  Request req;
  bool has_body = false;
  bool stream_body = false;  // the handler reads the body itself, through req.read_body
  bool body_failed = false;
};

}  // namespace

struct HttpServer::Impl {
  struct Conn {
    std::uint64_t id = 0;
    int fd = -1;
    std::mutex mu;  // guards closing fd against a cut from the shutdown task
    bool closed = false;
    std::thread thread;
    bool done = false;  // guarded by Impl::mu
  };

  HttpLimits limits;
  HttpHandlers handlers;

  int listen_fd = -1;
  int bound_port = 0;
  int stop_fd = -1;   // readable once shutdown begins: wakes the acceptor and idle connections
  int epoll_fd = -1;  // watches connections whose handler runs, for a client that goes away
  int epoll_wake_fd = -1;
  std::thread acceptor;
  std::thread watcher;
  bool serving = false;

  // Parent of every request's context; cancelled when the grace period is over.
  base::ContextPtr requests_ctx = base::WithCancel(base::Context::Background());

  std::mutex mu;  // guards conns, next_id, shutting_down
  std::condition_variable cv;
  std::list<std::shared_ptr<Conn>> conns;
  std::uint64_t next_id = 1;
  std::atomic<bool> shutting_down{false};
  bool shut_down = false;

  std::mutex watch_mu;  // guards watched
  std::map<std::uint64_t, std::weak_ptr<base::Context>> watched;

  ~Impl() {
    for (int fd : {listen_fd, stop_fd, epoll_fd, epoll_wake_fd}) {
      if (fd >= 0) ::close(fd);
    }
  }

  void AcceptLoop(const std::function<void(const base::Error&)>& on_error) {
    auto backoff = std::chrono::milliseconds(0);
    for (;;) {
      pollfd fds[2] = {{listen_fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
      int n = ::poll(fds, 2, -1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 || (fds[1].revents & POLLIN) != 0) break;
      int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        int err = errno;
        if (err == EINTR || err == EAGAIN || err == ECONNABORTED || err == EPROTO) continue;
        if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
          // Out of descriptors or memory for now: wait a little, as long as we are not stopping.
          backoff = backoff.count() == 0 ? std::chrono::milliseconds(5)
                                         : std::min(backoff * 2, std::chrono::milliseconds(1000));
          pollfd stop = {stop_fd, POLLIN, 0};
          if (::poll(&stop, 1, static_cast<int>(backoff.count())) > 0) break;
          continue;
        }
        if (on_error)
          on_error(base::Error(fmt::format("accept tcp 127.0.0.1:{}: {}", bound_port, base::ErrnoText(err))));
        break;
      }
      backoff = std::chrono::milliseconds(0);
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      StartConn(fd);
    }
    // Closing the listener here, at once, is what refuses new connections from now on.
    ::close(listen_fd);
    listen_fd = -1;
  }

  void StartConn(int fd) {
    std::lock_guard lock(mu);
    // Join connections that have ended, so their threads do not pile up.
    for (auto it = conns.begin(); it != conns.end();) {
      if ((*it)->done) {
        (*it)->thread.join();
        it = conns.erase(it);
      } else {
        ++it;
      }
    }
    auto conn = std::make_shared<Conn>();
    conn->id = next_id++;
    conn->fd = fd;
    conns.push_back(conn);
    conn->thread = std::thread([this, conn] {
      ServeConn(*conn);
      {
        std::lock_guard inner(conn->mu);
        ::close(conn->fd);
        conn->closed = true;
      }
      std::lock_guard outer(mu);
      conn->done = true;
      cv.notify_all();
    });
  }

  void WatchLoop() {
    epoll_event events[32];
    for (;;) {
      int n = ::epoll_wait(epoll_fd, events, 32, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        return;
      }
      for (int i = 0; i < n; i++) {
        if (events[i].data.u64 == 0) return;
        base::ContextPtr ctx;
        {
          std::lock_guard lock(watch_mu);
          auto it = watched.find(events[i].data.u64);
          if (it != watched.end()) ctx = it->second.lock();
        }
        if (ctx) ctx->Cancel();
      }
    }
  }

  void Watch(const Conn& conn, const base::ContextPtr& ctx) {
    {
      std::lock_guard lock(watch_mu);
      watched[conn.id] = ctx;
    }
    epoll_event ev{};
    ev.events = EPOLLRDHUP | EPOLLONESHOT;
    ev.data.u64 = conn.id;
    ::epoll_ctl(epoll_fd, EPOLL_CTL_ADD, conn.fd, &ev);
  }

  void Unwatch(const Conn& conn) {
    ::epoll_ctl(epoll_fd, EPOLL_CTL_DEL, conn.fd, nullptr);
    std::lock_guard lock(watch_mu);
    watched.erase(conn.id);
  }

  // Ends a connection whose client may still be sending a body we will not read: stop sending,
  // then read and drop for a moment, so our answer is not lost to a reset.
  static void DrainBeforeClose(int fd) {
    ::shutdown(fd, SHUT_WR);
    auto deadline = Clock::now() + std::chrono::milliseconds(500);
    char buf[kReadChunk];
    std::size_t total = 0;
    while (total < (4u << 20) && WaitFd(fd, POLLIN, deadline)) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      total += static_cast<std::size_t>(n);
    }
  }

  void ServeConn(Conn& conn) {
    FdStream stream(conn.fd);
    if (!AdmitPeer(conn, stream)) return;
    beast::flat_buffer buffer;
    for (;;) {
      if (!AwaitRequest(conn, stream, buffer) || !ServeRequest(conn, stream, buffer)) return;
    }
  }

  // The accept check: a refused peer is answered 403 before anything of it is read.
  bool AdmitPeer(const Conn& conn, FdStream& stream) {
    if (!handlers.accept || handlers.accept(conn.fd)) return true;
    stream.set_write_deadline(Clock::now() + limits.write_timeout);
    SendPlain(stream, 403, "Forbidden");
    DrainBeforeClose(conn.fd);
    return false;
  }

  // Starts the next request's read time and, on an idle connection, waits for its first bytes;
  // false when the connection is to close instead.
  bool AwaitRequest(const Conn& conn, FdStream& stream, const beast::flat_buffer& buffer) {
    stream.set_read_deadline(Clock::now() + limits.read_timeout);
    if (buffer.size() != 0) return true;
    // Idle between requests: shutdown closes the connection here.
    if (shutting_down) return false;
    bool woken = false;
    return WaitFd(conn.fd, POLLIN, Clock::now() + limits.read_timeout, stop_fd, &woken);
  }

  // Reads one request and has it answered; true when the connection may carry another.
  bool ServeRequest(const Conn& conn, FdStream& stream, beast::flat_buffer& buffer) {
    Exchange ex(stream, buffer);
    if (!ex.ReadHead()) return false;
    const auto& msg = ex.parser.get();
    ConnWriter writer(stream, ex.req.method == "HEAD", msg.version() >= 11, msg.keep_alive());
    // The answer's time runs from here in the checks' refusals too.
    stream.set_write_deadline(Clock::now() + limits.write_timeout);
    if (handlers.check && !handlers.check(ex.req, writer)) return SendRefusal(conn, ex, writer);
    ex.stream_body = handlers.stream_body && handlers.stream_body(ex.req);
    if (ex.has_body && !AdmitBody(conn, ex)) return false;
    if (ex.has_body && !ex.stream_body && !ReadWholeBody(conn, ex)) return false;
    PrepareForHandler(ex);
    return RunHandler(conn, ex, writer);
  }

  // Completes the answer of a request check that refused; a body that came with it is never read.
  static bool SendRefusal(const Conn& conn, const Exchange& ex, ConnWriter& writer) {
    if (ex.has_body) writer.set_keep_alive(false);
    writer.Finish();
    if (ex.has_body) DrainBeforeClose(conn.fd);
    return !writer.failed() && writer.keep_alive();
  }

  // Refuses a body announced larger than the limit (unless streamed), and gives a client that
  // waits for it the go-ahead; false when the connection is done for.
  bool AdmitBody(const Conn& conn, const Exchange& ex) {
    auto length = ex.parser.content_length();
    if (!ex.stream_body && length && *length > limits.max_body) {
      RefuseTooLarge(conn, ex.stream);
      return false;
    }
    return !base::EqualFold(ex.req.Header("Expect"), "100-continue") ||
           ex.stream.WriteAll("HTTP/1.1 100 Continue\r\n\r\n");
  }

  // Reads the body into ex.req.body, up to the limit.
  bool ReadWholeBody(const Conn& conn, Exchange& ex) {
    char chunk[kReadChunk];
    while (!ex.parser.is_done()) {
      std::size_t n = 0;
      if (!ex.ReadBody(chunk, sizeof chunk, n)) return false;
      if (ex.req.body.size() + n > limits.max_body) {
        RefuseTooLarge(conn, ex.stream);
        return false;
      }
      ex.req.body.append(chunk, n);
    }
    return true;
  }

  static void RefuseTooLarge(const Conn& conn, FdStream& stream) {
    SendPlain(stream, 413, "request body too large");
    DrainBeforeClose(conn.fd);
  }

  // Starts the answer's time and gives the request its context and, when the handler streams the
  // body, its reader.
  void PrepareForHandler(Exchange& ex) {
    auto write_deadline = Clock::now() + limits.write_timeout;
    ex.stream.set_write_deadline(write_deadline);
    if (!ex.stream_body) {
      // The handler's context ends with the time for the answer, or when the client goes away.
      ex.req.ctx = base::WithDeadline(requests_ctx, write_deadline);
      return;
    }
    // A large body takes as long as it takes; each read and the answer have their own time.
    ex.req.ctx = base::WithCancel(requests_ctx);
    ex.req.read_body = [this, &ex](char* data, std::size_t size) -> base::Result<std::size_t> {
      if (ex.body_failed) return base::Error("request body cut short", base::ErrorKind::kTransport);
      ex.stream.set_read_deadline(Clock::now() + limits.read_timeout);
      std::size_t n = 0;
      bool ok = ex.ReadBody(data, size, n);
      ex.stream.set_write_deadline(Clock::now() + limits.write_timeout);
      if (!ok) return base::Error("request body cut short", base::ErrorKind::kTransport);
      return n;
    };
  }

  // Runs the handler and completes its answer; true when the connection may carry another request.
  bool RunHandler(const Conn& conn, Exchange& ex, ConnWriter& writer) {
    Watch(conn, ex.req.ctx);
    try {
      handlers.serve(ex.req, writer);
    } catch (const std::exception& e) {
      TLOG("[ui] http: panic serving {}: {}", ex.req.path, e.what());
      writer.set_keep_alive(false);
      EndRequest(conn, ex.req);
      return false;
    }
    if (ex.body_failed) {
      EndRequest(conn, ex.req);
      return false;
    }
    // A body the handler left unread is not worth reading through: this answer ends the connection.
    bool unread = ex.stream_body && !ex.parser.is_done();
    if (unread) writer.set_keep_alive(false);
    // Once shutdown has begun, this answer is the connection's last.
    if (shutting_down) writer.set_keep_alive(false);
    writer.Finish();
    EndRequest(conn, ex.req);
    if (unread) DrainBeforeClose(conn.fd);
    return !writer.failed() && writer.keep_alive();
  }

  // The handler is done with the request: its context ends and its client is no longer watched.
  void EndRequest(const Conn& conn, const Request& req) {
    Unwatch(conn);
    req.ctx->Cancel();
  }
};

HttpServer::HttpServer(HttpLimits limits, HttpHandlers handlers) : impl_(std::make_unique<Impl>()) {
  impl_->limits = limits;
  impl_->handlers = std::move(handlers);
}

HttpServer::~HttpServer() { Shutdown(); }

base::Status HttpServer::Listen(int port) {
  std::string addr = fmt::format("127.0.0.1:{}", port);
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Error(fmt::format("listen tcp {}: socket: {}", addr, base::ErrnoText(errno)));
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<std::uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    int err = errno;
    ::close(fd);
    return base::Error(fmt::format("listen tcp {}: bind: {}", addr, base::ErrnoText(err)));
  }
  if (::listen(fd, SOMAXCONN) != 0) {
    int err = errno;
    ::close(fd);
    return base::Error(fmt::format("listen tcp {}: listen: {}", addr, base::ErrnoText(err)));
  }
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  impl_->bound_port = ntohs(sa.sin_port);
  impl_->listen_fd = fd;
  impl_->stop_fd = ::eventfd(0, EFD_CLOEXEC);
  impl_->epoll_fd = ::epoll_create1(EPOLL_CLOEXEC);
  impl_->epoll_wake_fd = ::eventfd(0, EFD_CLOEXEC);
  if (impl_->stop_fd < 0 || impl_->epoll_fd < 0 || impl_->epoll_wake_fd < 0) {
    return base::Error(fmt::format("listen tcp {}: {}", addr, base::ErrnoText(errno)));
  }
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = 0;  // connection ids start at 1
  ::epoll_ctl(impl_->epoll_fd, EPOLL_CTL_ADD, impl_->epoll_wake_fd, &ev);
  return base::Ok();
}

int HttpServer::port() const { return impl_->bound_port; }

void HttpServer::Serve(std::function<void(const base::Error&)> on_error) {
  if (impl_->listen_fd < 0 || impl_->serving) return;
  impl_->serving = true;
  impl_->watcher = std::thread([this] { impl_->WatchLoop(); });
  impl_->acceptor = std::thread([this, on_error = std::move(on_error)] { impl_->AcceptLoop(on_error); });
}

void HttpServer::Shutdown() {
  Impl& s = *impl_;
  {
    std::lock_guard lock(s.mu);
    if (s.shut_down) return;
    s.shut_down = true;
    s.shutting_down = true;
  }
  if (!s.serving) return;
  std::uint64_t one = 1;
  (void)::write(s.stop_fd, &one, sizeof one);
  s.acceptor.join();

  std::unique_lock lock(s.mu);
  bool all_done = s.cv.wait_for(lock, s.limits.shutdown_grace, [&] {
    for (const auto& c : s.conns) {
      if (!c->done) return false;
    }
    return true;
  });
  if (!all_done) {
    // The grace is over: cut what is left and tell its handlers to stop.
    for (const auto& c : s.conns) {
      std::lock_guard conn_lock(c->mu);
      if (!c->closed) ::shutdown(c->fd, SHUT_RDWR);
    }
  }
  lock.unlock();
  s.requests_ctx->Cancel();
  lock.lock();
  auto conns = std::move(s.conns);
  lock.unlock();
  for (auto& c : conns) c->thread.join();

  (void)::write(s.epoll_wake_fd, &one, sizeof one);
  s.watcher.join();
}

}  // namespace tavrin::ui
