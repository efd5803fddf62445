// The outgoing HTTP client on libcurl: a pool of kept-alive handles, each transfer in a multi
// handle of its own so a context can cut it short, headers and bodies streamed to sinks.
#include "base/http_client.h"
#include "base/mutex.h"
#include "base/strings.h"

#include <curl/curl.h>
#include <curl/options.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <mutex>
#include <optional>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

// CURLOPT_PROTOCOLS_STR and CURLOPT_REDIR_PROTOCOLS_STR, which keep requests and redirects to
// http and https, came with 7.85 (CMake checks the same). The version is undefined only to
// cppcheck, which reads no system header.
#if defined(LIBCURL_VERSION_NUM) && LIBCURL_VERSION_NUM < 0x075500
#error "libcurl 7.85 or newer is needed"
#endif

namespace tavrin::base {
namespace {

constexpr long kMaxRedirects = 10;
// How long one wait for socket activity may last before the context is looked at again.
constexpr int kCancelPollMs = 50;
// Idle handles kept for reuse; each keeps its own live connections.
constexpr std::size_t kMaxIdleHandles = 8;

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// "Get", "Post", ...: the method capitalised, as errors name the operation ("Get \"url\": ...").
std::string OpName(std::string_view method) {
  std::string op(method);
  for (std::size_t i = 1; i < op.size(); ++i)
    op[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(op[i])));
  return op;
}

// The URL for error texts, with any password masked.
std::string Redacted(const std::string& url) {
  auto parsed = boost::urls::parse_uri_reference(url);
  if (!parsed || !parsed->has_password()) return url;
  boost::urls::url u = *parsed;
  u.set_password("xxxxx");
  return std::string(u.buffer());
}

struct Transfer {
  const Context* ctx;
  CURL* easy;
  const BodySink* on_body;
  const HeadSink* on_head;
  HttpResponse response;
  bool head_delivered = false;
  std::optional<Error> sink_error;

  // Fixes the status and hands the head to the sink once; false when the sink refused it.
  bool DeliverHead() {
    if (head_delivered) return !sink_error;
    head_delivered = true;
    long code = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
    response.status = static_cast<int>(code);
    if (on_head != nullptr && *on_head) {
      Status s = (*on_head)(response);
      if (!s) sink_error = s.error();
    }
    return !sink_error;
  }
};

size_t OnHeader(char* data, size_t size, size_t n, void* userp) {
  auto* t = static_cast<Transfer*>(userp);
  size_t len = size * n;
  std::string_view line(data, len);
  // Every response (interim 1xx, followed redirects, a proxy's CONNECT answer) starts with a
  // status line; only the last one's headers belong to the answer.
  if (line.starts_with("HTTP/")) {
    t->response.headers.Clear();
    return len;
  }
  if (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
    std::string_view more = Trim(line);
    if (!more.empty()) t->response.headers.AppendToLast(more);
    return len;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return len;
  t->response.headers.Add(std::string(Trim(line.substr(0, colon))), std::string(Trim(line.substr(colon + 1))));
  return len;
}

size_t OnBody(char* data, size_t size, size_t n, void* userp) {
  auto* t = static_cast<Transfer*>(userp);
  size_t len = size * n;
  if (!t->DeliverHead()) return CURL_WRITEFUNC_ERROR;
  if (t->on_body == nullptr || !*t->on_body) {
    t->response.body.append(data, len);
    return len;
  }
  Status s = (*t->on_body)(std::string_view(data, len));
  if (!s) {
    t->sink_error = s.error();
    return CURL_WRITEFUNC_ERROR;
  }
  return len;
}

int OnProgress(void* userp, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(userp)->ctx->Done() ? 1 : 0;
}

struct SlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistFree>;

}  // namespace

std::string HttpResponse::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) return v;
  }
  return {};
}

// One transfer runs on an easy handle inside a multi handle of its own, so that the wait for
// the network can be cut short when the context ends. The multi keeps the finished transfer's
// connection alive; handing the pair back to the pool is what makes the next call reuse it.
struct HttpClient::Impl {
  struct Handle {
    CURL* easy = nullptr;
    CURLM* multi = nullptr;
  };

  explicit Impl(Options o) : options(std::move(o)) {}

  ~Impl() {
    for (auto& h : idle) Destroy(h);
  }

  static void Destroy(Handle& h) {
    if (h.multi != nullptr) curl_multi_cleanup(h.multi);
    if (h.easy != nullptr) curl_easy_cleanup(h.easy);
  }

  std::optional<Handle> Take() EXCLUDES(mu) {
    {
      MutexLock lock(mu);
      if (!idle.empty()) {
        Handle h = idle.back();
        idle.pop_back();
        return h;
      }
    }
    Handle h{curl_easy_init(), curl_multi_init()};
    if (h.easy == nullptr || h.multi == nullptr) {
      Destroy(h);
      return std::nullopt;
    }
    return h;
  }

  void Give(Handle h) EXCLUDES(mu) {
    curl_easy_reset(h.easy);  // drops pointers into the finished call's stack
    {
      MutexLock lock(mu);
      if (idle.size() < kMaxIdleHandles) {
        idle.push_back(h);
        return;
      }
    }
    Destroy(h);
  }

  Result<HttpResponse> Run(const Context& ctx, const HttpRequest& req, const BodySink* on_body,
                           const HeadSink* on_head);

  const Options options;
  Mutex mu;
  std::vector<Handle> idle GUARDED_BY(mu);
};

Result<HttpResponse> HttpClient::Impl::Run(const Context& ctx, const HttpRequest& req, const BodySink* on_body,
                                           const HeadSink* on_head) {
  if (auto err = ctx.Err()) return *err;
  const std::string method = req.method.empty() ? "GET" : req.method;
  auto fail = [&](std::string_view detail, ErrorKind kind) {
    return Error(fmt::format("{} \"{}\": {}", OpName(method), Redacted(req.url), detail), kind);
  };

  auto handle = Take();
  if (!handle) return fail("cannot create a transfer handle", ErrorKind::kTransport);
  CURL* easy = handle->easy;
  CURLM* multi = handle->multi;

  Transfer t{&ctx, easy, on_body, on_head, {}, false, std::nullopt};
  char errbuf[CURL_ERROR_SIZE] = {0};

  Slist headers;
  auto add_header = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    if (next != nullptr) {
      (void)headers.release();  // next is the list's head now, the old head included
      headers.reset(next);
    }
  };
  bool has_content_type = false;
  bool has_expect = false;
  for (const auto& [name, value] : req.headers) {
    has_content_type = has_content_type || EqualFold(name, "Content-Type");
    has_expect = has_expect || EqualFold(name, "Expect");
    // "Name;" is how libcurl is told to send a header with an empty value.
    add_header(value.empty() ? name + ";" : name + ": " + value);
  }
  // libcurl would add a form content type to bodies and wait for "100 Continue" on large ones;
  // peers expect neither.
  if (!has_content_type) add_header("Content-Type:");
  if (!has_expect) add_header("Expect:");

  // Every option is checked: several enforce a rule (only http and https, redirects only to https,
  // no proxy, the time limit), and a libcurl that refused one would run the request without it.
  std::optional<Error> refused;
  auto set = [&](CURLoption option, auto value) {
    if (refused) return;
    if (CURLcode rc = curl_easy_setopt(easy, option, value); rc != CURLE_OK) {
      const curl_easyoption* known = curl_easy_option_by_id(option);
      refused = fail(
          fmt::format("libcurl refused CURLOPT_{}: {}", known != nullptr ? known->name : "?", curl_easy_strerror(rc)),
          ErrorKind::kTransport);
    }
  };
  set(CURLOPT_URL, req.url.c_str());
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_ERRORBUFFER, errbuf);
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_REDIR_PROTOCOLS_STR, options.redirect_to_https_only ? "https" : "http,https");
  set(CURLOPT_FOLLOWLOCATION, options.follow_redirects ? 1L : 0L);
  set(CURLOPT_MAXREDIRS, kMaxRedirects);
  if (!options.proxy_from_environment) set(CURLOPT_PROXY, "");
  if (!options.user_agent.empty()) set(CURLOPT_USERAGENT, options.user_agent.c_str());
  if (options.timeout > Duration::zero()) {
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(options.timeout).count();
    set(CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<decltype(ms)>(ms, 1)));
  }
  set(CURLOPT_HTTPHEADER, headers.get());

  bool sends_body = !req.body.empty() || method == "POST" || method == "PUT" || method == "PATCH";
  if (method == "HEAD") {
    set(CURLOPT_NOBODY, 1L);
  } else if (sends_body) {
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    set(CURLOPT_POSTFIELDS, req.body.data());
    // A plain POST lets libcurl turn it into GET on 301/302/303, as browsers do.
    if (method != "POST") set(CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (method == "GET") {
    set(CURLOPT_HTTPGET, 1L);
  } else {
    set(CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  set(CURLOPT_HEADERFUNCTION, OnHeader);
  set(CURLOPT_HEADERDATA, &t);
  set(CURLOPT_WRITEFUNCTION, OnBody);
  set(CURLOPT_WRITEDATA, &t);
  set(CURLOPT_XFERINFOFUNCTION, OnProgress);
  set(CURLOPT_XFERINFODATA, &t);
  set(CURLOPT_NOPROGRESS, 0L);
  if (refused) {
    Give(*handle);
    return *refused;
  }

  CURLcode code = CURLE_OK;
  std::optional<Error> multi_error;
  bool finished = false;
  if (CURLMcode mc = curl_multi_add_handle(multi, easy); mc != CURLM_OK) {
    multi_error = fail(curl_multi_strerror(mc), ErrorKind::kTransport);
  } else {
    while (!multi_error) {
      int running = 0;
      CURLMcode mc2 = curl_multi_perform(multi, &running);
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) {
          code = msg->data.result;
          finished = true;
        }
      }
      if (finished || ctx.Done()) break;
      if (mc2 == CURLM_OK) mc2 = curl_multi_poll(multi, nullptr, 0, kCancelPollMs, nullptr);
      if (mc2 != CURLM_OK) multi_error = fail(curl_multi_strerror(mc2), ErrorKind::kTransport);
    }
  }
  // The status is read from the transfer, so a head not yet delivered goes out while it is attached.
  if (finished && code == CURLE_OK && !t.sink_error) t.DeliverHead();
  // Removing an unfinished transfer closes its connection; a finished one stays cached.
  curl_multi_remove_handle(multi, easy);
  Give(*handle);

  if (t.sink_error) return *t.sink_error;  // also when the head sink refused just above
  if (!finished || code != CURLE_OK) {
    if (auto err = ctx.Err()) return *err;
    if (multi_error) return *multi_error;
    std::string_view detail = Trim(errbuf);
    if (detail.empty()) detail = curl_easy_strerror(code);
    return fail(detail, code == CURLE_OPERATION_TIMEDOUT ? ErrorKind::kDeadlineExceeded : ErrorKind::kTransport);
  }
  return std::move(t.response);
}

HttpClient::HttpClient() : HttpClient(Options{}) {}

HttpClient::HttpClient(Options options) : impl_(std::make_unique<Impl>(std::move(options))) { GlobalInit(); }

HttpClient::~HttpClient() = default;

Result<HttpResponse> HttpClient::Do(const Context& ctx, const HttpRequest& req) const {
  return impl_->Run(ctx, req, nullptr, nullptr);
}

Result<HttpResponse> HttpClient::Do(const Context& ctx, const HttpRequest& req, const BodySink& on_body,
                                    const HeadSink& on_head) const {
  return impl_->Run(ctx, req, &on_body, &on_head);
}

bool IsHttpsOrLoopback(std::string_view url) {
  auto parsed = boost::urls::parse_absolute_uri(url);
  // Boost.URL 1.81 reads "http://127.0.0.1.example.org" as the host 127.0.0.1 followed by the path
  // ".example.org", where a path after an authority must start with "/": such a URL is refused, or
  // a remote name would pass for a loopback address.
  if (!parsed || !parsed->has_authority() || parsed->encoded_host().empty() ||
      (!parsed->encoded_path().empty() && parsed->encoded_path().front() != '/')) {
    return false;
  }
  if (EqualFold(parsed->scheme(), "https")) return true;
  if (!EqualFold(parsed->scheme(), "http")) return false;
  switch (parsed->host_type()) {
    case boost::urls::host_type::ipv4:
      return parsed->host_ipv4_address().to_bytes()[0] == 127;
    case boost::urls::host_type::ipv6:
      return parsed->host_ipv6_address().is_loopback();
    case boost::urls::host_type::name:
      return EqualFold(parsed->encoded_host(), "localhost");
    default:
      return false;
  }
}

bool IsLoopbackURL(std::string_view url) {
  auto start = url.find("://");
  if (start == std::string_view::npos) return false;
  std::string_view rest = url.substr(start + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  std::string host(rest);
  for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return host == "localhost" || host.rfind("localhost:", 0) == 0 || host.rfind("127.", 0) == 0 ||
         host.rfind("[::1]", 0) == 0;
}

}  // namespace tavrin::base
