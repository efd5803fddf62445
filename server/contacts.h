#pragma once

// Contacts: the users one may pair and share folders with, once both have added each other.

#include "server/http.h"
#include "server/services.h"

namespace tavrin::server {

// GET/POST /contacts and GET /contacts/online.
void AddContactRoutes(Router& router, const Services& services);

// True when a and b have added each other.
bool AreMutualContacts(Db& db, const std::string& a, const std::string& b);

}  // namespace tavrin::server
