#pragma once

// The secret every change asked of the dashboard carries. The dashboard makes one per run and
// hands it to the page as a cookie whenever it serves the page; the page copies it into a header
// of each change, and the header is compared with the dashboard's own copy, never with the
// cookie, so a cookie planted by another page proves nothing. A page of another site cannot read
// the cookie, and cannot add the header to a request here without a CORS preflight, which the
// dashboard never grants; so a browser that sends no Origin and no Fetch Metadata still cannot be
// made to change anything. (Cookies are not kept apart by port: a page served from another port
// of this computer could read it, but its requests still fail the origin checks.)

#include <string>
#include <string_view>

#include "base/error.h"

namespace tavrin::ui {

inline constexpr std::string_view kChangeTokenHeader = "X-Tavrin-Token";

// The name of the cookie that holds the token of the dashboard on this port. Cookies are not kept
// apart by port: two dashboards on one computer must not overwrite each other's.
std::string ChangeTokenCookie(int port);

// GET and HEAD, which never change anything here and so need no token.
bool IsReadMethod(std::string_view method);

class ChangeToken {
 public:
  // 32 bytes from the system's secure random source, in hexadecimal.
  static base::Result<ChangeToken> New();
  explicit ChangeToken(std::string value) : value_(std::move(value)) {}

  const std::string& value() const { return value_; }
  // The Set-Cookie value that gives the page the token: for every path, only ever sent along
  // with requests from the dashboard's own site, and readable by the page's script (not
  // HttpOnly), which copies it into the header.
  std::string SetCookie(int port) const;
  // Whether a request's header holds the token; in time that does not depend on where the two
  // first differ, so that answers cannot be timed to guess the token a byte at a time.
  bool Matches(std::string_view sent) const;

 private:
  std::string value_;
};

}  // namespace tavrin::ui
