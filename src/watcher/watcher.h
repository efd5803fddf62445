#pragma once

// Watching folder trees for changes, delivered in debounced batches.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"

namespace tavrin::watcher {

struct ChangeEvent {
  std::string path;
  std::string operation;  // "create", "write", "remove" or "rename"
  bool is_dir = false;    // false when the path no longer existed
  std::chrono::system_clock::time_point at;
};

// Receives the batches; may be called again before an earlier call has returned.
using Handler = std::function<void(const std::vector<ChangeEvent>&)>;

// The operation bits of a raw event.
enum Op : std::uint32_t { kCreate = 1, kWrite = 2, kRemove = 4, kRename = 8, kChmod = 16 };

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
  Watcher(int fd, Handler handler, base::Duration debounce);
  void AddRecursive(const std::string& root) EXCLUDES(dirs_mu_);
  void ReadEvents() EXCLUDES(dirs_mu_, mu_);
  void FlushLoop() EXCLUDES(mu_);

  const int fd_;  // inotify
  const Handler handler_;
  const base::Duration debounce_;
  std::vector<std::string> roots_;
  base::Mutex dirs_mu_;
  std::map<int, std::string> dirs_ GUARDED_BY(dirs_mu_);  // watch descriptor -> directory

  base::Mutex mu_;
  base::CondVar cv_;
  std::map<std::string, ChangeEvent> pending_ GUARDED_BY(mu_);
  std::optional<base::Clock::time_point> due_ GUARDED_BY(mu_);  // when the pending batch goes out
  bool stop_ GUARDED_BY(mu_) = false;
  std::thread flusher_;  // last: started once the fields above exist
};

}  // namespace tavrin::watcher
