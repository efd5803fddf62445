// The page and its static files, served from the files embedded at build time. Every path that
// no endpoint claims gets the dashboard page, so the page's own links survive a reload.
#include "ui/page.h"

#include <string>

#include "base/fs.h"
#include "ui/embedded.h"

namespace tavrin::ui {
namespace {

// Passes everything through except a 404 and its body, so the fallback can answer instead.
class StatusRecorder : public ResponseWriter {
 public:
  explicit StatusRecorder(ResponseWriter& w) : w_(w) {}

  base::HttpHeaders& Header() override { return w_.Header(); }
  void WriteHeader(int code) override {
    this->code = code;
    if (code != 404) w_.WriteHeader(code);
  }
  base::Status Write(std::string_view data) override {
    if (code == 404) return base::Ok();
    return w_.Write(data);
  }

  int code = 200;

 private:
  ResponseWriter& w_;
};

std::string ContentTypeFor(std::string_view name) {
  auto dot = name.rfind('.');
  std::string_view ext = dot == std::string_view::npos ? std::string_view() : name.substr(dot);
  if (ext == ".html" || ext == ".htm") return "text/html; charset=utf-8";
  if (ext == ".ico") return "image/x-icon";
  if (ext == ".css") return "text/css; charset=utf-8";
  if (ext == ".js") return "text/javascript; charset=utf-8";
  if (ext == ".json") return "application/json";
  if (ext == ".png") return "image/png";
  if (ext == ".svg") return "image/svg+xml";
  return "application/octet-stream";
}

// A redirect relative to the request's own path, keeping its query.
void LocalRedirect(Request& r, ResponseWriter& w, std::string target) {
  if (!r.raw_query.empty()) target += "?" + r.raw_query;
  w.Header().Set("Location", target);
  w.WriteHeader(301);
}

void ServeContent(ResponseWriter& w, const EmbeddedFile& file, const std::string& set_cookie) {
  std::string type = ContentTypeFor(file.name);
  if (type.rfind("text/html", 0) == 0) w.Header().Set("Set-Cookie", set_cookie);
  w.Header().Set("Content-Type", type);
  w.Header().Set("Content-Length", std::to_string(file.data.size()));
  w.WriteHeader(200);
  (void)w.Write(file.data);
}

// A file server over the embedded folder: "/" is index.html, "/index.html" redirects to "./",
// a file asked for with a trailing slash redirects to itself, anything else is 404.
void ServeStatic(Request& r, ResponseWriter& w, const std::string& set_cookie) {
  const std::string& url = r.path;
  if (url.size() >= 11 && url.compare(url.size() - 11, 11, "/index.html") == 0) {
    LocalRedirect(r, w, "./");
    return;
  }
  std::string name = base::CleanPath(url);
  if (name == "/") {
    if (const EmbeddedFile* index = FindEmbeddedFile("index.html")) {
      ServeContent(w, *index, set_cookie);
      return;
    }
  } else if (name.find('/', 1) == std::string::npos) {
    if (const EmbeddedFile* file = FindEmbeddedFile(name.substr(1))) {
      if (url.back() == '/') {
        LocalRedirect(r, w, "../" + name.substr(1));
        return;
      }
      ServeContent(w, *file, set_cookie);
      return;
    }
  }
  WriteError(w, 404, "404 page not found");
}

}  // namespace

const EmbeddedFile* FindEmbeddedFile(std::string_view name) {
  for (std::size_t i = 0; i < kEmbeddedFileCount; i++) {
    if (kEmbeddedFiles[i].name == name) return &kEmbeddedFiles[i];
  }
  return nullptr;
}

void ServePage(Request& r, ResponseWriter& w, const std::string& set_cookie) {
  w.Header().Set("X-Frame-Options", "DENY");  // the dashboard is never shown inside another page
  StatusRecorder rec(w);
  ServeStatic(r, rec, set_cookie);
  if (rec.code == 404) {
    if (const EmbeddedFile* index = FindEmbeddedFile("index.html")) {
      ServeContent(w, *index, set_cookie);
    } else {
      w.WriteHeader(200);
    }
  }
}

}  // namespace tavrin::ui
