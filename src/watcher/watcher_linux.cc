// The inotify side of the watcher: a watch on every directory of the trees, kernel events turned
// into operations.
#include "watcher/watcher.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/fs.h"
#include "logging/log.h"

namespace tavrin::watcher {
namespace {

constexpr std::uint32_t kMask =
    IN_CREATE | IN_MOVED_TO | IN_MODIFY | IN_DELETE | IN_DELETE_SELF | IN_MOVED_FROM | IN_MOVE_SELF | IN_ATTRIB;

std::uint32_t OpsOf(std::uint32_t mask) {
  std::uint32_t ops = 0;
  if (mask & (IN_CREATE | IN_MOVED_TO)) ops |= kCreate;
  if (mask & IN_MODIFY) ops |= kWrite;
  if (mask & (IN_DELETE | IN_DELETE_SELF)) ops |= kRemove;
  if (mask & (IN_MOVED_FROM | IN_MOVE_SELF)) ops |= kRename;
  if (mask & IN_ATTRIB) ops |= kChmod;
  return ops;
}

class InotifyBackend final : public WatchBackend {
 public:
  InotifyBackend(Watcher& owner, int fd) : owner_(owner), fd_(fd) {}
  ~InotifyBackend() override { ::close(fd_); }
  InotifyBackend(const InotifyBackend&) = delete;
  InotifyBackend& operator=(const InotifyBackend&) = delete;

  base::Status Watch(const std::string& root) override {
    AddRecursive(root);
    return base::Ok();
  }
  void Run(const base::ContextPtr& ctx) override;

 private:
  void AddRecursive(const std::string& root) EXCLUDES(dirs_mu_);
  void ReadEvents() EXCLUDES(dirs_mu_);

  Watcher& owner_;
  const int fd_;  // inotify
  base::Mutex dirs_mu_;
  std::map<int, std::string> dirs_ GUARDED_BY(dirs_mu_);  // watch descriptor -> directory
};

void InotifyBackend::AddRecursive(const std::string& root) {
  struct stat st {};
  if (::lstat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;  // links are not followed
  DIR* dir = opendir(root.c_str());
  if (dir == nullptr) return;  // a directory that cannot be listed is neither watched nor entered
  int wd = inotify_add_watch(fd_, root.c_str(), kMask | IN_ONLYDIR | IN_DONT_FOLLOW);
  if (wd < 0) {
    TLOG("[watcher] cannot watch {}: {}", root, std::strerror(errno));
  } else {
    base::MutexLock lock(dirs_mu_);
    dirs_[wd] = root;
  }
  std::vector<std::string> children;
  while (dirent* e = readdir(dir)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    if (e->d_type == DT_DIR || e->d_type == DT_UNKNOWN) children.push_back(base::JoinPath(root, name));
  }
  closedir(dir);
  for (const auto& child : children) AddRecursive(child);
}

void InotifyBackend::Run(const base::ContextPtr& ctx) {
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    TLOG("[watcher] error: {}", std::strerror(errno));
    return;
  }
  {
    base::CancelRegistration reg(ctx, [w = wake[1]] { (void)!::write(w, "x", 1); });
    while (!ctx->Done()) {
      pollfd fds[2] = {{fd_, POLLIN, 0}, {wake[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        TLOG("[watcher] error: {}", std::strerror(errno));
        break;
      }
      if (fds[0].revents & POLLIN) ReadEvents();
    }
  }
  ::close(wake[0]);
  ::close(wake[1]);
}

void InotifyBackend::ReadEvents() {
  alignas(inotify_event) char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n < 0) {
      if (errno != EAGAIN && errno != EINTR) TLOG("[watcher] error: {}", std::strerror(errno));
      return;
    }
    for (char* p = buf; p < buf + n;) {
      auto* ev = reinterpret_cast<inotify_event*>(p);
      p += sizeof(inotify_event) + ev->len;
      if (ev->mask & IN_Q_OVERFLOW) {
        TLOG("[watcher] error: event queue overflow");
        continue;
      }
      std::string dir;
      {
        base::MutexLock lock(dirs_mu_);
        auto it = dirs_.find(ev->wd);
        if (it == dirs_.end()) continue;
        dir = it->second;
        if (ev->mask & IN_IGNORED) dirs_.erase(it);  // the directory is gone or no longer watched
      }
      std::uint32_t ops = OpsOf(ev->mask);
      if (ops == 0) continue;
      std::string path = ev->len > 0 ? base::JoinPath(dir, ev->name) : dir;
      // A tree made in one step: what is already inside it made no events of its own. Anything but
      // a directory is left alone by AddRecursive.
      if (ops & kCreate) AddRecursive(path);
      owner_.HandleEvent(path, ops);
    }
  }
}

}  // namespace

base::Result<std::unique_ptr<WatchBackend>> NewWatchBackend(Watcher& owner) {
  int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return base::ErrnoError("inotify_init1", errno);
  return std::unique_ptr<WatchBackend>(new InotifyBackend(owner, fd));
}

}  // namespace tavrin::watcher
