// The inotify watcher: every directory of the trees watched, kernel events turned into operations,
// and batches sent once the trees have been quiet.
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

const char* OperationName(std::uint32_t ops) {
  if (ops & kCreate) return "create";
  if (ops & kWrite) return "write";
  if (ops & kRemove) return "remove";
  if (ops & kRename) return "rename";
  return nullptr;
}

bool IsDirectory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

base::Result<std::unique_ptr<Watcher>> Watcher::New(Handler handler, base::Duration debounce) {
  int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return base::ErrnoError("inotify_init1", errno);
  return std::unique_ptr<Watcher>(new Watcher(fd, std::move(handler), debounce));
}

Watcher::Watcher(int fd, Handler handler, base::Duration debounce)
    : fd_(fd), handler_(std::move(handler)), debounce_(debounce), flusher_([this] { FlushLoop(); }) {}

Watcher::~Watcher() {
  {
    base::MutexLock lock(mu_);
    stop_ = true;
  }
  cv_.NotifyAll();
  flusher_.join();
  ::close(fd_);
}

base::Status Watcher::Watch(const std::string& root) {
  if (auto st = base::MkdirAll(root, 0755); !st.ok()) return st;
  roots_.push_back(root);
  AddRecursive(root);
  return base::Ok();
}

void Watcher::AddRecursive(const std::string& root) {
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

void Watcher::Run(const base::ContextPtr& ctx) {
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

void Watcher::ReadEvents() {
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
      if (std::uint32_t ops = OpsOf(ev->mask)) HandleEvent(ev->len > 0 ? base::JoinPath(dir, ev->name) : dir, ops);
    }
  }
}

void Watcher::HandleEvent(const std::string& path, std::uint32_t ops) {
  const char* op = OperationName(ops);
  if (op == nullptr) return;  // a permission change alone
  bool dir = IsDirectory(path);
  // A tree made in one step: what is already inside it made no events of its own.
  if (dir && (ops & kCreate)) AddRecursive(path);
  {
    base::MutexLock lock(mu_);
    pending_[path] = ChangeEvent{path, op, dir, std::chrono::system_clock::now()};
    due_ = base::Clock::now() + debounce_;
  }
  cv_.NotifyAll();
}

void Watcher::FlushLoop() {
  base::MutexLock lock(mu_);
  for (;;) {
    if (stop_) return;
    if (!due_) {
      cv_.Wait(mu_);
      continue;
    }
    if (auto due = *due_; base::Clock::now() < due) {
      cv_.WaitUntil(mu_, due);  // a copy: due_ may move while the wait has let go of the lock
      continue;
    }
    due_.reset();
    std::vector<ChangeEvent> batch;
    for (auto& [path, ev] : pending_) batch.push_back(std::move(ev));
    pending_.clear();
    if (batch.empty() || !handler_) continue;
    lock.Unlock();
    handler_(batch);
    lock.Lock();
  }
}

}  // namespace tavrin::watcher
