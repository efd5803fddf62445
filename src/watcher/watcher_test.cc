// Change batches: bursts coalesced to the latest event per path, trees made in one step watched
// throughout, a raw event's operation and permission changes alone dropped, and cancellation.
#include "watcher/watcher.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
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

}  // namespace
}  // namespace tavrin::watcher
