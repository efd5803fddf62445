// The HTTP/1.1 server core on Boost.Beast and Asio: each connection on one I/O thread, requests one after
// another on it, reads and writes bounded by deadlines, and an orderly end.
#include "http/server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <array>
#include <atomic>
#include <deque>
#include <future>
#include <map>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/url/decode_view.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/pct_string_view.hpp>
#include <fmt/format.h>

#include "base/mutex.h"
#include "base/strings.h"
#include "http/asio.h"

namespace tavrin::http {

namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using base::Clock;
using boost::system::error_code;

namespace {

constexpr std::size_t kReadChunk = 16 * 1024;
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

// Asio opens descriptors without close-on-exec; children the process starts must not hold the
// listener or a connection open.
void SetCloseOnExec(int fd) {
  int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

// Whether something already accepts connections at the endpoint. A listener that does not answer
// within a second (its backlog full) counts; a closed port answers at once.
bool SomethingAnswersAt(const tcp::endpoint& endpoint) {
  int fd = ::socket(endpoint.protocol().family(), SOCK_STREAM, 0);
  if (fd < 0) return false;
  SetCloseOnExec(fd);
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  bool answers = ::connect(fd, endpoint.data(), static_cast<socklen_t>(endpoint.size())) == 0;
  if (!answers && errno == EINPROGRESS) {
    pollfd pending{fd, POLLOUT, 0};
    int ready;
    do {
      ready = ::poll(&pending, 1, 1000);
    } while (ready < 0 && errno == EINTR);
    int err = 0;
    socklen_t len = sizeof err;
    answers = ready == 0 || (ready > 0 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0);
  }
  if (answers) {
    // A free port among the ephemeral ones can be picked as our own source port, and the socket
    // then connects to itself: nobody answered.
    tcp::endpoint local;
    socklen_t local_len = static_cast<socklen_t>(local.capacity());
    if (::getsockname(fd, local.data(), &local_len) == 0) {
      local.resize(local_len);
      answers = local != endpoint;
    }
  }
  ::close(fd);
  return answers;
}

std::string RemoteOf(const tcp::socket& socket) {
  error_code ec;
  auto ep = socket.remote_endpoint(ec);
  return ec ? "-" : ep.address().to_string();
}

std::string ErrorText(const error_code& ec) {
  if (ec.category() == boost::system::system_category()) return base::ErrnoText(ec.value());
  return ec.message();
}

// The client went away, stopped sending or ran out of time, as opposed to sending something that
// is not HTTP.
bool IsBroken(const error_code& ec) {
  return ec == beast::error::timeout || ec == net::error::eof || ec == bhttp::error::end_of_stream ||
         ec == bhttp::error::partial_message || ec.category() == boost::system::system_category();
}

// Out of descriptors or memory for now: worth waiting out.
bool IsPassing(const error_code& ec) {
  return ec == net::error::no_descriptors || ec == net::error::no_buffer_space || ec == net::error::no_memory ||
         ec == error_code(ENFILE, boost::system::system_category());
}

}  // namespace

bool ParseTarget(std::string_view target, std::string& path, std::string& raw_path, std::string& raw_query) {
  std::string_view encoded = target;
  raw_query.clear();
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

class Session;

struct Server::Impl {
  Impl(const Limits& l, Hooks h)
      : limits(l), hooks(std::move(h)), iocs(MakeContexts(l.threads)), acceptor(*iocs[0]), accept_retry(*iocs[0]) {}

  // One context per I/O thread, each connection on one of them: no lock is shared by them all.
  // Each connection shares its context's ownership: an exchange its owner still holds after the server is
  // gone keeps the I/O objects it is made of valid.
  static std::vector<std::shared_ptr<net::io_context>> MakeContexts(int n) {
    std::vector<std::shared_ptr<net::io_context>> out;
    for (int i = 0; i < std::max(1, n); i++) out.push_back(std::make_shared<net::io_context>(1));
    return out;
  }

  Limits limits;
  Hooks hooks;
  std::vector<std::shared_ptr<net::io_context>> iocs;
  std::size_t next_ioc = 0;
  tcp::acceptor acceptor;
  net::steady_timer accept_retry;
  std::vector<net::executor_work_guard<net::io_context::executor_type>> work;
  std::vector<std::thread> threads;
  std::string address;
  int port = 0;
  std::function<void(const base::Error&)> on_error;
  std::chrono::milliseconds backoff{0};
  std::atomic<bool> stopping{false};

  base::Mutex mu;
  base::CondVar cv;
  std::map<Session*, std::weak_ptr<Session>> sessions GUARDED_BY(mu);  // connections not yet closed
  std::map<std::string, std::size_t> per_address GUARDED_BY(mu);       // of those, by Hooks::address
  bool serving GUARDED_BY(mu) = false;
  bool shut_down GUARDED_BY(mu) = false;
  bool stopped GUARDED_BY(mu) = false;

  void DoAccept();
  // Admits a connection just accepted, or refuses it within the limits: null then.
  std::shared_ptr<Session> AdmitConnection(const std::shared_ptr<net::io_context>& ioc, tcp::socket& socket);
  void RefuseAtAccept(tcp::socket& socket, Refusal why, const std::string& remote);
  void Forget(Session* session, const std::string& address) {
    base::MutexLock lock(mu);
    if (sessions.erase(session) != 0 && !address.empty()) {
      auto it = per_address.find(address);
      if (it != per_address.end() && --it->second == 0) per_address.erase(it);
    }
    cv.NotifyAll();
  }
  // Runs fn for every connection still open.
  void ForEachSession(const std::function<void(const std::shared_ptr<Session>&)>& fn);
};

// One connection, and the exchange in progress on it. Everything but the posting wrappers runs on
// the connection's I/O thread.
class Session : public Exchange, public std::enable_shared_from_this<Session> {
 public:
  Session(Server::Impl* server, std::shared_ptr<net::io_context> ioc, tcp::socket&& socket, std::string remote,
          std::string address)
      : ioc_(std::move(ioc)),
        server_(server),
        limits_(server->limits),
        stream_(std::move(socket)),
        remote_(std::move(remote)),
        address_(std::move(address)),
        accepted_(Clock::now()) {
    fd_ = stream_.socket().native_handle();
  }

  void Start() {
    net::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->Admit(); });
  }

  const RequestHead& head() const override { return head_; }
  int native_handle() const override { return fd_; }
  bool server_stopping() const override { return server_->stopping; }
  std::shared_ptr<void>& connection_data() override { return connection_data_; }

  void ReadSome(char* data, std::size_t size, Clock::time_point deadline, ReadDone done) override {
    Post([=, done = std::move(done)](Session& s) mutable { s.DoReadSome(data, size, deadline, std::move(done)); });
  }
  void ReadAll(ReadAllDone done) override {
    Post([done = std::move(done)](Session& s) mutable { s.DoReadAll(std::move(done)); });
  }
  void Continue() override {
    Post([](Session& s) { s.SendContinue(nullptr); });
  }
  void WriteView(std::string_view bytes, Clock::time_point deadline, std::function<void(bool)> done) override {
    Post([bytes, deadline, done = std::move(done)](Session& s) mutable {
      s.QueueWrite(PendingWrite{std::string(), bytes, deadline, std::move(done)});
    });
  }
  void Write(std::string bytes, Clock::time_point deadline, std::function<void(bool)> done) override {
    Post([bytes = std::move(bytes), deadline, done = std::move(done)](Session& s) mutable {
      s.QueueWrite(std::move(bytes), deadline, std::move(done));
    });
  }
  void Finish(bool keep_alive) override {
    Post([keep_alive](Session& s) { s.DoFinish(keep_alive); });
  }
  void FinishWith(std::string last, Clock::time_point deadline, bool keep_alive) override {
    Post([last = std::move(last), deadline, keep_alive](Session& s) mutable {
      s.QueueWrite(std::move(last), deadline, nullptr);
      s.DoFinish(keep_alive);
    });
  }
  void Abort() override {
    Post([](Session& s) { s.Close(); });
  }
  void OnClientGone(std::function<void()> gone) override {
    Post([gone = std::move(gone)](Session& s) mutable {
      if (!s.in_exchange_) return;
      s.gone_ = std::move(gone);
      s.ArmWatch();
    });
  }

  // At shutdown: an idle connection ends at once, one in an exchange when the grace is over.
  void CloseIfIdle() {
    if (idle_) Close();
  }
  void Close() {
    if (closed_) return;
    closed_ = true;
    error_code ec;
    stream_.socket().close(ec);
    if (in_exchange_ && gone_) {
      auto gone = std::move(gone_);
      gone();
    }
    FailWrites();
    server_->Forget(this, address_);
  }

  net::any_io_executor get_executor() { return stream_.get_executor(); }

  tcp::socket Detach() {
    in_exchange_ = false;
    closed_ = true;
    gone_ = nullptr;
    server_->Forget(this, address_);
    return stream_.release_socket();
  }

 private:
  // Runs fn on the connection's I/O thread: at once when called there (a completion, the request hook),
  // queued otherwise.
  template <class Fn>
  void Post(Fn fn) {
    net::dispatch(stream_.get_executor(), [self = shared_from_this(), fn = std::move(fn)]() mutable { fn(*self); });
  }

  void Admit() {
    if (server_->hooks.accept && !server_->hooks.accept(fd_)) {
      Refuse(Refusal::kForbidden);
      return;
    }
    AwaitRequest();
  }

  // Starts the next request's read time and, on an idle connection, waits for its first bytes.
  void AwaitRequest() {
    if (closed_) return;
    const auto now = Clock::now();
    request_deadline_ = now + limits_.read_timeout;
    if (buffer_.size() != 0) {
      ReadHead(HeadDeadline(first_request_ ? accepted_ : now));
      return;
    }
    // Idle between requests: shutdown closes the connection here.
    if (server_->stopping) {
      Close();
      return;
    }
    idle_ = true;
    // A new connection has the head's time from its accept, so one that says nothing goes soon; a
    // kept-alive one may wait the whole read time for its next request.
    stream_.expires_at(first_request_ ? HeadDeadline(accepted_) : request_deadline_);
    stream_.async_read_some(buffer_.prepare(kReadChunk), [self = shared_from_this()](error_code ec, std::size_t n) {
      self->idle_ = false;
      if (ec) {
        self->Close();
        return;
      }
      self->buffer_.commit(n);
      self->ReadHead(self->HeadDeadline(self->first_request_ ? self->accepted_ : Clock::now()));
    });
  }

  // When the head of a request begun at `from` must be in.
  Clock::time_point HeadDeadline(Clock::time_point from) const {
    if (limits_.head_timeout <= base::Duration::zero()) return request_deadline_;
    return std::min(request_deadline_, from + limits_.head_timeout);
  }

  void ReadHead(Clock::time_point deadline) {
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(limits_.header_limit));
    parser_->body_limit(boost::none);
    stream_.expires_at(deadline);
    bhttp::async_read_header(stream_, buffer_, *parser_,
                             [self = shared_from_this()](error_code ec, std::size_t) { self->OnHead(ec); });
  }

  void OnHead(error_code ec) {
    head_ = RequestHead();
    head_.remote = remote_;
    if (ec) {
      // What the request line said, for the owner's log.
      head_.method = std::string(parser_->get().method_string());
      head_.target = std::string(parser_->get().target());
      if (ec == bhttp::error::header_limit) {
        Refuse(Refusal::kHeaderTooLarge);
      } else if (IsBroken(ec) || ec == net::error::operation_aborted) {
        Close();
      } else {
        Refuse(Refusal::kMalformed);
      }
      return;
    }
    const auto& msg = parser_->get();
    head_.method = std::string(msg.method_string());
    head_.target = std::string(msg.target());
    head_.target_ok = ParseTarget(head_.target, head_.path, head_.raw_path, head_.raw_query);
    for (const auto& field : msg) head_.headers.Add(std::string(field.name_string()), std::string(field.value()));
    head_.version = msg.version();
    head_.keep_alive = msg.keep_alive();
    head_.has_body = !parser_->is_done();
    if (auto length = parser_->content_length()) head_.content_length = *length;
    in_exchange_ = true;
    first_request_ = false;
    exchange_id_++;
    body_failed_ = false;
    continue_sent_ = false;
    write_failed_ = false;
    finish_pending_ = false;
    server_->hooks.request(shared_from_this());
  }

  void Refuse(Refusal why) {
    std::string bytes = server_->hooks.refusal ? server_->hooks.refusal(why, head_) : std::string();
    if (bytes.empty()) {
      DrainClose();
      return;
    }
    QueueWrite(std::move(bytes), Clock::now() + limits_.write_timeout,
               [self = shared_from_this()](bool) { self->DrainClose(); });
  }

  void DoReadSome(char* data, std::size_t size, Clock::time_point deadline, ReadDone done) {
    if (closed_ || !in_exchange_ || body_failed_) {
      done(0, BodyError::kBroken);
      return;
    }
    if (parser_->is_done() || size == 0) {
      done(0, std::nullopt);
      return;
    }
    if (SendContinue([self = shared_from_this(), data, size, deadline, done](bool ok) mutable {
          if (!ok) {
            done(0, BodyError::kBroken);
            return;
          }
          self->DoReadSome(data, size, deadline, std::move(done));
        })) {
      return;
    }
    auto& body = parser_->get().body();
    body.data = data;
    body.size = size;
    reading_ = true;
    stream_.expires_at(deadline);
    bhttp::async_read(
        stream_, buffer_, *parser_,
        [self = shared_from_this(), data, size, deadline, done = std::move(done)](error_code ec, std::size_t) mutable {
          self->reading_ = false;
          if (ec == bhttp::error::need_buffer) ec = {};
          if (ec) {
            self->body_failed_ = true;
            done(0, IsBroken(ec) || ec == net::error::operation_aborted ? BodyError::kBroken : BodyError::kMalformed);
            return;
          }
          auto& b = self->parser_->get().body();
          std::size_t n = size - b.size;
          b.data = nullptr;
          b.size = 0;
          if (n == 0 && !self->parser_->is_done()) {
            self->DoReadSome(data, size, deadline, std::move(done));
            return;
          }
          done(n, std::nullopt);
          self->ArmWatch();
        });
  }

  // Queues "100 Continue" for a client that waits for it, once, with then to run after it; false
  // when nothing was queued.
  bool SendContinue(std::function<void(bool)> then) {
    if (continue_sent_ || closed_ || !in_exchange_ || !parser_ || parser_->is_done()) return false;
    continue_sent_ = true;
    if (!base::EqualFold(head_.headers.Get("Expect"), "100-continue")) return false;
    QueueWrite(std::string(kContinue), Clock::now() + limits_.write_timeout, std::move(then));
    return true;
  }

  void DoReadAll(ReadAllDone done) {
    if (head_.content_length && *head_.content_length > limits_.body_limit) {
      done(std::string(), BodyError::kTooLarge);
      return;
    }
    auto body = std::make_shared<std::string>();
    auto chunk = std::make_shared<std::array<char, kReadChunk>>();
    ReadAllStep(std::move(body), std::move(chunk), std::move(done));
  }

  void ReadAllStep(std::shared_ptr<std::string> body, std::shared_ptr<std::array<char, kReadChunk>> chunk,
                   ReadAllDone done) {
    char* data = chunk->data();
    DoReadSome(data, chunk->size(), request_deadline_,
               [self = shared_from_this(), body, chunk, done = std::move(done)](std::size_t n,
                                                                                std::optional<BodyError> err) mutable {
                 if (err) {
                   done(std::string(), err);
                 } else if (n == 0) {
                   done(std::move(*body), std::nullopt);
                 } else if (body->size() + n > self->limits_.body_limit) {
                   done(std::string(), BodyError::kTooLarge);
                 } else {
                   body->append(chunk->data(), n);
                   self->ReadAllStep(std::move(body), std::move(chunk), std::move(done));
                 }
               });
  }

  struct PendingWrite {
    std::string bytes;
    std::string_view view;  // the caller's bytes, when bytes is empty
    Clock::time_point deadline;
    std::function<void(bool)> done;
    std::string_view data() const { return bytes.empty() ? view : std::string_view(bytes); }
  };

  void QueueWrite(std::string bytes, Clock::time_point deadline, std::function<void(bool)> done) {
    QueueWrite(PendingWrite{std::move(bytes), {}, deadline, std::move(done)});
  }
  void QueueWrite(PendingWrite w) {
    if (closed_ || write_failed_) {
      if (w.done) w.done(false);
      return;
    }
    writes_.push_back(std::move(w));
    if (!writing_) WriteNext();
  }

  void WriteNext() {
    if (writes_.empty()) {
      writing_ = false;
      if (finish_pending_) {
        finish_pending_ = false;
        EndExchange(finish_keep_alive_);
      }
      return;
    }
    writing_ = true;
    if (Clock::now() >= writes_.front().deadline) {
      // Too late to answer: the client has been given up on.
      net::post(stream_.get_executor(), [self = shared_from_this()] { self->OnWritten(beast::error::timeout); });
      return;
    }
    stream_.expires_at(writes_.front().deadline);
    std::string_view data = writes_.front().data();
    net::async_write(stream_, net::buffer(data.data(), data.size()),
                     [self = shared_from_this()](error_code ec, std::size_t) { self->OnWritten(ec); });
  }

  void OnWritten(error_code ec) {
    if (writes_.empty()) return;  // failed meanwhile
    PendingWrite w = std::move(writes_.front());
    writes_.pop_front();
    if (ec) {
      write_failed_ = true;
      writing_ = false;
      if (w.done) w.done(false);
      FailWrites();
      if (finish_pending_) {
        finish_pending_ = false;
        EndExchange(false);
      }
      return;
    }
    if (w.done) w.done(true);
    WriteNext();
  }

  // Fails every queued write. The one in flight keeps its bytes and learns its end from its
  // completion, since the caller's bytes are in use until then.
  void FailWrites() {
    std::deque<PendingWrite> failed;
    if (writing_ && !writes_.empty()) {
      while (writes_.size() > 1) {
        failed.push_back(std::move(writes_.back()));
        writes_.pop_back();
      }
    } else {
      failed = std::move(writes_);
      writes_.clear();
    }
    for (auto& w : failed) {
      if (w.done) w.done(false);
    }
  }

  void DoFinish(bool keep_alive) {
    if (!in_exchange_) return;
    if (writing_) {
      finish_pending_ = true;
      finish_keep_alive_ = keep_alive;
      return;
    }
    EndExchange(keep_alive);
  }

  void EndExchange(bool keep_alive) {
    in_exchange_ = false;
    gone_ = nullptr;
    if (closed_) return;
    if (write_failed_) {
      Close();
      return;
    }
    bool body_done = parser_ && parser_->is_done() && !body_failed_;
    if (!keep_alive || !body_done || server_->stopping) {
      DrainClose();
      return;
    }
    AwaitRequest();
  }

  // Watches, while the handler works after the body has been read, for the client going away. A
  // wait left from an earlier exchange is taken over rather than cancelled: it ends when the
  // next bytes come, which the read that follows takes as usual.
  void ArmWatch() {
    if (!gone_ || closed_ || !in_exchange_ || reading_ || !parser_->is_done()) return;
    if (buffer_.size() != 0) return;  // the next request is already here: the client is not gone
    watched_exchange_ = exchange_id_;
    if (waiting_) return;
    waiting_ = true;
    stream_.socket().async_wait(tcp::socket::wait_read, [self = shared_from_this()](error_code ec) {
      self->waiting_ = false;
      if (ec || self->closed_ || !self->in_exchange_ || self->watched_exchange_ != self->exchange_id_) return;
      // The wait may have been for an earlier exchange's bytes, already read: look without waiting.
      char c;
      ssize_t n = ::recv(self->fd_, &c, 1, MSG_PEEK | MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        self->ArmWatch();
        return;
      }
      if (n <= 0 && self->gone_) {
        auto gone = std::move(self->gone_);
        gone();
      }
    });
  }

  // Ends a connection whose client may still be sending: stop sending, then read and drop for a
  // moment, so our answer is not lost to a reset.
  void DrainClose() {
    if (closed_) return;
    error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    stream_.expires_after(limits_.drain_timeout);
    Drain(0);
  }

  void Drain(std::size_t total) {
    if (closed_) return;
    if (total > limits_.drain_limit) {
      Close();
      return;
    }
    auto scratch = std::make_shared<std::array<char, kReadChunk>>();
    stream_.async_read_some(net::buffer(*scratch),
                            [self = shared_from_this(), scratch, total](error_code ec, std::size_t n) {
                              if (ec) {
                                self->Close();
                                return;
                              }
                              self->Drain(total + n);
                            });
  }

  std::shared_ptr<net::io_context> ioc_;  // first: the I/O objects below go before it
  Server::Impl* server_;
  const Limits limits_;  // a copy: an exchange may be held past the server
  beast::tcp_stream stream_;
  int fd_ = -1;
  const std::string remote_;
  const std::string address_;  // what it counts against; empty: nothing
  const Clock::time_point accepted_;
  bool first_request_ = true;
  beast::flat_buffer buffer_;
  std::optional<bhttp::request_parser<bhttp::buffer_body>> parser_;
  RequestHead head_;
  Clock::time_point request_deadline_;
  bool idle_ = false;
  bool closed_ = false;
  bool in_exchange_ = false;
  bool body_failed_ = false;
  bool continue_sent_ = false;
  bool reading_ = false;
  std::deque<PendingWrite> writes_;
  bool writing_ = false;
  bool write_failed_ = false;
  bool finish_pending_ = false;
  bool finish_keep_alive_ = false;
  std::function<void()> gone_;
  std::shared_ptr<void> connection_data_;
  std::uint64_t exchange_id_ = 0;
  std::uint64_t watched_exchange_ = 0;  // the exchange the pending wait is for
  bool waiting_ = false;
};

tcp::socket TakeSocket(Exchange& exchange) { return static_cast<Session&>(exchange).Detach(); }

void Server::Impl::ForEachSession(const std::function<void(const std::shared_ptr<Session>&)>& fn) {
  std::vector<std::shared_ptr<Session>> live;
  {
    base::MutexLock lock(mu);
    for (auto& [raw, weak] : sessions) {
      if (auto s = weak.lock()) live.push_back(std::move(s));
    }
  }
  for (auto& s : live) fn(s);
}

void Server::Impl::DoAccept() {
  std::shared_ptr<net::io_context> ioc = iocs[next_ioc++ % iocs.size()];
  acceptor.async_accept(*ioc, [this, ioc](error_code ec, tcp::socket socket) {
    if (ec) {
      if (ec == net::error::operation_aborted || !acceptor.is_open()) return;
      if (ec == net::error::connection_aborted || ec == error_code(EPROTO, boost::system::system_category())) {
        DoAccept();
        return;
      }
      if (IsPassing(ec)) {
        // Keep serving the connections we have and try again shortly.
        backoff = backoff.count() == 0 ? std::chrono::milliseconds(5)
                                       : std::min(backoff * 2, std::chrono::milliseconds(1000));
        accept_retry.expires_after(backoff);
        accept_retry.async_wait([this](error_code wait_ec) {
          if (!wait_ec && acceptor.is_open()) DoAccept();
        });
        return;
      }
      if (on_error) on_error(base::Error(fmt::format("accept tcp {}:{}: {}", address, port, ErrorText(ec))));
      error_code close_ec;
      acceptor.close(close_ec);
      return;
    }
    backoff = std::chrono::milliseconds(0);
    if (stopping) {
      error_code close_ec;
      socket.close(close_ec);
      return;
    }
    SetCloseOnExec(socket.native_handle());
    socket.set_option(tcp::no_delay(true), ec);
    if (auto session = AdmitConnection(ioc, socket)) session->Start();
    DoAccept();
  });
}

std::shared_ptr<Session> Server::Impl::AdmitConnection(const std::shared_ptr<net::io_context>& ioc,
                                                       tcp::socket& socket) {
  std::string remote = RemoteOf(socket);
  std::string counted;
  if (limits.connections_per_address != 0) counted = hooks.address ? hooks.address(remote) : remote;
  std::optional<Refusal> refused;
  std::shared_ptr<Session> session;
  {
    base::MutexLock lock(mu);
    auto at = counted.empty() ? per_address.end() : per_address.find(counted);
    if (limits.max_connections != 0 && sessions.size() >= limits.max_connections) {
      refused = Refusal::kBusy;
    } else if (at != per_address.end() && at->second >= limits.connections_per_address) {
      refused = Refusal::kTooManyFromAddress;
    } else {
      if (!counted.empty()) per_address[counted]++;
      session = std::make_shared<Session>(this, ioc, std::move(socket), remote, std::move(counted));
      sessions[session.get()] = session;
    }
  }
  if (refused) RefuseAtAccept(socket, *refused, remote);
  return session;
}

// Answers without waiting and closes at once: a refused connection must cost neither a
// descriptor nor an I/O thread's time for longer than this.
void Server::Impl::RefuseAtAccept(tcp::socket& socket, Refusal why, const std::string& remote) {
  RequestHead head;
  head.remote = remote;
  std::string bytes = hooks.refusal ? hooks.refusal(why, head) : std::string();
  int fd = socket.native_handle();
  // Unread bytes would turn the close into a reset, which may take the answer with it.
  char scratch[4096];
  for (int i = 0; i < 4 && ::recv(fd, scratch, sizeof scratch, MSG_DONTWAIT) > 0; i++) {
  }
  if (!bytes.empty()) (void)::send(fd, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  error_code ec;
  socket.close(ec);
}

Server::Server(const Limits& limits, Hooks hooks) : impl_(std::make_unique<Impl>(limits, std::move(hooks))) {}

Server::~Server() { Stop(); }

base::Status Server::Listen(std::string_view address, int port) {
  Impl& s = *impl_;
  std::string where = fmt::format("{}:{}", address, port);
  error_code ec;
  auto ip = net::ip::make_address(std::string(address), ec);
  if (ec) return base::Error(fmt::format("listen tcp {}: {}", where, ErrorText(ec)));
  tcp::endpoint endpoint(ip, static_cast<std::uint16_t>(port));
  auto fail = [&](std::string_view step) {
    error_code close_ec;
    s.acceptor.close(close_ec);
    return base::Error(fmt::format("listen tcp {}: {}: {}", where, step, ErrorText(ec)));
  };
  // SO_REUSEADDR, so that a restart binds beside the last run's connections in TIME_WAIT. Under
  // BSD rules (macOS) it also lets a specific address bind beside another program's listener on the
  // wildcard address (or on [::], taking IPv4 too), whose connections to that address would then
  // come here; Linux refuses that bind. Whether anything answers there already decides the same on
  // both. (A port the system picks is free.)
  if (port != 0 && !ip.is_unspecified() && SomethingAnswersAt(endpoint)) {
    ec = error_code(EADDRINUSE, boost::system::system_category());
    return fail("bind");
  }
  if (s.acceptor.open(endpoint.protocol(), ec); ec) return fail("socket");
  SetCloseOnExec(s.acceptor.native_handle());
  s.acceptor.set_option(net::socket_base::reuse_address(true), ec);
  if (s.acceptor.bind(endpoint, ec); ec) return fail("bind");
  if (s.acceptor.listen(net::socket_base::max_listen_connections, ec); ec) return fail("listen");
  s.address = std::string(address);
  s.port = s.acceptor.local_endpoint().port();
  return base::Ok();
}

int Server::port() const { return impl_->port; }

void Server::Serve(std::function<void(const base::Error&)> on_error) {
  Impl& s = *impl_;
  {
    base::MutexLock lock(s.mu);
    if (!s.acceptor.is_open() || s.serving || s.shut_down) return;
    s.serving = true;
  }
  s.on_error = std::move(on_error);
  for (auto& ioc : s.iocs) s.work.push_back(net::make_work_guard(*ioc));
  net::dispatch(s.acceptor.get_executor(), [&s] { s.DoAccept(); });
  for (auto& ioc : s.iocs) {
    s.threads.emplace_back([&ioc = *ioc] { ioc.run(); });
  }
}

void Server::StopAccepting() {
  Impl& s = *impl_;
  s.stopping = true;
  bool serving;
  {
    base::MutexLock lock(s.mu);
    serving = s.serving && !s.stopped;
  }
  if (!serving) {
    error_code ec;
    s.acceptor.close(ec);
    return;
  }
  std::promise<void> closed;
  net::post(s.acceptor.get_executor(), [&s, &closed] {
    error_code ec;
    s.acceptor.close(ec);
    s.accept_retry.cancel();
    closed.set_value();
  });
  // Once this returns, new connections are refused.
  closed.get_future().wait();
}

void Server::Shutdown() {
  Impl& s = *impl_;
  {
    base::MutexLock lock(s.mu);
    if (s.shut_down) return;
    s.shut_down = true;
  }
  StopAccepting();
  {
    base::MutexLock lock(s.mu);
    if (!s.serving) return;
  }
  s.ForEachSession([](const std::shared_ptr<Session>& session) {
    net::post(session->get_executor(), [session] { session->CloseIfIdle(); });
  });
  base::MutexLock lock(s.mu);
  const auto grace_ends = std::chrono::steady_clock::now() + s.limits.shutdown_grace;
  while (!s.sessions.empty() && s.cv.WaitUntil(s.mu, grace_ends)) {
  }
  if (s.sessions.empty()) return;
  lock.Unlock();
  // The grace is over: cut what is left.
  s.ForEachSession([](const std::shared_ptr<Session>& session) {
    net::post(session->get_executor(), [session] { session->Close(); });
  });
  lock.Lock();
  const auto cut_ends = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!s.sessions.empty() && s.cv.WaitUntil(s.mu, cut_ends)) {
  }
}

void Server::Stop() {
  Shutdown();
  Impl& s = *impl_;
  {
    base::MutexLock lock(s.mu);
    if (s.stopped) return;
    s.stopped = true;
  }
  s.work.clear();
  for (auto& ioc : s.iocs) ioc->stop();
  for (auto& t : s.threads) t.join();
  s.threads.clear();
  // Completions still queued hold their connections, which hold the context: run them (their sockets
  // are closed, so they only end), or the two would keep each other alive.
  for (auto& ioc : s.iocs) {
    ioc->restart();
    ioc->poll();
  }
}

}  // namespace tavrin::http
