// The FSEvents side of the watcher: one stream per tree, delivered on a serial dispatch queue. A
// stream covers its whole tree, directories made inside it included; what the flags and paths mean
// is read by the shared fsevents functions, which every platform tests.
#include "watcher/watcher.h"

// AssertMacros.h, pulled in by CoreServices, otherwise defines check(), verify() and require() as
// macros, which would rewrite any later C++ using those names.
#define __ASSERT_MACROS_DEFINE_VERSIONS_WITHOUT_UNDERSCORES 0
#include <CoreServices/CoreServices.h>
#include <dispatch/dispatch.h>
#include <stdlib.h>

#include <cerrno>
#include <type_traits>

#include "logging/log.h"

namespace tavrin::watcher {
namespace {

// The shared decoding is written against its own copy of the flag values: they must be the SDK's.
constexpr bool Same(std::uint32_t ours, std::uint32_t sdk) { return ours == sdk; }
static_assert(std::is_same_v<FSEventStreamEventFlags, std::uint32_t>);
static_assert(Same(fsevents::kMustScanSubDirs, kFSEventStreamEventFlagMustScanSubDirs));
static_assert(Same(fsevents::kUserDropped, kFSEventStreamEventFlagUserDropped));
static_assert(Same(fsevents::kKernelDropped, kFSEventStreamEventFlagKernelDropped));
static_assert(Same(fsevents::kEventIdsWrapped, kFSEventStreamEventFlagEventIdsWrapped));
static_assert(Same(fsevents::kHistoryDone, kFSEventStreamEventFlagHistoryDone));
static_assert(Same(fsevents::kRootChanged, kFSEventStreamEventFlagRootChanged));
static_assert(Same(fsevents::kMount, kFSEventStreamEventFlagMount));
static_assert(Same(fsevents::kUnmount, kFSEventStreamEventFlagUnmount));
static_assert(Same(fsevents::kItemCreated, kFSEventStreamEventFlagItemCreated));
static_assert(Same(fsevents::kItemRemoved, kFSEventStreamEventFlagItemRemoved));
static_assert(Same(fsevents::kItemInodeMetaMod, kFSEventStreamEventFlagItemInodeMetaMod));
static_assert(Same(fsevents::kItemRenamed, kFSEventStreamEventFlagItemRenamed));
static_assert(Same(fsevents::kItemModified, kFSEventStreamEventFlagItemModified));
static_assert(Same(fsevents::kItemFinderInfoMod, kFSEventStreamEventFlagItemFinderInfoMod));
static_assert(Same(fsevents::kItemChangeOwner, kFSEventStreamEventFlagItemChangeOwner));
static_assert(Same(fsevents::kItemXattrMod, kFSEventStreamEventFlagItemXattrMod));
static_assert(Same(fsevents::kItemIsFile, kFSEventStreamEventFlagItemIsFile));
static_assert(Same(fsevents::kItemIsDir, kFSEventStreamEventFlagItemIsDir));
static_assert(Same(fsevents::kItemIsSymlink, kFSEventStreamEventFlagItemIsSymlink));

// Item-level events; the first of a burst at once, the rest gathered for a moment: the debounce
// that matters is the watcher's own, so the stream's latency stays well below it. Changes to the
// root or the directories above it come as RootChanged.
constexpr FSEventStreamCreateFlags kStreamFlags =
    kFSEventStreamCreateFlagFileEvents | kFSEventStreamCreateFlagNoDefer | kFSEventStreamCreateFlagWatchRoot;
constexpr CFTimeInterval kLatency = 0.05;

// One watched tree: the callback's info, alive as long as the backend.
struct Stream {
  Stream(Watcher& w, fsevents::Tree t) : watcher(w), tree(std::move(t)) {}
  Watcher& watcher;
  const fsevents::Tree tree;
  FSEventStreamRef ref = nullptr;  // while the stream runs
};

// Runs on the backend's queue. Without kFSEventStreamCreateFlagUseCFTypes the paths are a C array
// of C strings, owned by the framework until the callback returns.
void OnEvents(ConstFSEventStreamRef /*stream*/, void* info, size_t count, void* paths,
              const FSEventStreamEventFlags* flags, const FSEventStreamEventId* /*ids*/) {
  auto* s = static_cast<Stream*>(info);
  fsevents::Deliver(s->watcher, s->tree, count, static_cast<const char* const*>(paths), flags);
}

// A stream starts with Watch, so that, as on Linux, the tree's changes are caught
// from then on; its events come straight to the watcher. Run only waits, and takes the streams down
// when it ends: nothing arrives afterwards until Run is called again.
class FsEventsBackend final : public WatchBackend {
 public:
  FsEventsBackend(Watcher& owner, dispatch_queue_t queue) : owner_(owner), queue_(queue) {}
  ~FsEventsBackend() override {
    StopAll();
    dispatch_release(queue_);
  }
  FsEventsBackend(const FsEventsBackend&) = delete;
  FsEventsBackend& operator=(const FsEventsBackend&) = delete;

  base::Status Watch(const std::string& root) override EXCLUDES(mu_) {
    char* real = ::realpath(root.c_str(), nullptr);
    if (real == nullptr) return base::ErrnoError("realpath " + root, errno);
    auto stream = std::make_unique<Stream>(owner_, fsevents::Tree{root, real});
    ::free(real);
    base::MutexLock lock(mu_);
    if (!stopped_) Start(*stream);
    streams_.push_back(std::move(stream));
    return base::Ok();
  }

  void Run(const base::ContextPtr& ctx) override EXCLUDES(mu_) {
    {
      base::MutexLock lock(mu_);
      stopped_ = false;
      for (auto& s : streams_) {
        if (s->ref == nullptr) Start(*s);  // a second Run, or a stream that failed to start
      }
    }
    ctx->Wait();
    StopAll();
  }

 private:
  // Failures are logged and the tree goes unwatched, as a directory Linux cannot watch is.
  void Start(Stream& s) REQUIRES(mu_) {
    CFStringRef path = CFStringCreateWithFileSystemRepresentation(kCFAllocatorDefault, s.tree.real_root.c_str());
    if (path == nullptr) {
      TLOG("[watcher] cannot watch {}: {}", s.tree.root, "not a file system path");
      return;
    }
    const void* values[] = {path};
    CFArrayRef paths = CFArrayCreate(kCFAllocatorDefault, values, 1, &kCFTypeArrayCallBacks);
    CFRelease(path);  // the array holds its own reference
    if (paths == nullptr) {
      TLOG("[watcher] cannot watch {}: {}", s.tree.root, "out of memory");
      return;
    }
    FSEventStreamContext context{};  // version 0; info is not retained, Stream outlives the stream
    context.info = &s;
    FSEventStreamRef ref = FSEventStreamCreate(kCFAllocatorDefault, &OnEvents, &context, paths,
                                               kFSEventStreamEventIdSinceNow, kLatency, kStreamFlags);
    CFRelease(paths);  // the stream copies what it needs
    if (ref == nullptr) {
      TLOG("[watcher] cannot watch {}: {}", s.tree.root, "FSEventStreamCreate failed");
      return;
    }
    FSEventStreamSetDispatchQueue(ref, queue_);
    if (!FSEventStreamStart(ref)) {
      TLOG("[watcher] cannot watch {}: {}", s.tree.root, "FSEventStreamStart failed");
      FSEventStreamInvalidate(ref);  // allowed: it is scheduled on the queue
      FSEventStreamRelease(ref);
      return;
    }
    s.ref = ref;
  }

  void StopAll() EXCLUDES(mu_) {
    std::vector<FSEventStreamRef> stopped;
    {
      base::MutexLock lock(mu_);
      stopped_ = true;
      for (auto& s : streams_) {
        if (s->ref == nullptr) continue;
        FSEventStreamStop(s->ref);  // the callback is not called again for it
        FSEventStreamInvalidate(s->ref);
        stopped.push_back(s->ref);
        s->ref = nullptr;
      }
    }
    // A callback that was already running may not have finished: once this empty one has run on
    // the serial queue, it has, and the streams can go.
    dispatch_sync_f(queue_, nullptr, [](void*) {});
    for (FSEventStreamRef ref : stopped) FSEventStreamRelease(ref);
  }

  Watcher& owner_;
  const dispatch_queue_t queue_;  // serial: callbacks never overlap
  base::Mutex mu_;
  std::vector<std::unique_ptr<Stream>> streams_ GUARDED_BY(mu_);
  bool stopped_ GUARDED_BY(mu_) = false;  // Run has ended
};

}  // namespace

base::Result<std::unique_ptr<WatchBackend>> NewWatchBackend(Watcher& owner) {
  dispatch_queue_t queue = dispatch_queue_create("tavrin.watcher", DISPATCH_QUEUE_SERIAL);
  if (queue == nullptr) return base::Error("dispatch_queue_create failed");
  return std::unique_ptr<WatchBackend>(new FsEventsBackend(owner, queue));
}

}  // namespace tavrin::watcher
