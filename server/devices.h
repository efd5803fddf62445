#pragma once

// The user's registered computers: registration, heartbeats, and commands queued for a computer.

#include "server/http.h"
#include "server/services.h"

namespace tavrin::server {

// POST /devices/challenge, POST/GET /devices, PUT /heartbeat/{id}, POST /devices/{id}/command,
// GET /devices/commands.
void AddDeviceRoutes(Router& router, const Services& services);

}  // namespace tavrin::server
