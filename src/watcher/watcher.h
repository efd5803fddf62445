#pragma once

// Watching folder trees for changes, delivered in debounced batches. The kernel side is one file per
// platform, chosen by the build: watcher_linux.cc or watcher_mac.cc (FSEvents).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/fs.h"
#include "base/mutex.h"

namespace tavrin::watcher {

struct ChangeEvent {
  std::string path;
  // "create", "write", "remove" or "rename". A "write" of a directory says that its tree changed in
  // ways the system did not itemize (its events were dropped or merged): scan it whole.
  std::string operation;
  bool is_dir = false;  // false when the path no longer existed
  std::chrono::system_clock::time_point at;
};

// Receives the batches; may be called again before an earlier call has returned.
using Handler = std::function<void(const std::vector<ChangeEvent>&)>;

// The operation bits of a raw event.
enum Op : std::uint32_t { kCreate = 1, kWrite = 2, kRemove = 4, kRename = 8, kChmod = 16 };

class Watcher;

// The kernel side of a Watcher, made by the platform's file: it watches the trees and feeds their
// events to Watcher::HandleEvent, itself watching the directories that appear in them.
class WatchBackend {
 public:
  // No event arrives once it has returned.
  virtual ~WatchBackend() = default;
  // root exists and is a directory; its changes are caught from now on.
  virtual base::Status Watch(const std::string& root) = 0;
  // Returns once ctx is cancelled; no event arrives after that.
  virtual void Run(const base::ContextPtr& ctx) = 0;
};

base::Result<std::unique_ptr<WatchBackend>> NewWatchBackend(Watcher& owner);

// Watches directory trees and hands their changes to the handler in batches: one event per path
// (its latest), delivered once the tree has been quiet for the debounce period. Directories made
// inside a watched tree are watched as soon as they appear.
class Watcher {
 public:
  static base::Result<std::unique_ptr<Watcher>> New(Handler handler,
                                                    base::Duration debounce = std::chrono::milliseconds(500));
  ~Watcher();
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  // Creates the root (0755) when missing and watches its whole tree.
  base::Status Watch(const std::string& root);
  // The event loop; returns once ctx is cancelled.
  void Run(const base::ContextPtr& ctx);

  // Records one raw event; public so that tests can feed events without the kernel.
  void HandleEvent(const std::string& path, std::uint32_t ops);

 private:
  Watcher(Handler handler, base::Duration debounce);
  void FlushLoop() EXCLUDES(mu_);

  const Handler handler_;
  const base::Duration debounce_;
  std::unique_ptr<WatchBackend> backend_;  // set by New, before anything can use it

  base::Mutex mu_;
  base::CondVar cv_;
  std::map<std::string, ChangeEvent> pending_ GUARDED_BY(mu_);
  std::optional<base::Clock::time_point> due_ GUARDED_BY(mu_);  // when the pending batch goes out
  bool stop_ GUARDED_BY(mu_) = false;
  std::thread flusher_;  // last: started once the fields above exist
};

// What the FSEvents backend reads from the framework, here so that every platform tests it.
namespace fsevents {

// FSEventStreamEventFlags, as <CoreServices/CoreServices.h> defines them in FSEvents.h
// (FSEvents.framework inside CoreServices.framework). watcher_mac.cc checks each against the SDK.
inline constexpr std::uint32_t kMustScanSubDirs = 0x00000001;
inline constexpr std::uint32_t kUserDropped = 0x00000002;
inline constexpr std::uint32_t kKernelDropped = 0x00000004;
inline constexpr std::uint32_t kEventIdsWrapped = 0x00000008;
inline constexpr std::uint32_t kHistoryDone = 0x00000010;
inline constexpr std::uint32_t kRootChanged = 0x00000020;
inline constexpr std::uint32_t kMount = 0x00000040;
inline constexpr std::uint32_t kUnmount = 0x00000080;
inline constexpr std::uint32_t kItemCreated = 0x00000100;
inline constexpr std::uint32_t kItemRemoved = 0x00000200;
inline constexpr std::uint32_t kItemInodeMetaMod = 0x00000400;
inline constexpr std::uint32_t kItemRenamed = 0x00000800;
inline constexpr std::uint32_t kItemModified = 0x00001000;
inline constexpr std::uint32_t kItemFinderInfoMod = 0x00002000;
inline constexpr std::uint32_t kItemChangeOwner = 0x00004000;
inline constexpr std::uint32_t kItemXattrMod = 0x00008000;
inline constexpr std::uint32_t kItemIsFile = 0x00010000;
inline constexpr std::uint32_t kItemIsDir = 0x00020000;
inline constexpr std::uint32_t kItemIsSymlink = 0x00040000;

// What one event means to the watcher: at most one operation bit (0 when there is nothing to
// report), and whether the system gave up itemizing the tree under the path.
struct Change {
  std::uint32_t ops = 0;
  bool rescan = false;
};

// An event's flags read against whether its path exists now. The flags of one path accumulate
// over a burst and do not say in which order things happened, so what exists decides: a path that
// is gone was removed (or renamed away), one that is there was made (or renamed in), or written
// when its data changed.
Change Decode(std::uint32_t flags, bool exists);

// A watched tree: the root as given to Watch, and that path with its links resolved, which is
// what the stream watches and what its events are under (/var/... is reported as /private/var/...).
struct Tree {
  std::string root;
  std::string real_root;
};

// The path the handler sees for an event's path: the same place under tree.root. Empty for a path
// outside the tree; for a rescan, a directory above the root (the framework merges dropped events
// up to "/") stands for the root.
std::optional<std::string> PathInTree(std::string_view event_path, const Tree& tree, bool rescan,
                                      bool ignore_case = base::kPathsIgnoreCase);

// One callback of the stream for the tree: count paths (C strings, the framework's eventPaths
// without kFSEventStreamCreateFlagUseCFTypes) and their flags, fed to the watcher.
void Deliver(Watcher& watcher, const Tree& tree, std::size_t count, const char* const* paths,
             const std::uint32_t* flags);

}  // namespace fsevents

}  // namespace tavrin::watcher
