// What every platform's watcher shares: raw events coalesced per path and sent in batches once the
// trees have been quiet, and the reading of FSEvents' flags and paths.
#include "watcher/watcher.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>

#include "logging/log.h"

namespace tavrin::watcher {
namespace {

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
  std::unique_ptr<Watcher> w(new Watcher(std::move(handler), debounce));
  auto backend = NewWatchBackend(*w);
  if (!backend.ok()) return backend.error();
  w->backend_ = std::move(*backend);
  return w;
}

Watcher::Watcher(Handler handler, base::Duration debounce)
    : handler_(std::move(handler)), debounce_(debounce), flusher_([this] { FlushLoop(); }) {}

Watcher::~Watcher() {
  backend_.reset();  // first: until it has gone, events may come into HandleEvent
  {
    base::MutexLock lock(mu_);
    stop_ = true;
  }
  cv_.NotifyAll();
  flusher_.join();
}

base::Status Watcher::Watch(const std::string& root) {
  if (auto st = base::MkdirAll(root, 0755); !st.ok()) return st;
  return backend_->Watch(root);
}

void Watcher::Run(const base::ContextPtr& ctx) { backend_->Run(ctx); }

void Watcher::HandleEvent(const std::string& path, std::uint32_t ops) {
  const char* op = OperationName(ops);
  if (op == nullptr) return;  // a permission change alone
  bool dir = IsDirectory(path);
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

namespace fsevents {
namespace {

constexpr std::uint32_t kRescanFlags =
    kMustScanSubDirs | kUserDropped | kKernelDropped | kRootChanged | kMount | kUnmount;
constexpr std::uint32_t kMetadataFlags = kItemInodeMetaMod | kItemFinderInfoMod | kItemChangeOwner | kItemXattrMod;

bool SamePrefix(std::string_view path, std::string_view prefix, bool ignore_case) {
  if (path.size() < prefix.size()) return false;
  if (!ignore_case) return path.compare(0, prefix.size(), prefix) == 0;
  return std::equal(prefix.begin(), prefix.end(), path.begin(),
                    [](unsigned char a, unsigned char b) { return std::tolower(a) == std::tolower(b); });
}

// The part of path below dir ("" for dir itself), or empty when path is not dir or below it.
// Both are clean; "/" is clean as "/", so dir "/" holds everything.
std::optional<std::string_view> Below(std::string_view path, std::string_view dir, bool ignore_case) {
  if (dir == "/") return path == "/" ? std::string_view() : path.substr(1);
  if (!SamePrefix(path, dir, ignore_case)) return std::nullopt;
  if (path.size() == dir.size()) return std::string_view();
  if (path[dir.size()] != '/') return std::nullopt;
  return path.substr(dir.size() + 1);
}

}  // namespace

Change Decode(std::uint32_t flags, bool exists) {
  // Sentinels of the stream itself, about no path of ours.
  if (flags & (kHistoryDone | kEventIdsWrapped)) return {};
  if (flags & kRescanFlags) return {exists ? kWrite : kRemove, true};
  if (!exists) {
    if (flags & kItemRemoved) return {kRemove};
    if (flags & kItemRenamed) return {kRename};  // its old name: the new one comes as an event of its own
    return {kRemove};                            // made or changed, and gone since
  }
  if (flags & kItemModified) return {kWrite};
  if (flags & (kItemCreated | kItemRenamed | kItemRemoved)) return {kCreate};  // there now, whatever came before
  if (flags & kMetadataFlags) return {kChmod};
  // No item flag at all: the framework says only that something changed at the path.
  return {kWrite};
}

std::optional<std::string> PathInTree(std::string_view event_path, const Tree& tree, bool rescan, bool ignore_case) {
  const std::string path = base::CleanPath(event_path);
  // The real path first: it is what the stream reports; the root as given covers a root without
  // links, and the root change events, which carry the path the stream was made with.
  for (const std::string& dir : {base::CleanPath(tree.real_root), base::CleanPath(tree.root)}) {
    if (auto rest = Below(path, dir, ignore_case)) return rest->empty() ? tree.root : base::JoinPath(tree.root, *rest);
  }
  if (rescan && Below(base::CleanPath(tree.real_root), path, ignore_case)) return tree.root;
  return std::nullopt;
}

void Deliver(Watcher& watcher, const Tree& tree, std::size_t count, const char* const* paths,
             const std::uint32_t* flags) {
  for (std::size_t i = 0; i < count; ++i) {
    if (flags[i] & (kUserDropped | kKernelDropped)) TLOG("[watcher] error: event queue overflow");
    auto path = PathInTree(paths[i], tree, (flags[i] & kRescanFlags) != 0);
    if (!path) continue;
    struct stat st {};
    Change change = Decode(flags[i], ::lstat(path->c_str(), &st) == 0);
    if (change.ops != 0) watcher.HandleEvent(*path, change.ops);
  }
}

}  // namespace fsevents

}  // namespace tavrin::watcher
