// Dispatch by path pattern and method, path cleaning and escaping, and redirects.
#include "ui/router.h"

#include <algorithm>
#include <optional>

#include <boost/url/encode.hpp>
#include <boost/url/rfc/pchars.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/fs.h"
#include "base/strings.h"

namespace tavrin::ui {
namespace {

using Params = decltype(Request::params);

std::string WithQuery(std::string url, const std::string& raw_query) {
  if (!raw_query.empty()) url += "?" + raw_query;
  return url;
}

std::vector<std::string> SplitSegments(std::string_view text) {
  std::vector<std::string> out;
  for (std::size_t pos = 0;;) {
    std::size_t slash = text.find('/', pos);
    out.emplace_back(text.substr(pos, slash - pos));
    if (slash == std::string_view::npos) return out;
    pos = slash + 1;
  }
}

bool IsParam(std::string_view segment) {
  return segment.size() >= 2 && segment.front() == '{' && segment.back() == '}';
}

bool IsRestParam(std::string_view segment) {
  return IsParam(segment) && segment.size() >= 5 && segment.substr(segment.size() - 4) == "...}";
}

std::string ParamName(std::string_view segment) {
  return std::string(segment.substr(1, segment.size() - (IsRestParam(segment) ? 5 : 2)));
}

// Matches the path below a subtree's prefix, where "" is one empty segment, against a route's
// segments, collecting the parameters.
bool MatchSegments(const std::vector<std::string>& pattern, std::string_view rest, Params& params) {
  std::size_t pos = 0;
  bool more = true;  // a path segment starts at pos
  for (const std::string& segment : pattern) {
    if (IsRestParam(segment)) {
      params.emplace_back(ParamName(segment), more ? rest.substr(pos) : std::string_view());
      return true;
    }
    if (!more) return false;
    std::size_t slash = rest.find('/', pos);
    std::string_view part = rest.substr(pos, slash - pos);
    if (IsParam(segment)) {
      params.emplace_back(ParamName(segment), part);
    } else if (part != segment) {
      return false;
    }
    more = slash != std::string_view::npos;
    pos = slash + 1;
  }
  return !more;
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

void WriteNotFound(ResponseWriter& w) { WriteError(w, 404, "404 page not found"); }

void Redirect(Request& r, ResponseWriter& w, const std::string& url, int code) {
  bool had_type = w.Header().Has("Content-Type");
  w.Header().Set("Location", url);
  if (!had_type && (r.method == "GET" || r.method == "HEAD"))
    w.Header().Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(code);
  if (!had_type && r.method == "GET") {
    (void)w.Write("<a href=\"" + base::HtmlEscape(url) + "\">" + (code == 301 ? "Moved Permanently" : "Found") +
                  "</a>.\n\n");
  }
}

void Router::Add(std::string method, std::string_view pattern, Handler handler) {
  entries_.push_back({method, std::string(pattern)});
  auto brace = pattern.find('{');
  std::string prefix(pattern.substr(0, brace));
  Route route{std::move(method), {}, std::move(handler)};
  if (brace == std::string_view::npos) {
    exact_[prefix].push_back(std::move(route));
    return;
  }
  route.segments = SplitSegments(pattern.substr(brace));
  auto claim = std::find_if(subtrees_.begin(), subtrees_.end(), [&](const auto& s) { return s.first == prefix; });
  if (claim == subtrees_.end()) {
    // Kept longest first: the new prefix goes before the first shorter one.
    auto shorter =
        std::find_if(subtrees_.begin(), subtrees_.end(), [&](const auto& s) { return s.first.size() < prefix.size(); });
    claim = subtrees_.emplace(shorter, prefix, Routes{});
  }
  claim->second.push_back(std::move(route));
}

const Router::Routes* Router::Claim(std::string_view path, std::optional<std::string_view>& rest) const {
  if (auto it = exact_.find(path); it != exact_.end()) {
    rest.reset();
    return &it->second;
  }
  for (const auto& [prefix, routes] : subtrees_) {
    if (path.substr(0, prefix.size()) == prefix) {
      rest = path.substr(prefix.size());
      return &routes;
    }
  }
  return nullptr;
}

bool Router::HasSubtree(std::string_view prefix) const {
  return std::any_of(subtrees_.begin(), subtrees_.end(), [&](const auto& s) { return s.first == prefix; });
}

void Router::ServeHTTP(Request& r, ResponseWriter& w) const {
  std::string path = CleanPath(r.path);
  // "/tree" when only "/tree/" is claimed: send the client to the subtree.
  if (path.back() != '/' && exact_.count(path) == 0 && HasSubtree(path + "/")) {
    Redirect(r, w, WithQuery(EscapePath(path + "/"), r.raw_query), 301);
    return;
  }
  if (path != r.path) {
    Redirect(r, w, WithQuery(EscapePath(path), r.raw_query), 301);
    return;
  }
  std::optional<std::string_view> rest;
  const Route* chosen = nullptr;
  Params params;
  bool path_matched = false;
  std::vector<std::string_view> allowed;  // the methods of the routes that match the path
  if (const Routes* routes = Claim(path, rest)) {
    for (const Route& route : *routes) {
      Params matched;
      if (rest && !MatchSegments(route.segments, *rest, matched)) continue;
      path_matched = true;
      if (std::find(allowed.begin(), allowed.end(), route.method) == allowed.end()) allowed.push_back(route.method);
      bool named = route.method == r.method;
      if (named || (route.method == "*" && chosen == nullptr)) {
        chosen = &route;
        params = std::move(matched);
      }
      if (named) break;
    }
  }
  if (chosen != nullptr) {
    r.params = std::move(params);
    chosen->handler(r, w);
  } else if (path_matched) {
    // A client that tried a read where only changes are routed learns what it may send instead.
    w.Header().Set("Allow", fmt::format("{}", fmt::join(allowed, ", ")));
    WriteError(w, 405, "method not allowed");
  } else {
    WriteNotFound(w);
  }
}

}  // namespace tavrin::ui
