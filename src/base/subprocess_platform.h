#pragma once

// What the subprocess runner does differently on Linux (subprocess_linux.cc) and macOS
// (subprocess_mac.cc). Internal to subprocess.cc.

#include <spawn.h>
#include <sys/types.h>

namespace tavrin::base::subprocess_internal {

// Our environment, as posix_spawn takes it.
char** Environ();

// A pipe whose ends are both close-on-exec; false (errno set) when none could be made.
bool MakePipe(int fds[2]);

// Adds what keeps every descriptor but 0, 1 and 2 out of the child, whatever its close-on-exec
// flag: a library may have opened one without, or be between open and fcntl on another thread.
// inherit_output: the child writes to our own stdout and stderr, which no other action names.
// Returns 0 or the errno of an action that could not be added.
int CloseOtherDescriptors(posix_spawn_file_actions_t* actions, short* flags, bool inherit_output);

// Blocks until the child has ended, leaving it unreaped (a zombie), so that its pid cannot be
// handed to another process before we have marked it as gone.
void AwaitExit(pid_t pid);

// AwaitExit through waitid(WEXITED | WNOWAIT), for a stopped child too: some kernels report a
// stop to that call even though only exits were asked for. Shared, in subprocess.cc.
void AwaitExitThroughWaitid(pid_t pid);

}  // namespace tavrin::base::subprocess_internal
