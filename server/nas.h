#pragma once

// Network shares kept for the user's agents to mount, their passwords sealed at rest.

#include "server/http.h"
#include "server/services.h"

namespace tavrin::server {

// Network shares: GET/POST /nas, GET/PATCH/DELETE /nas/{id}. Passwords are sealed at rest and only
// GET /nas/{id} carries one.
void AddNasRoutes(Router& router, const Services& services);

}  // namespace tavrin::server
