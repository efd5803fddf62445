#pragma once

// The page and its static files, embedded at build time.

#include "ui/http.h"

namespace tavrin::ui {

// Serves the embedded file the path names; every other path gets the dashboard page, so the
// page's own links survive a reload.
void ServePage(Request& r, ResponseWriter& w);

}  // namespace tavrin::ui
