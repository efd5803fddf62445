// The dashboard's HTTP/1.1 server: the shared server core moves the bytes; this adapter runs each
// connection's requests on a task of its own with blocking reads and writes, and words the answers.
#include "ui/net.h"

#include <atomic>
#include <ctime>
#include <deque>
#include <exception>
#include <future>
#include <list>
#include <optional>
#include <thread>

#include <boost/beast/http/status.hpp>
#include <fmt/format.h>

#include "base/mutex.h"
#include "base/strings.h"
#include "http/server.h"
#include "logging/log.h"

namespace tavrin::ui {
namespace {

namespace bhttp = boost::beast::http;
using base::Clock;

constexpr std::size_t kHeaderLimit = 64 * 1024;
// Answers up to this size go out in one piece with a Content-Length; larger ones are streamed.
constexpr std::size_t kStreamThreshold = 64 * 1024;
// A handler streaming an answer waits while more than this is still on its way to the client.
constexpr std::size_t kMaxInFlight = 256 * 1024;
// Threads that read and write for every connection; handlers run elsewhere.
constexpr int kIoThreads = 4;

// One connection's task: its requests one after another, off the server's I/O threads, so a slow
// handler holds up nobody else.
class Lane {
 public:
  void Run(std::function<void()> fn) {
    base::MutexLock lock(mu_);
    jobs_.push_back(std::move(fn));
    cv_.NotifyOne();
  }
  // The task ends once its jobs are done.
  void Close() {
    base::MutexLock lock(mu_);
    closing_ = true;
    cv_.NotifyOne();
  }
  void Loop() {
    base::MutexLock lock(mu_);
    for (;;) {
      while (jobs_.empty() && !closing_) cv_.Wait(mu_);
      if (jobs_.empty()) return;
      auto fn = std::move(jobs_.front());
      jobs_.pop_front();
      lock.Unlock();
      fn();
      fn = nullptr;
      lock.Lock();
    }
  }

 private:
  base::Mutex mu_;
  base::CondVar cv_;
  std::deque<std::function<void()>> jobs_ GUARDED_BY(mu_);
  bool closing_ GUARDED_BY(mu_) = false;
};

// What the connection holds of its lane: the lane's task ends with the connection.
struct LaneHandle {
  std::shared_ptr<Lane> lane;
  ~LaneHandle() {
    if (lane) lane->Close();
  }
};

// The lanes' tasks, joined as they end and all at shutdown.
class Lanes {
 public:
  ~Lanes() { JoinAll(); }

  std::shared_ptr<Lane> Start() {
    auto lane = std::make_shared<Lane>();
    base::MutexLock lock(mu_);
    for (auto h : ended_) {
      h->thread.join();
      tasks_.erase(h);
    }
    ended_.clear();
    auto it = tasks_.emplace(tasks_.end());
    it->lane = lane;
    it->thread = std::thread([this, it, lane] {
      lane->Loop();
      base::MutexLock inner(mu_);
      if (!stopping_) ended_.push_back(it);
    });
    return lane;
  }

  void JoinAll() {
    std::list<Task> tasks;
    {
      base::MutexLock lock(mu_);
      stopping_ = true;
      tasks = std::move(tasks_);
      tasks_.clear();
      ended_.clear();
    }
    for (auto& t : tasks) t.lane->Close();
    for (auto& t : tasks) t.thread.join();
  }

 private:
  struct Task {
    std::shared_ptr<Lane> lane;
    std::thread thread;
  };
  base::Mutex mu_;
  std::list<Task> tasks_ GUARDED_BY(mu_);
  std::vector<std::list<Task>::iterator> ended_ GUARDED_BY(mu_);
  bool stopping_ GUARDED_BY(mu_) = false;
};

// Blocking reads and writes on one exchange, for the handler's task.
class Link {
 public:
  explicit Link(std::shared_ptr<http::Exchange> exchange) : ex_(std::move(exchange)) {}

  http::Exchange& exchange() { return *ex_; }
  void SetWriteDeadline(Clock::time_point t) { write_deadline_ = t; }
  Clock::time_point write_deadline() const { return write_deadline_; }

  // Waits until every write handed on has ended, so their bytes can go.
  ~Link() {
    base::MutexLock lock(flow_->mu);
    while (flow_->in_flight != 0) flow_->cv.Wait(flow_->mu);
  }

  // Hands the bytes on, waiting only while more than kMaxInFlight are still on their way; false
  // once a write has failed or its time was up. The bytes stay here until they are sent.
  bool Send(std::string data) {
    std::size_t n = data.size();
    {
      base::MutexLock lock(flow_->mu);
      if (flow_->failed) return false;
      flow_->in_flight += n;
      for (; flow_->sent > 0; flow_->sent--) kept_.pop_front();
    }
    kept_.push_back(std::move(data));
    ex_->WriteView(kept_.back(), write_deadline_, [flow = flow_, n](bool ok) {
      base::MutexLock lock(flow->mu);
      flow->in_flight -= n;
      flow->sent++;
      if (!ok) flow->failed = true;
      flow->cv.NotifyAll();
    });
    base::MutexLock lock(flow_->mu);
    while (flow_->in_flight > kMaxInFlight && !flow_->failed) flow_->cv.Wait(flow_->mu);
    return !flow_->failed;
  }
  // Sends without waiting: what is posted last goes out before the exchange ends.
  void Post(std::string data) { ex_->Write(std::move(data), write_deadline_, nullptr); }

  // Reads up to size bytes of the body; 0 at its end.
  std::size_t Read(char* data, std::size_t size, Clock::time_point deadline, std::optional<http::BodyError>& err) {
    std::promise<std::pair<std::size_t, std::optional<http::BodyError>>> read;
    auto result = read.get_future();
    ex_->ReadSome(data, size, deadline, [&read](std::size_t n, std::optional<http::BodyError> e) {
      read.set_value({n, e});
    });
    auto [n, e] = result.get();
    err = e;
    return n;
  }

  std::string ReadAll(std::optional<http::BodyError>& err) {
    std::promise<std::pair<std::string, std::optional<http::BodyError>>> read;
    auto result = read.get_future();
    ex_->ReadAll([&read](std::string body, std::optional<http::BodyError> e) { read.set_value({std::move(body), e}); });
    auto [body, e] = result.get();
    err = e;
    return std::move(body);
  }

 private:
  // What is on its way to the client; shared with the writes' completions.
  struct Flow {
    base::Mutex mu;
    base::CondVar cv;
    std::size_t in_flight GUARDED_BY(mu) = 0;
    std::size_t sent GUARDED_BY(mu) = 0;  // writes ended whose bytes are still kept
    bool failed GUARDED_BY(mu) = false;
  };

  std::shared_ptr<http::Exchange> ex_;
  std::shared_ptr<Flow> flow_ = std::make_shared<Flow>();
  std::deque<std::string> kept_;  // bytes of the writes in flight, oldest first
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
  ConnWriter(Link& link, bool head_request, bool http11, bool keep_alive)
      : link_(link), head_(head_request), http11_(http11), keep_alive_(keep_alive) {}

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
      last_ = Head(/*final=*/true);
      if (!head_ && BodyAllowed(code_)) last_ += body_;
      return;
    }
    SendChunk();
    if (chunked_ && !head_) last_ = "0\r\n\r\n";
  }

  // What Finish left to send with the end of the exchange.
  std::string TakeLast() { return std::move(last_); }

  // Sets the answer's keep-alive; only before anything has been sent.
  void SetKeepAlive(bool keep) { keep_alive_ = keep; }
  bool keep_alive() const { return keep_alive_; }
  bool failed() const { return failed_; }

 private:
  std::string Head(bool final) {
    std::string out =
        fmt::format("HTTP/1.1 {} {}\r\n", code_, bhttp::obsolete_reason(static_cast<bhttp::status>(code_)));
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
      Send(std::move(data));
    }
  }

  void Send(std::string data) {
    if (!failed_ && !link_.Send(std::move(data))) failed_ = true;
  }

  Link& link_;
  bool head_;
  bool http11_;
  bool keep_alive_;
  base::HttpHeaders header_;
  base::HttpHeaders sent_header_;
  bool wrote_header_ = false;
  int code_ = 200;
  std::string body_;
  std::string last_;
  bool streaming_ = false;
  bool chunked_ = false;
  bool failed_ = false;
};

// A fixed answer of the server's own (bad request, too large) that ends the connection.
std::string PlainAnswer(int code, std::string_view text) {
  std::string body = std::string(text) + "\n";
  return fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: nosniff\r\n"
      "Date: {}\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
      code, bhttp::obsolete_reason(static_cast<bhttp::status>(code)), HttpDate(), body.size(), body);
}

void SendPlainAndClose(Link& link, int code, std::string_view text) {
  link.exchange().FinishWith(PlainAnswer(code, text), link.write_deadline(), false);
}

// The context of the request in progress on a connection, for the watch on its client: the
// client may go away before the handler's task has made the context.
class GoneSlot {
 public:
  void Gone() {
    base::ContextPtr ctx;
    {
      base::MutexLock lock(mu_);
      gone_ = true;
      ctx = ctx_;
    }
    if (ctx) ctx->Cancel();
  }
  void Set(const base::ContextPtr& ctx) {
    bool gone;
    {
      base::MutexLock lock(mu_);
      ctx_ = ctx;
      gone = gone_;
    }
    if (gone) ctx->Cancel();
  }

 private:
  base::Mutex mu_;
  base::ContextPtr ctx_ GUARDED_BY(mu_);
  bool gone_ GUARDED_BY(mu_) = false;
};

}  // namespace

struct HttpServer::Impl {
  HttpLimits limits;
  HttpHandlers handlers;
  std::unique_ptr<http::Server> core;
  Lanes lanes;
  bool listening = false;
  bool serving = false;
  base::Mutex mu;
  bool shut_down GUARDED_BY(mu) = false;
  // Parent of every request's context; cancelled when the grace period is over.
  base::ContextPtr requests_ctx = base::WithCancel(base::Context::Background());

  http::Limits CoreLimits() const {
    http::Limits l;
    l.header_limit = kHeaderLimit;
    l.body_limit = limits.max_body;
    l.read_timeout = limits.read_timeout;
    l.write_timeout = limits.write_timeout;
    l.shutdown_grace = limits.shutdown_grace;
    l.drain_timeout = std::chrono::milliseconds(500);
    l.drain_limit = 4u << 20;
    l.threads = kIoThreads;
    return l;
  }

  http::Hooks CoreHooks() {
    http::Hooks hooks;
    if (handlers.accept) hooks.accept = handlers.accept;
    hooks.refusal = [](http::Refusal why, const http::RequestHead&) {
      switch (why) {
        case http::Refusal::kForbidden:
          return PlainAnswer(403, "Forbidden");
        case http::Refusal::kHeaderTooLarge:
          return PlainAnswer(431, "431 Request Header Fields Too Large");
        case http::Refusal::kMalformed:
          break;
        case http::Refusal::kTooManyFromAddress:
        case http::Refusal::kBusy:
          // The dashboard sets no connection limits: these never come.
          return PlainAnswer(503, "503 Service Unavailable");
      }
      return PlainAnswer(400, "400 Bad Request");
    };
    hooks.request = [this](std::shared_ptr<http::Exchange> ex) {
      // Here on the connection's strand the watch is set up at once, not queued.
      auto slot = std::make_shared<GoneSlot>();
      ex->OnClientGone([slot] { slot->Gone(); });
      auto& data = ex->connection_data();
      if (!data) {
        auto handle = std::make_shared<LaneHandle>();
        handle->lane = lanes.Start();
        data = std::move(handle);
      }
      auto& lane = *static_cast<LaneHandle*>(data.get())->lane;
      lane.Run([this, ex = std::move(ex), slot = std::move(slot)]() mutable { ServeRequest(std::move(ex), *slot); });
    };
    return hooks;
  }

  // One request from its head to its answer, on a task of its own.
  void ServeRequest(std::shared_ptr<http::Exchange> ex, GoneSlot& gone) {
    Link link(ex);
    const http::RequestHead& head = ex->head();
    if (!head.target_ok) {
      SendPlainAndClose(link, 400, "400 Bad Request");
      return;
    }
    Request req;
    req.method = head.method;
    req.target = head.target;
    req.path = head.path;
    req.raw_path = head.raw_path;
    req.raw_query = head.raw_query;
    req.headers = head.headers;
    ConnWriter writer(link, req.method == "HEAD", head.version >= 11, head.keep_alive);
    // The answer's time runs from here in the checks' refusals too.
    link.SetWriteDeadline(Clock::now() + limits.write_timeout);
    if (handlers.check && !handlers.check(req, writer)) {
      // A body that came with a refused request is never read.
      if (head.has_body) writer.SetKeepAlive(false);
      writer.Finish();
      ex->FinishWith(writer.TakeLast(), link.write_deadline(), writer.keep_alive());
      return;
    }
    bool stream_body = handlers.stream_body && handlers.stream_body(req);
    if (head.has_body && !stream_body && !ReadWholeBody(link, req)) return;
    if (head.has_body && stream_body) ex->Continue();
    bool body_done = !head.has_body || !stream_body;
    bool body_failed = false;
    PrepareForHandler(link, req, stream_body, body_done, body_failed);
    gone.Set(req.ctx);
    RunHandler(link, req, writer, stream_body, body_done, body_failed);
  }

  // Reads the body into req.body, up to the limit; false when the connection is done for.
  bool ReadWholeBody(Link& link, Request& req) {
    std::optional<http::BodyError> err;
    req.body = link.ReadAll(err);
    if (!err) return true;
    switch (*err) {
      case http::BodyError::kTooLarge:
        SendPlainAndClose(link, 413, "request body too large");
        break;
      case http::BodyError::kMalformed:
        SendPlainAndClose(link, 400, "400 Bad Request");
        break;
      case http::BodyError::kBroken:
        link.exchange().Abort();
        break;
    }
    return false;
  }

  // Starts the answer's time and gives the request its context and, when the handler streams the
  // body, its reader.
  void PrepareForHandler(Link& link, Request& req, bool stream_body, bool& body_done, bool& body_failed) {
    auto write_deadline = Clock::now() + limits.write_timeout;
    link.SetWriteDeadline(write_deadline);
    if (!stream_body) {
      // The handler's context ends with the time for the answer, or when the client goes away.
      req.ctx = base::WithDeadline(requests_ctx, write_deadline);
    } else {
      // A large body takes as long as it takes; each read and the answer have their own time.
      req.ctx = base::WithCancel(requests_ctx);
      req.read_body = [this, &link, &body_done, &body_failed](char* data,
                                                              std::size_t size) -> base::Result<std::size_t> {
        if (body_failed) return base::Error("request body cut short", base::ErrorKind::kTransport);
        std::optional<http::BodyError> err;
        std::size_t n = link.Read(data, size, Clock::now() + limits.read_timeout, err);
        link.SetWriteDeadline(Clock::now() + limits.write_timeout);
        if (err) {
          body_failed = true;
          if (*err == http::BodyError::kMalformed) link.Post(PlainAnswer(400, "400 Bad Request"));
          return base::Error("request body cut short", base::ErrorKind::kTransport);
        }
        if (n == 0 && size > 0) body_done = true;
        return n;
      };
    }
  }

  // Runs the handler and completes its answer.
  void RunHandler(Link& link, Request& req, ConnWriter& writer, bool stream_body, const bool& body_done,
                  const bool& body_failed) {
    http::Exchange& ex = link.exchange();
    try {
      handlers.serve(req, writer);
    } catch (const std::exception& e) {
      TLOG("[ui] http: panic serving {}: {}", req.path, e.what());
      req.ctx->Cancel();
      ex.Finish(false);
      return;
    }
    if (body_failed) {
      req.ctx->Cancel();
      ex.Finish(false);
      return;
    }
    // A body the handler left unread is not worth reading through: this answer ends the connection.
    if (stream_body && !body_done) writer.SetKeepAlive(false);
    // Once shutdown has begun, this answer is the connection's last.
    if (ex.server_stopping()) writer.SetKeepAlive(false);
    writer.Finish();
    req.ctx->Cancel();
    ex.FinishWith(writer.TakeLast(), link.write_deadline(), !writer.failed() && writer.keep_alive());
  }
};

HttpServer::HttpServer(HttpLimits limits, HttpHandlers handlers) : impl_(std::make_unique<Impl>()) {
  impl_->limits = limits;
  impl_->handlers = std::move(handlers);
  impl_->core = std::make_unique<http::Server>(impl_->CoreLimits(), impl_->CoreHooks());
}

HttpServer::~HttpServer() { Shutdown(); }

base::Status HttpServer::Listen(int port) {
  base::Status st = impl_->core->Listen("127.0.0.1", port);
  if (st.ok()) impl_->listening = true;
  return st;
}

int HttpServer::port() const { return impl_->core->port(); }

void HttpServer::Serve(std::function<void(const base::Error&)> on_error) {
  if (!impl_->listening || impl_->serving) return;
  impl_->serving = true;
  impl_->core->Serve(std::move(on_error));
}

void HttpServer::Shutdown() {
  Impl& s = *impl_;
  {
    base::MutexLock lock(s.mu);
    if (s.shut_down) return;
    s.shut_down = true;
  }
  // Refuses new connections, closes idle ones, gives requests the grace and cuts what is left.
  s.core->Shutdown();
  // Handlers still running are told to stop; their reads and writes fail from now on.
  s.requests_ctx->Cancel();
  s.lanes.JoinAll();
  s.core->Stop();
}

}  // namespace tavrin::ui
