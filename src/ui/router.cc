/*
 * Cleans and escapes URL paths and dispatches requests to handlers. ServeHTTP normalizes the path,
 * answers with a permanent redirect when the result differs from what was asked or only the form
 * with a slash is registered, and otherwise runs the handler Find picks. Handle fills an
 * exact-match map and a longest-first list of subtrees; lookups try the map, then the list.
 * Nothing locks these tables, so registration must be over before requests are served.
 */
#include "ui/router.h"

#include <algorithm>

#include <boost/url/encode.hpp>
#include <boost/url/rfc/pchars.hpp>

#include "base/fs.h"
#include "base/strings.h"

namespace tavrin::ui {
namespace {

std::string WithQuery(std::string url, const std::string& raw_query) {
  if (!raw_query.empty()) url += "?" + raw_query;
  return url;
}

}  // namespace

std::string CleanPath(std::string_view path) {
  if (path.empty()) return "/";
  std::string p(path);
  if (p[0] != '/') p.insert(p.begin(), '/');
  std::string np = base::CleanPath(p);
  // Puts back the trailing slash the request had, so "/a//b/" gives "/a/b/"; the root already ends
  // in one.
  if (p.back() == '/' && np != "/") np += '/';
  return np;
}

std::string EscapePath(std::string_view path) {
  // pchars leaves out "/", which must stay literal as the separator. A "?" or "#" in the path is
  // still encoded, so it cannot start a query or fragment.
  static constexpr auto kPathChars = boost::urls::pchars + '/';
  return boost::urls::encode(path, kPathChars);
}

std::string EscapeSegment(std::string_view segment) { return boost::urls::encode(segment, boost::urls::pchars); }

void Redirect(Request& r, ResponseWriter& w, const std::string& url, int code) {
  // Read before the type is set below, which would otherwise suppress the note.
  bool had_type = w.Header().Has("Content-Type");
  w.Header().Set("Location", url);
  if (!had_type && (r.method == "GET" || r.method == "HEAD")) w.Header().Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(code);
  if (!had_type && r.method == "GET") {
    (void)w.Write("<a href=\"" + base::HtmlEscape(url) + "\">" + (code == 301 ? "Moved Permanently" : "Found") + "</a>.\n\n");
  }
}

void Router::Handle(const std::string& pattern, Handler handler) {
  if (!pattern.empty() && pattern.back() == '/') {
    // Copied, because the same handler is moved into exact_ below.
    subtrees_.emplace_back(pattern, handler);
    std::stable_sort(subtrees_.begin(), subtrees_.end(),
                     [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
  }
  exact_[pattern] = std::move(handler);
}

const Handler* Router::Find(std::string_view path) const {
  if (auto it = exact_.find(path); it != exact_.end()) return &it->second;
  for (const auto& [pattern, handler] : subtrees_) {
    // Longest first, so "/ui/files/x" reaches "/ui/files/" before "/".
    if (path.substr(0, pattern.size()) == pattern) return &handler;
  }
  return nullptr;
}

std::string Router::Match(std::string_view path) const {
  if (exact_.count(path) != 0) return std::string(path);
  for (const auto& [pattern, handler] : subtrees_) {
    if (path.substr(0, pattern.size()) == pattern) return pattern;
  }
  return {};
}

void Router::ServeHTTP(Request& r, ResponseWriter& w) const {
  std::string path = CleanPath(r.path);
  // "/tree" when only "/tree/" is registered: send the client to the subtree.
  if (path.back() != '/' && exact_.count(path) == 0 && exact_.count(path + "/") != 0) {
    Redirect(r, w, WithQuery(EscapePath(path + "/"), r.raw_query), 301);
    return;
  }
  if (path != r.path) {
    Redirect(r, w, WithQuery(EscapePath(path), r.raw_query), 301);
    return;
  }
  if (const Handler* h = Find(path)) {
    (*h)(r, w);
    return;
  }
  WriteError(w, 404, "404 page not found");
}

}  // namespace tavrin::ui
