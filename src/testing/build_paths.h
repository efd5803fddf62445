#pragma once

// Where this build put the programs that process tests start, and where the checkout keeps the
// files that tests compare with. The values live in a file the build generates rather than on
// compile lines, so that another clone of the checkout reuses these tests' compiled objects.

namespace tavrin::testing {

extern const char kSourceDir[];   // the checkout's top folder
extern const char kAgentPath[];   // tavrin-agent
extern const char kServerPath[];  // tavrin-server
// The stripped agent one patch version up: what the self-update tests publish.
extern const char kAgentNextShippedPath[];

}  // namespace tavrin::testing
