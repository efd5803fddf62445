#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ui/http.h"

namespace tavrin::ui {

// Dispatches by path. A pattern ending in "/" matches that path and everything below it; any
// other pattern matches only itself; the longest matching pattern wins. Unclean paths and a
// subtree's root asked for without its slash get a permanent redirect instead.
class Router {
 public:
  void Handle(const std::string& pattern, Handler handler);
  void ServeHTTP(Request& r, ResponseWriter& w) const;

  // The pattern that answers an already clean path; empty when none does.
  std::string Match(std::string_view path) const;

 private:
  const Handler* Find(std::string_view path) const;

  std::map<std::string, Handler, std::less<>> exact_;
  std::vector<std::pair<std::string, Handler>> subtrees_;  // longest first
};

// The canonical form of a request path: rooted, no "." or ".." parts, no repeated slashes, and
// the trailing slash kept when there was one.
std::string CleanPath(std::string_view path);

// The path percent-encoded for a Location header or a link.
std::string EscapePath(std::string_view path);

// The text percent-encoded as one path segment: "/", "?" and "#" included.
std::string EscapeSegment(std::string_view segment);

// Redirect answer to a local URL (already escaped): the status, "Location" and, for GET, a short
// HTML note, unless the handler had chosen a content type itself.
void Redirect(Request& r, ResponseWriter& w, const std::string& url, int code);

}  // namespace tavrin::ui
