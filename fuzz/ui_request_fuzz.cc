// The dashboard's request handling without the socket: path cleaning, routing and redirects,
// path escaping, query lookup and the JSON body decoders. The first line of the input is the
// request target (decoded path, then "?" and the raw query), the rest is the body.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <boost/url/decode_view.hpp>
#include <boost/url/pct_string_view.hpp>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "ui/http.h"
#include "ui/router.h"

namespace {

using tavrin::ui::Request;

void Check(bool ok) {
  if (!ok) std::abort();
}

class RecordingWriter : public tavrin::ui::ResponseWriter {
 public:
  tavrin::base::HttpHeaders& Header() override { return header; }
  void WriteHeader(int code) override {
    if (status == 0) status = code;
  }
  tavrin::base::Status Write(std::string_view data) override {
    if (status == 0) status = 200;
    body += data;
    return tavrin::base::Ok();
  }

  tavrin::base::HttpHeaders header;
  int status = 0;  // the first status written
  std::string body;
};

std::string Unescape(std::string_view escaped) {
  auto pct = boost::urls::make_pct_string_view(escaped);
  Check(pct.has_value());
  std::string out;
  for (char c : pct->decode()) out += c;
  return out;
}

const tavrin::ui::Router& DashboardRoutes() {
  static const tavrin::ui::Router* router = [] {
    auto* r = new tavrin::ui::Router;
    for (const char* pattern : {"/{path...}", "/ui/status", "/ui/logs", "/ui/folders/{path...}", "/ui/relay/{path...}",
                                "/logs", "/favicon.ico"}) {
      r->Add("*", pattern, [](Request& req, tavrin::ui::ResponseWriter& w) { (void)w.Write("handled"); });
    }
    return r;
  }();
  return *router;
}

// Routes one request and returns the status; a redirect must lead to a clean path, which is
// left in *next.
int Route(const std::string& path, const std::string& raw_query, std::string* next) {
  Request req;
  req.method = "GET";
  req.path = path;
  req.raw_query = raw_query;
  RecordingWriter w;
  DashboardRoutes().ServeHTTP(req, w);
  Check(w.status != 0);
  if (w.status == 301) {
    std::string location = w.header.Get("Location");
    std::string_view target = location;
    if (!raw_query.empty()) {
      std::string suffix = "?" + raw_query;
      Check(target.size() >= suffix.size() && target.substr(target.size() - suffix.size()) == suffix);
      target.remove_suffix(suffix.size());
    }
    *next = Unescape(target);
    Check(tavrin::ui::CleanPath(*next) == *next);
  }
  return w.status;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto nl = input.find('\n');
  std::string_view target = input.substr(0, nl);
  std::string_view body = nl == std::string_view::npos ? std::string_view() : input.substr(nl + 1);
  auto q = target.find('?');
  std::string path(target.substr(0, q));
  std::string raw_query(q == std::string_view::npos ? std::string_view() : target.substr(q + 1));

  // A clean path is rooted, has no empty, "." or ".." segment and is its own clean form.
  std::string clean = tavrin::ui::CleanPath(path);
  Check(!clean.empty() && clean[0] == '/');
  Check(tavrin::ui::CleanPath(clean) == clean);
  for (const auto& seg : tavrin::ui::SplitPath(clean)) {
    Check(!seg.empty() && seg != "." && seg != ".." && seg.find('/') == std::string::npos);
  }
  Check(clean.find("//") == std::string::npos);

  // Escaping decodes back to the text; a segment never carries a separator.
  Check(Unescape(tavrin::ui::EscapePath(path)) == path);
  std::string seg = tavrin::ui::EscapeSegment(path);
  Check(seg.find_first_of("/?#") == std::string::npos && Unescape(seg) == path);

  // Routing: an unclean request is redirected once, and following the redirect does not
  // redirect again.
  std::string next, again;
  if (Route(path, raw_query, &next) == 301) Check(Route(next, raw_query, &again) != 301);

  Request req;
  req.raw_query = raw_query;
  (void)req.Query("folder");
  (void)req.Query(path);

  // Body decoders: what they hand on can be encoded again.
  auto first = tavrin::ui::DecodeFirstJSON(body);
  auto obj = tavrin::ui::BodyObject(body);
  Check(obj.is_null() || obj.is_object());
  Check(obj.is_null() || (first.ok() && *first == obj));
  (void)tavrin::base::EncodeJSON(obj);
  auto fields = tavrin::ui::DecodeTextFields(body, {"name", "path", "Email", "folder_id"});
  if (fields.ok()) {
    Check(fields->size() == 4);
    Check(first.ok());
  }
  return 0;
}
