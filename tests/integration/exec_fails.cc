// Loaded into the agent by LD_PRELOAD: its execve fails as on a system that refuses the program, so
// that a test sees the agent carry on after a failed restart. The C library's posix_spawn does not
// come through here, so the programs the agent starts still start.
#include <cerrno>

// NOLINTNEXTLINE(readability-identifier-naming): the C library's name, which is the point
extern "C" int execve(const char* /*path*/, char* const /*argv*/[], char* const /*envp*/[]) {
  errno = EACCES;
  return -1;
}
