// The Linux side of the subprocess runner: atomic close-on-exec pipes and closefrom in the child.
#include <fcntl.h>
#include <unistd.h>

#include "base/subprocess_platform.h"

extern char** environ;

namespace tavrin::base::subprocess_internal {

char** Environ() { return environ; }

// Both ends are close-on-exec from the start, so no child spawned meanwhile by any thread can
// inherit them.
bool MakePipe(int fds[2]) { return ::pipe2(fds, O_CLOEXEC) == 0; }

int CloseOtherDescriptors(posix_spawn_file_actions_t* actions, short* /*flags*/, bool /*inherit_output*/) {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  return posix_spawn_file_actions_addclosefrom_np(actions, 3);
#else
  // Without closefrom, only close-on-exec keeps descriptors out of the child.
  (void)actions;
  return 0;
#endif
}

// Linux reports only exits to waitid(WEXITED); the shared loop copes with the rest anyway.
void AwaitExit(pid_t pid) { AwaitExitThroughWaitid(pid); }

}  // namespace tavrin::base::subprocess_internal
