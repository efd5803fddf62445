// The fake HTTP server: one thread per connection, answering from the scripted handlers.
#include "testing/fake_http_server.h"
#include "base/mutex.h"
#include "base/strings.h"

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <exception>
#include <list>
#include <map>
#include <thread>
#include <tuple>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

namespace tavrin::testing {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

// Large enough for any upload a test sends; Beast's default is 1 MiB.
constexpr std::uint64_t kBodyLimit = 256ull << 20;

}  // namespace

std::string RecordedRequest::Path() const { return target.substr(0, target.find('?')); }

std::string RecordedRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (base::EqualFold(k, name)) return v;
  }
  return {};
}

// Blocking I/O throughout: one thread accepts, and each connection has a thread of its own.
// Shutting a socket down from another thread is what wakes a thread blocked in accept or read.
struct FakeHttpServer::Impl {
  struct Conn {
    std::thread thread;
    int fd = -1;
    bool done = false;  // set once the socket is closed; fd must not be touched after that
  };

  explicit Impl(int wanted) {
    tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(wanted));
    acceptor.open(endpoint.protocol());
    acceptor.set_option(tcp::acceptor::reuse_address(true));
    acceptor.bind(endpoint);
    acceptor.listen();
    port = acceptor.local_endpoint().port();
    accept_thread = std::thread([this] { AcceptLoop(); });
  }

  ~Impl() {
    {
      base::MutexLock lock(mu);
      stopping = true;
    }
    ::shutdown(acceptor.native_handle(), SHUT_RDWR);
    accept_thread.join();
    boost::system::error_code ec;
    acceptor.close(ec);

    std::list<Conn> all;
    {
      base::MutexLock lock(mu);
      for (auto& c : conns) {
        if (!c.done) ::shutdown(c.fd, SHUT_RDWR);
      }
      all.splice(all.end(), conns);  // nodes stay put, so the threads' iterators stay valid
    }
    for (auto& c : all) c.thread.join();
  }

  void AcceptLoop() {
    for (;;) {
      tcp::socket sock(io);
      boost::system::error_code ec;
      acceptor.accept(sock, ec);
      if (ec == asio::error::connection_aborted) continue;
      if (ec) return;  // shut down, or the listener is unusable
      connections++;

      std::list<Conn> finished;
      base::MutexLock lock(mu);
      if (stopping) return;
      for (auto it = conns.begin(); it != conns.end();) {
        auto next = std::next(it);
        if (it->done) finished.splice(finished.end(), conns, it);
        it = next;
      }
      auto it = conns.emplace(conns.end());
      it->fd = sock.native_handle();
      it->thread = std::thread([this, it, s = std::move(sock)]() mutable {
        Serve(s);
        base::MutexLock lock(mu);
        boost::system::error_code ignored;
        s.close(ignored);
        it->done = true;
      });
      lock.Unlock();
      // Finished threads have nothing left to do; joining them is immediate.
      for (auto& c : finished) c.thread.join();
    }
  }

  void Serve(tcp::socket& sock) {
    boost::beast::flat_buffer buffer;
    for (;;) {
      http::request_parser<http::string_body> parser;
      parser.body_limit(kBodyLimit);
      boost::system::error_code ec;
      http::read(sock, buffer, parser, ec);
      if (ec) return;
      const auto& req = parser.get();

      RecordedRequest rec;
      rec.method = std::string(req.method_string());
      rec.target = std::string(req.target());
      for (const auto& field : req) {
        rec.headers.Add(std::string(field.name_string()), std::string(field.value()));
      }
      rec.body = req.body();
      {
        base::MutexLock lock(mu);
        requests.push_back(rec);
      }

      FakeResponse answer{404, "404 page not found\n", "text/plain; charset=utf-8", {}};
      if (FakeHandler handler = Find(rec.method, rec.Path())) {
        try {
          answer = handler(rec);
        } catch (const std::exception& e) {
          answer = FakeResponse{500, e.what(), "text/plain; charset=utf-8", {}};
        }
      }

      http::response<http::string_body> res;
      res.version(req.version());
      res.result(static_cast<unsigned>(answer.status));
      if (!answer.content_type.empty()) res.set(http::field::content_type, answer.content_type);
      for (const auto& [name, value] : answer.headers) res.insert(name, value);
      res.keep_alive(req.keep_alive());
      res.body() = std::move(answer.body);
      res.prepare_payload();
      // A HEAD answer announces the length of the body it leaves out.
      if (req.method() == http::verb::head) res.body().clear();
      http::write(sock, res, ec);
      if (ec || !res.keep_alive()) return;
    }
  }

  FakeHandler Find(const std::string& method, const std::string& path) const {
    base::MutexLock lock(mu);
    FakeHandler best;
    std::tuple<bool, std::size_t, bool> best_rank{false, 0, false};
    bool found = false;
    for (const auto& [key, handler] : handlers) {
      const auto& [m, p] = key;
      bool specific = m == method;
      if (!specific && m != "*") continue;
      bool exact = p == path;
      bool prefix = !p.empty() && p.back() == '*' && path.compare(0, p.size() - 1, p, 0, p.size() - 1) == 0;
      if (!exact && !prefix) continue;
      std::tuple<bool, std::size_t, bool> rank{exact, p.size(), specific};
      if (!found || rank > best_rank) {
        best = handler;
        best_rank = rank;
        found = true;
      }
    }
    return best;
  }

  asio::io_context io;  // the sockets need one; nothing runs it
  tcp::acceptor acceptor{io};
  int port = 0;
  std::atomic<int> connections{0};
  std::thread accept_thread;

  mutable base::Mutex mu;
  std::vector<RecordedRequest> requests GUARDED_BY(mu);
  std::map<std::pair<std::string, std::string>, FakeHandler> handlers GUARDED_BY(mu);
  std::list<Conn> conns GUARDED_BY(mu);  // and each one's done
  bool stopping GUARDED_BY(mu) = false;
};

FakeHttpServer::FakeHttpServer() : impl_(std::make_unique<Impl>(0)) {}

FakeHttpServer::FakeHttpServer(int port) : impl_(std::make_unique<Impl>(port)) {}

FakeHttpServer::~FakeHttpServer() = default;

void FakeHttpServer::Handle(const std::string& method, const std::string& path, FakeHandler handler) {
  base::MutexLock lock(impl_->mu);
  impl_->handlers[{method, path}] = std::move(handler);
}

std::vector<RecordedRequest> FakeHttpServer::Requests() const {
  base::MutexLock lock(impl_->mu);
  return impl_->requests;
}

void FakeHttpServer::ClearRequests() {
  base::MutexLock lock(impl_->mu);
  impl_->requests.clear();
}

int FakeHttpServer::port() const { return impl_->port; }

std::string FakeHttpServer::base_url() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }

int FakeHttpServer::ConnectionCount() const { return impl_->connections.load(); }

}  // namespace tavrin::testing
