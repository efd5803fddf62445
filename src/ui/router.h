#pragma once

// How a dashboard request finds its handler: path patterns, methods, clean paths, redirects.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ui/http.h"

namespace tavrin::ui {

// Dispatches by path, then by method.
//
// A pattern is "/"-separated: literal segments, "{name}" for any one segment (an empty last one
// included) and, last, "{name...}" for the rest of the path, slashes and all, which may be empty
// and need not follow a slash. What they match reaches the handler as Request::params.
//
// A pattern of literals only answers that path alone. One with a parameter claims the whole
// subtree at its literal prefix ("/ui/folders/{id}" claims "/ui/folders/"): a path there that no
// pattern matches is 404, whatever a shorter subtree would say. An exact path beats a subtree,
// and the longest subtree wins. Within the path's claim, a route naming the method beats a route
// for "*" (any method), and the first added wins among equals; when routes match the path but
// none the method, the answer is 405 "method not allowed" with an Allow header that lists their
// methods in the order they were added.
//
// Unclean paths and a subtree's root asked for without its slash get a permanent redirect
// instead.
class Router {
 public:
  void Add(std::string method, std::string_view pattern, Handler handler);
  void ServeHTTP(Request& r, ResponseWriter& w) const;

  struct Entry {
    std::string method;
    std::string pattern;
  };
  // Every route as added, in that order.
  const std::vector<Entry>& Entries() const { return entries_; }

 private:
  struct Route {
    std::string method;
    std::vector<std::string> segments;  // after the claim's prefix; parameters keep their braces
    Handler handler;
  };
  using Routes = std::vector<Route>;

  // The routes that answer a clean path; rest is what follows a subtree's prefix, nullopt for an
  // exact path.
  const Routes* Claim(std::string_view path, std::optional<std::string_view>& rest) const;
  bool HasSubtree(std::string_view prefix) const;

  std::map<std::string, Routes, std::less<>> exact_;
  std::vector<std::pair<std::string, Routes>> subtrees_;  // by prefix, longest first
  std::vector<Entry> entries_;
};

// The canonical form of a request path: rooted, no "." or ".." parts, no repeated slashes, and
// the trailing slash kept when there was one.
std::string CleanPath(std::string_view path);

// The path percent-encoded for a Location header or a link.
std::string EscapePath(std::string_view path);

// The text percent-encoded as one path segment: "/", "?" and "#" included.
std::string EscapeSegment(std::string_view segment);

// The answer to a path that nothing claims: 404 "404 page not found".
void WriteNotFound(ResponseWriter& w);

// Redirect answer to a local URL (already escaped): the status, "Location" and, for GET, a short
// HTML note, unless the handler had chosen a content type itself.
void Redirect(Request& r, ResponseWriter& w, const std::string& url, int code);

}  // namespace tavrin::ui
