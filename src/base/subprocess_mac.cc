// The macOS side of the subprocess runner: POSIX_SPAWN_CLOEXEC_DEFAULT, which closes in the child
// every descriptor the file actions do not name, and the exit awaited through kqueue.
#include <crt_externs.h>
#include <fcntl.h>
#include <sys/event.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <initializer_list>

#include "base/subprocess_platform.h"

namespace tavrin::base::subprocess_internal {

// `environ` is not reliably linkable from a library on macOS; this is the documented way.
char** Environ() { return *_NSGetEnviron(); }

// macOS has no pipe2, so the ends become close-on-exec a moment after they exist. A child spawned
// in that moment by another thread still cannot inherit them as long as every spawn of the process
// carries POSIX_SPAWN_CLOEXEC_DEFAULT, as those of Subprocess do: such a child inherits only what
// its file actions name (0, 1 and 2), whatever the flag of the rest. The same goes for the sockets
// of Asio and libcurl, which macOS cannot open close-on-exec either (no SOCK_CLOEXEC).
bool MakePipe(int fds[2]) {
  if (::pipe(fds) != 0) return false;
  for (int i = 0; i < 2; ++i) {
    if (::fcntl(fds[i], F_SETFD, FD_CLOEXEC) != 0) {
      int err = errno;
      ::close(fds[0]);
      ::close(fds[1]);
      fds[0] = fds[1] = -1;
      errno = err;
      return false;
    }
  }
  return true;
}

int CloseOtherDescriptors(posix_spawn_file_actions_t* actions, short* flags, bool inherit_output) {
  *flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
  if (!inherit_output) return 0;
  // Under CLOEXEC_DEFAULT our stdout and stderr would be closed too unless named. An inherit
  // action on a descriptor we do not have fails the whole spawn (EBADF); such a one simply stays
  // closed in the child, as it would on Linux.
  for (int fd : {STDOUT_FILENO, STDERR_FILENO}) {
    if (::fcntl(fd, F_GETFD) < 0) continue;
    if (int rc = posix_spawn_file_actions_addinherit_np(actions, fd); rc != 0) return rc;
  }
  return 0;
}

// macOS has been seen to answer waitid(WEXITED | WNOWAIT) for a stopped child (CLD_STOPPED), and
// WNOWAIT leaves that answer in place; a kqueue NOTE_EXIT fires on the exit only. The waitid loop
// remains for when no kqueue can be had.
void AwaitExit(pid_t pid) {
  int kq = ::kqueue();
  if (kq >= 0) {
    struct kevent change {};
    EV_SET(&change, static_cast<uintptr_t>(pid), EVFILT_PROC, EV_ADD | EV_ONESHOT, NOTE_EXIT, 0, nullptr);
    if (::kevent(kq, &change, 1, nullptr, 0, nullptr) != 0) {
      int err = errno;
      ::close(kq);
      // No such process left to watch: only its zombie remains, for the caller to reap. (The pid
      // is still ours until then, so it cannot name another process.)
      if (err == ESRCH) return;
    } else {
      struct kevent event {};
      int n;
      do {
        n = ::kevent(kq, nullptr, 0, &event, 1, nullptr);
      } while (n < 0 && errno == EINTR);
      ::close(kq);
      if (n > 0) return;
    }
  }
  AwaitExitThroughWaitid(pid);
}

}  // namespace tavrin::base::subprocess_internal
