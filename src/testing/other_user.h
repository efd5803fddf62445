#pragma once

// Connections made as another local user, for the tests of the dashboard's peer-owner check.

#include <sys/types.h>

namespace tavrin::testing {

// The user tests borrow for a socket that is not theirs.
constexpr uid_t kNobody = 65534;

// A TCP connection to 127.0.0.1:port whose socket a child process running as uid created; the
// child hands it over and exits. -1 on failure. The caller closes it.
int ConnectAs(uid_t uid, int port);

}  // namespace tavrin::testing
