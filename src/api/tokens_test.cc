// tokens.json: its exact bytes, its mode, what loading refuses, and concurrent rewrites never read
// half-written.
#include "api/tokens.h"

#include <sys/stat.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace tavrin::api {
namespace {

using tavrin::testing::FileMode;
using tavrin::testing::ReadFile;
using tavrin::testing::TempDir;
using tavrin::testing::WriteFile;

TEST(TokensTest, SavedFileHasTheExactBytesAndRoundTrips) {
  TempDir dir;
  ASSERT_TRUE(SaveTokens(dir.path(), "acc<&>", "ref\"1").ok());
  EXPECT_EQ(ReadFile(dir.Join("tokens.json")),
            "{\n  \"access\": \"acc\\u003c\\u0026\\u003e\",\n  \"refresh\": \"ref\\\"1\"\n}");
  auto loaded = LoadTokens(dir.path());
  ASSERT_TRUE(loaded.ok()) << loaded.error().message();
  EXPECT_EQ(loaded->access, "acc<&>");
  EXPECT_EQ(loaded->refresh, "ref\"1");

  // Sign-out writes an empty pair over a longer one; nothing of the old content may remain.
  ASSERT_TRUE(SaveTokens(dir.path(), "", "").ok());
  EXPECT_EQ(ReadFile(dir.Join("tokens.json")), "{\n  \"access\": \"\",\n  \"refresh\": \"\"\n}");
}

TEST(TokensTest, NewFileIs0600AndARewriteKeepsTheMode) {
  TempDir dir;
  mode_t old_umask = umask(0);  // a permissive umask must not widen the new file
  base::Status created = SaveTokens(dir.path(), "a", "r");
  // The umask belongs to the whole process, so it is restored before the assertion, which would
  // leave the test early on failure.
  umask(old_umask);
  ASSERT_TRUE(created.ok());
  EXPECT_EQ(FileMode(dir.Join("tokens.json")), 0600);

  TempDir other;
  // 0640 differs from the 0600 passed by SaveTokens, so a kept mode can be told from a fresh one.
  // The old content is not JSON, which must not hinder a save.
  WriteFile(other.Join("tokens.json"), "old content that is longer than the new one", 0640);
  ASSERT_TRUE(SaveTokens(other.path(), "a", "r").ok());
  EXPECT_EQ(FileMode(other.Join("tokens.json")), 0640);
  auto loaded = LoadTokens(other.path());
  ASSERT_TRUE(loaded.ok()) << loaded.error().message();
  EXPECT_EQ(loaded->access, "a");
}

TEST(TokensTest, SaveFailsWhenTheDirectoryIsMissing) {
  TempDir dir;
  // Saving reports an error here instead of creating the directory.
  EXPECT_FALSE(SaveTokens(dir.Join("absent"), "a", "r").ok());
}

TEST(TokensTest, LoadReadsMembersAndRejectsOtherContent) {
  struct Case {
    std::string name;
    std::string content;
    bool want_ok;
    // Compared only when want_ok is true.
    std::string access, refresh;
  };
  const std::vector<Case> cases = {
      {"both", R"({"access":"a","refresh":"r"})", true, "a", "r"},
      {"signed out", R"({"access":"","refresh":""})", true, "", ""},
      {"access only", R"({"access":"a"})", true, "a", ""},
      {"other members ignored", R"({"refresh":"r","expires":3,"access":"a"})", true, "a", "r"},
      {"empty object", "{}", true, "", ""},
      {"empty file", "", false, "", ""},
      {"cut short by a crash", "{\n  \"access\": \"abc", false, "", ""},
      {"not JSON", "access=a", false, "", ""},
      {"array", R"(["a","r"])", false, "", ""},
      {"string", R"("a")", false, "", ""},
      {"null", "null", false, "", ""},
      {"member of another type", R"({"access":1,"refresh":"r"})", false, "", ""},
      {"trailing data", R"({"access":"a"} {})", false, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    WriteFile(dir.Join("tokens.json"), c.content, 0600);
    auto got = LoadTokens(dir.path());
    // A mismatch ends the whole test, not just this case, because the checks below depend on which
    // side of the result is set.
    ASSERT_EQ(got.ok(), c.want_ok) << (got.ok() ? "" : got.error().message());
    if (got.ok()) {
      EXPECT_EQ(got->access, c.access);
      EXPECT_EQ(got->refresh, c.refresh);
    } else {
      // Rejected content must yield a message that names the file's full path.
      EXPECT_NE(got.error().message().find(dir.Join("tokens.json")), std::string::npos) << got.error().message();
    }
  }
}

TEST(TokensTest, LoadWithoutAFileIsNotFound) {
  TempDir dir;
  auto got = LoadTokens(dir.path());
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(base::Is(got.error(), base::ErrorKind::kNotFound)) << got.error().message();
}

// Writers of pairs of very different lengths race with readers: every read must see one whole pair.
TEST(TokensTest, ConcurrentRewritesLeaveOneCompletePair) {
  TempDir dir;
  // Saved before any thread starts, so the reader cannot meet a missing file; is_written therefore
  // accepts this pair too.
  ASSERT_TRUE(SaveTokens(dir.path(), "start", "start").ok());
  // No two pairs share an access or a refresh value, so a mix of two writes, such as "c" with "f",
  // matches none of them.
  const std::vector<std::pair<std::string, std::string>> pairs = {
      {"", ""}, {std::string(5000, 'a'), std::string(5000, 'b')}, {"c", "d"}, {std::string(300, 'e'), "f"}};
  auto is_written = [&](const Tokens& t) {
    if (t.access == "start" && t.refresh == "start") return true;
    for (const auto& [a, r] : pairs) {
      if (t.access == a && t.refresh == r) return true;
    }
    return false;
  };

  // Threads only count failures; the main thread asserts on the totals after joining. The counters
  // are atomic because several writers may add to the same one.
  std::atomic<int> write_errors{0}, bad_reads{0};
  std::vector<std::thread> threads;
  for (size_t w = 0; w < pairs.size(); w++) {
    // w is copied because the loop changes it while the thread runs; the other captures are
    // references to locals that outlive the join.
    threads.emplace_back([&, w] {
      for (int i = 0; i < 200; i++) {
        if (!SaveTokens(dir.path(), pairs[w].first, pairs[w].second).ok()) write_errors++;
      }
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < 400; i++) {
      auto t = LoadTokens(dir.path());
      if (!t.ok() || !is_written(*t)) bad_reads++;
    }
  });
  // Every thread must end before the totals are read and before the locals they refer to go away.
  for (auto& t : threads) t.join();

  EXPECT_EQ(write_errors, 0);
  EXPECT_EQ(bad_reads, 0);
  // Which writer finishes last is not fixed, so any whole pair is accepted.
  auto last = LoadTokens(dir.path());
  ASSERT_TRUE(last.ok()) << last.error().message();
  EXPECT_TRUE(is_written(*last));
}

}  // namespace
}  // namespace tavrin::api
