#pragma once

// The page and its static files, embedded at build time.

#include <string>

#include "ui/http.h"

namespace tavrin::ui {

// Serves the embedded file the path names; every other path gets the dashboard page, so the
// page's own links survive a reload. Every HTML page goes out with the Set-Cookie value given.
void ServePage(Request& r, ResponseWriter& w, const std::string& set_cookie);

}  // namespace tavrin::ui
