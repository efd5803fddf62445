// Change batches: bursts coalesced to the latest event per path, trees made in one step watched
// throughout, a raw event's operation and permission changes alone dropped, and cancellation; and
// FSEvents' flags and paths as the macOS side reads them, fed as the framework hands them over.
#include "watcher/watcher.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iterator>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/fs.h"
#include "base/mutex.h"
#include "testing/temp_dir.h"

namespace tavrin::watcher {
namespace {

using namespace std::chrono_literals;

// What one batch held, as "operation path" lines (the root left out), sorted.
using Batch = std::vector<std::string>;

class WatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The production debounce: wide enough that a loaded machine keeps each burst whole.
    auto w = Watcher::New([this](const std::vector<ChangeEvent>& events) { Record(events); });
    ASSERT_TRUE(w.ok()) << w.error().message();
    watcher_ = std::move(*w);
    ASSERT_TRUE(watcher_->Watch(root_).ok());
    loop_ = std::thread([this] { watcher_->Run(ctx_); });
  }
  void TearDown() override {
    ctx_->Cancel();
    if (loop_.joinable()) loop_.join();
  }

  void Record(const std::vector<ChangeEvent>& events) {
    Batch b;
    for (const auto& e : events) {
      std::string rel = e.path.substr(root_.size() + 1);
      b.push_back(e.operation + " " + rel + (e.is_dir ? "/" : ""));
    }
    std::sort(b.begin(), b.end());
    base::MutexLock lock(mu_);
    batches_.push_back(std::move(b));
    cv_.NotifyAll();
  }

  // The next batch, waiting generously for it.
  std::optional<Batch> NextBatch() {
    auto until = std::chrono::steady_clock::now() + 20s;
    base::MutexLock lock(mu_);
    while (batches_.size() <= taken_ && cv_.WaitUntil(mu_, until)) {
    }
    if (batches_.size() <= taken_) return std::nullopt;
    return batches_[taken_++];
  }

  std::string P(const std::string& rel) const { return root_ + "/" + rel; }

  testing::TempDir tmp_;
  std::string root_ = tmp_.Join("missing/root");  // made by Watch
  base::ContextPtr ctx_ = base::WithCancel(base::Context::Background());
  std::unique_ptr<Watcher> watcher_;
  std::thread loop_;
  base::Mutex mu_;
  base::CondVar cv_;
  std::vector<Batch> batches_ GUARDED_BY(mu_);
  size_t taken_ GUARDED_BY(mu_) = 0;
};

void Append(const std::string& path, const std::string& text) {
  FILE* f = std::fopen(path.c_str(), "a");
  ASSERT_NE(f, nullptr) << path;
  std::fputs(text.c_str(), f);
  std::fclose(f);
}

TEST_F(WatcherTest, BurstsCoalesceToTheLatestEventPerPath) {
  struct Case {
    const char* name;
    std::function<void()> act;
    Batch want;
  };
  testing::WriteFile(P("existing"), "x");
  testing::WriteFile(P("doomed"), "x");
  auto setup = NextBatch();  // the fixture's own files come first
  ASSERT_TRUE(setup.has_value());

  const Case cases[] = {
      {"ten writes",
       [&] {
         for (int i = 0; i < 10; ++i) Append(P("existing"), "more");
       },
       {"write existing"}},
      {"create then write",
       [&] {
         Append(P("fresh"), "");
         Append(P("fresh"), "data");
       },
       {"write fresh"}},
      {"create then remove",
       [&] {
         Append(P("brief"), "x");
         std::remove(P("brief").c_str());
       },
       {"remove brief"}},
      {"remove", [&] { std::remove(P("doomed").c_str()); }, {"remove doomed"}},
      {"rename", [&] { std::rename(P("fresh").c_str(), P("moved").c_str()); }, {"create moved", "rename fresh"}},
      {"new directory", [&] { ::mkdir(P("dir").c_str(), 0755); }, {"create dir/"}},
  };
  for (const auto& c : cases) {
    c.act();
    auto got = NextBatch();
    ASSERT_TRUE(got.has_value()) << c.name;
    EXPECT_EQ(*got, c.want) << c.name;
  }

  // A permission change alone is dropped: the next batch holds only the marker.
  ::chmod(P("existing").c_str(), 0600);
  ::mkdir(P("marker").c_str(), 0755);
  auto got = NextBatch();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, (Batch{"create marker/"})) << "no event for the permission change, no empty batch";
}

TEST_F(WatcherTest, TreesMadeInOneStepAreWatchedThroughout) {
  // Built outside, then moved in whole: its inner directories never made events of their own.
  ASSERT_TRUE(base::MkdirAll(tmp_.Join("outside/a/b/c"), 0755).ok());
  ASSERT_EQ(std::rename(tmp_.Join("outside/a").c_str(), P("a").c_str()), 0);
  auto moved = NextBatch();
  ASSERT_TRUE(moved.has_value());
  EXPECT_EQ(*moved, (Batch{"create a/"}));

  Append(P("a/b/c/deep.txt"), "x");
  auto deep = NextBatch();
  ASSERT_TRUE(deep.has_value());
  EXPECT_EQ(*deep, (Batch{"write a/b/c/deep.txt"}));  // created, then written: the latest wins

  // Nested directories made faster than a watch can be added for the outer one.
  ASSERT_TRUE(base::MkdirAll(P("x/y/z"), 0755).ok());
  ASSERT_TRUE(NextBatch().has_value());
  Append(P("x/y/z/f"), "x");
  auto inner = NextBatch();
  ASSERT_TRUE(inner.has_value());
  EXPECT_EQ(*inner, (Batch{"write x/y/z/f"}));
}

TEST(WatcherEvents, OperationIsTheFirstBitInOrderAndPermissionAloneIsDropped) {
  base::Mutex mu;
  std::vector<ChangeEvent> seen;
  auto w = Watcher::New(
      [&](const std::vector<ChangeEvent>& events) {
        base::MutexLock lock(mu);
        seen.insert(seen.end(), events.begin(), events.end());
      },
      10ms);
  ASSERT_TRUE(w.ok());
  testing::TempDir dir;
  (*w)->HandleEvent(dir.Join("a"), kWrite | kRemove | kRename);
  (*w)->HandleEvent(dir.Join("b"), kRename | kChmod);
  (*w)->HandleEvent(dir.Join("c"), kChmod);
  (*w)->HandleEvent(dir.path(), kCreate | kWrite);
  auto until = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < until) {
    base::MutexLock lock(mu);
    if (seen.size() >= 3) break;
  }
  base::MutexLock lock(mu);
  std::map<std::string, std::pair<std::string, bool>> got;
  for (const auto& e : seen) got[e.path] = {e.operation, e.is_dir};
  EXPECT_EQ(got, (std::map<std::string, std::pair<std::string, bool>>{
                     {dir.Join("a"), {"write", false}},
                     {dir.Join("b"), {"rename", false}},
                     {dir.path(), {"create", true}},
                 }));
}

TEST(WatcherLoop, CancellationEndsRun) {
  auto w = Watcher::New(nullptr);
  ASSERT_TRUE(w.ok());
  testing::TempDir dir;
  ASSERT_TRUE((*w)->Watch(dir.path()).ok());
  auto ctx = base::WithCancel(base::Context::Background());
  base::Mutex mu;
  base::CondVar cv;
  bool done = false;
  std::thread loop([&] {
    (*w)->Run(ctx);
    base::MutexLock lock(mu);
    done = true;
    cv.NotifyAll();
  });
  ctx->Cancel();
  {
    const auto until = std::chrono::steady_clock::now() + 20s;
    base::MutexLock lock(mu);
    while (!done && cv.WaitUntil(mu, until)) {
    }
    EXPECT_TRUE(done);
  }
  loop.join();
}

// FSEventStreamEventFlags as Apple's FSEvents.h (CoreServices) defines them, written out here on
// their own so that a wrong value in watcher.h shows.
constexpr std::uint32_t kMustScanSubDirs = 0x00000001;
constexpr std::uint32_t kUserDropped = 0x00000002;
constexpr std::uint32_t kKernelDropped = 0x00000004;
constexpr std::uint32_t kEventIdsWrapped = 0x00000008;
constexpr std::uint32_t kHistoryDone = 0x00000010;
constexpr std::uint32_t kRootChanged = 0x00000020;
constexpr std::uint32_t kMount = 0x00000040;
constexpr std::uint32_t kUnmount = 0x00000080;
constexpr std::uint32_t kItemCreated = 0x00000100;
constexpr std::uint32_t kItemRemoved = 0x00000200;
constexpr std::uint32_t kItemInodeMetaMod = 0x00000400;
constexpr std::uint32_t kItemRenamed = 0x00000800;
constexpr std::uint32_t kItemModified = 0x00001000;
constexpr std::uint32_t kItemFinderInfoMod = 0x00002000;
constexpr std::uint32_t kItemChangeOwner = 0x00004000;
constexpr std::uint32_t kItemXattrMod = 0x00008000;
constexpr std::uint32_t kItemIsFile = 0x00010000;
constexpr std::uint32_t kItemIsDir = 0x00020000;

TEST(FsEventFlags, ReadAgainstWhetherThePathExists) {
  struct Case {
    const char* name;
    std::uint32_t flags;
    bool exists;
    fsevents::Change want;
  };
  const Case cases[] = {
      {"made", kItemCreated | kItemIsFile, true, {kCreate}},
      {"made, then written", kItemCreated | kItemModified | kItemIsFile, true, {kWrite}},
      {"written", kItemModified | kItemIsFile, true, {kWrite}},
      {"directory made", kItemCreated | kItemIsDir, true, {kCreate}},
      {"made and removed in one burst", kItemCreated | kItemModified | kItemRemoved | kItemIsFile, false, {kRemove}},
      {"removed", kItemRemoved | kItemIsFile, false, {kRemove}},
      {"removed, then made again", kItemCreated | kItemRemoved | kItemIsFile, true, {kCreate}},
      {"renamed away", kItemRenamed | kItemIsFile, false, {kRename}},
      {"renamed away after writes", kItemCreated | kItemModified | kItemRenamed | kItemIsFile, false, {kRename}},
      {"renamed and removed: the removal stands", kItemRenamed | kItemRemoved | kItemIsFile, false, {kRemove}},
      {"renamed in", kItemRenamed | kItemIsFile, true, {kCreate}},
      {"made, gone before the event was read", kItemCreated | kItemIsFile, false, {kRemove}},
      {"mode changed", kItemInodeMetaMod | kItemIsFile, true, {kChmod}},
      {"owner changed", kItemChangeOwner | kItemIsDir, true, {kChmod}},
      {"extended attributes changed", kItemXattrMod | kItemIsFile, true, {kChmod}},
      {"Finder information changed", kItemFinderInfoMod | kItemIsFile, true, {kChmod}},
      {"mode changed, then gone", kItemInodeMetaMod | kItemIsFile, false, {kRemove}},
      {"no item flag: something changed there", 0, true, {kWrite}},
      {"merged into a directory", kMustScanSubDirs, true, {kWrite, true}},
      {"dropped by the client", kMustScanSubDirs | kUserDropped, true, {kWrite, true}},
      {"dropped by the kernel", kMustScanSubDirs | kKernelDropped, true, {kWrite, true}},
      {"root removed", kRootChanged, false, {kRemove, true}},
      {"root back", kRootChanged, true, {kWrite, true}},
      {"volume mounted inside", kMount, true, {kWrite, true}},
      {"volume unmounted inside", kUnmount, true, {kWrite, true}},
      {"history done", kHistoryDone, true, {}},
      {"event ids wrapped", kEventIdsWrapped, true, {}},
  };
  for (const auto& c : cases) {
    fsevents::Change got = fsevents::Decode(c.flags, c.exists);
    EXPECT_EQ(got.ops, c.want.ops) << c.name;
    EXPECT_EQ(got.rescan, c.want.rescan) << c.name;
  }
}

TEST(FsEventPaths, MapBackUnderTheRootAsGiven) {
  // A temporary folder on a Mac: /var is a link to /private/var, and the stream reports real paths.
  const fsevents::Tree tree{"/var/folders/ab/T/sync", "/private/var/folders/ab/T/sync"};
  struct Case {
    const char* event_path;
    bool rescan;
    bool ignore_case;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"/private/var/folders/ab/T/sync", false, false, "/var/folders/ab/T/sync"},
      {"/private/var/folders/ab/T/sync/a/b.txt", false, false, "/var/folders/ab/T/sync/a/b.txt"},
      {"/private/var/folders/ab/T/sync/dir/", false, false, "/var/folders/ab/T/sync/dir"},
      {"/var/folders/ab/T/sync/a", false, false, "/var/folders/ab/T/sync/a"},  // as the stream was made
      {"/private/var/folders/ab/T/sync2/a", false, false, std::nullopt},       // a sibling, not the tree
      {"/private/var/folders/ab/T", false, false, std::nullopt},
      {"/private/var/folders/ab/T", true, false, "/var/folders/ab/T/sync"},  // merged above the root
      {"/", true, false, "/var/folders/ab/T/sync"},                          // dropped events
      {"/Users/someone", true, false, std::nullopt},
      {"/private/var/folders/ab/T/Sync/a", false, true, "/var/folders/ab/T/sync/a"},
      {"/private/var/folders/ab/T/Sync/a", false, false, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fsevents::PathInTree(c.event_path, tree, c.rescan, c.ignore_case), c.want)
        << c.event_path << (c.rescan ? " (rescan)" : "") << (c.ignore_case ? " (case ignored)" : "");
  }
  // A relative root keeps its form, as the Linux side reports it.
  EXPECT_EQ(fsevents::PathInTree("/home/u/sync/x", {"sync", "/home/u/sync"}, false, false), "sync/x");
}

// Collects every event the watcher hands out.
class Collector {
 public:
  Handler Handle() {
    return [this](const std::vector<ChangeEvent>& events) {
      base::MutexLock lock(mu_);
      for (const auto& e : events) seen_[e.path] = e.operation + (e.is_dir ? " dir" : "");
      cv_.NotifyAll();
    };
  }
  // Path -> "operation" or "operation dir", once at least n paths have come, waiting generously.
  std::map<std::string, std::string> WaitFor(size_t n) {
    const auto until = std::chrono::steady_clock::now() + 20s;
    base::MutexLock lock(mu_);
    while (seen_.size() < n && cv_.WaitUntil(mu_, until)) {
    }
    return seen_;
  }

 private:
  base::Mutex mu_;
  base::CondVar cv_;
  std::map<std::string, std::string> seen_ GUARDED_BY(mu_);
};

TEST(FsEventDelivery, OneCallbackUnderALinkedRootReachesTheHandler) {
  testing::TempDir tmp;
  ASSERT_TRUE(base::MkdirAll(tmp.Join("real"), 0755).ok());
  ASSERT_EQ(::symlink(tmp.Join("real").c_str(), tmp.Join("link").c_str()), 0);
  char* resolved = ::realpath(tmp.Join("real").c_str(), nullptr);
  ASSERT_NE(resolved, nullptr);
  const std::string real = resolved;
  std::free(resolved);
  testing::WriteFile(real + "/kept", "x");
  testing::WriteFile(real + "/new", "x");

  Collector got;
  auto w = Watcher::New(got.Handle(), 10ms);
  ASSERT_TRUE(w.ok());
  const fsevents::Tree tree{tmp.Join("link"), real};
  // As the stream hands them over: real paths, one flag word each.
  const std::string paths[] = {real + "/kept", real + "/gone", real + "/old", real + "/new", "/", "/elsewhere/x"};
  const std::uint32_t flags[] = {kItemCreated | kItemModified | kItemIsFile,
                                 kItemCreated | kItemRemoved | kItemIsFile,
                                 kItemRenamed | kItemIsFile,
                                 kItemRenamed | kItemIsFile,
                                 kMustScanSubDirs | kUserDropped,
                                 kItemCreated | kItemIsFile};
  const char* raw[std::size(paths)];
  for (size_t i = 0; i < std::size(paths); ++i) raw[i] = paths[i].c_str();
  fsevents::Deliver(**w, tree, std::size(paths), raw, flags);

  EXPECT_EQ(got.WaitFor(5), (std::map<std::string, std::string>{
                                {tmp.Join("link"), "write dir"},  // the rescan of the whole tree
                                {tmp.Join("link/kept"), "write"},
                                {tmp.Join("link/gone"), "remove"},
                                {tmp.Join("link/old"), "rename"},
                                {tmp.Join("link/new"), "create"},
                            }));
}

}  // namespace
}  // namespace tavrin::watcher
