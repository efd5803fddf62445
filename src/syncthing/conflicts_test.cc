// Conflict copies found by the walk at start, listed with both versions, and resolved on disk with
// nothing lost, over a scripted engine.
#include "syncthing/conflicts.h"

#include <dirent.h>

#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/fs.h"
#include "testing/eventually.h"
#include "testing/fake_engine.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace tavrin::syncthing {
namespace {

using testing::FakeEngine;

constexpr char kLaptop[] = "LAPTOPX-BBBBBBB-CCCCCCC-DDDDDDD-EEEEEEE-FFFFFFF-GGGGGGG-HHHHHHH";

// The names in dir that start with prefix.
std::vector<std::string> Starting(const std::string& dir, const std::string& prefix) {
  std::vector<std::string> out;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      if (std::string(e->d_name).rfind(prefix, 0) == 0) out.push_back(e->d_name);
    }
    ::closedir(d);
  }
  return out;
}

class ConflictWatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    engine_.AddDevice({kLaptop, "Laptop", {}});
    engine_.AddFolder({"f", "Photos", root_.path()});
  }

  // The walk, which finds the copies already there.
  void Start() { watch_.WalkFolders(*ctx_); }
  // The engine's next events as the agent's events loop reads them, each handed to the watch.
  void Follow(int64_t since) {
    auto events = client_.Events(ctx_, since, {"LocalIndexUpdated", "ItemFinished"}, std::chrono::seconds(1));
    ASSERT_TRUE(events.ok()) << events.error().message();
    for (const auto& e : *events) watch_.OnEvent(e);
  }

  std::vector<Conflict> Listed() {
    auto l = watch_.List(*base::Context::Background());
    EXPECT_TRUE(l.ok()) << l.error().message();
    return l.ok() ? *l : std::vector<Conflict>{};
  }

  testing::TempDir root_;
  FakeEngine engine_;
  Client client_{engine_.base_url(), engine_.api_key()};
  ConflictWatch watch_{client_, [] { return std::string(FakeEngine::kDefaultMyID); }};
  base::ContextPtr ctx_ = base::WithCancel(base::Context::Background());
  testing::LogCapture log_;
};

TEST_F(ConflictWatchTest, ListsWhatTheWalkFound) {
  testing::WriteFile(root_.Join("report.docx"), "the original");
  testing::WriteFile(root_.Join("report.sync-conflict-20270103-101112-LAPTOPX.docx"), "copy");
  ASSERT_TRUE(base::MkdirAll(root_.Join("sub/.stversions"), 0755).ok());
  testing::WriteFile(root_.Join("sub/n.sync-conflict-20270102-090000-MFZWI3D.txt"), "mine");
  testing::WriteFile(root_.Join("sub/old.sync-conflict-20270102-090000.txt"), "unknown");
  ASSERT_TRUE(base::MkdirAll(root_.Join(".stversions"), 0755).ok());
  testing::WriteFile(root_.Join(".stversions/x.sync-conflict-20270101-000000-AAAAAAA.txt"), "kept");
  testing::WriteFile(root_.Join("plain.txt"), "no conflict");
  Start();
  std::vector<Conflict> l;
  ASSERT_TRUE(testing::Eventually([&] { return (l = Listed()).size() == 3; }));
  EXPECT_EQ(l[0].folder_id, "f");
  EXPECT_EQ(l[0].folder_label, "Photos");
  EXPECT_EQ(l[0].path, "report.docx");
  EXPECT_EQ(l[0].conflict_path, "report.sync-conflict-20270103-101112-LAPTOPX.docx");
  EXPECT_EQ(l[0].from, "Laptop");
  EXPECT_THAT(l[0].time, ::testing::StartsWith("2027-01-03T10:11:12"));
  EXPECT_EQ(l[0].size, 4);
  EXPECT_EQ(l[0].original_size, 12);
  EXPECT_FALSE(l[0].original_mod_time.empty());
  EXPECT_EQ(l[1].path, "sub/n.txt");
  EXPECT_EQ(l[1].from, "this computer");
  EXPECT_EQ(l[1].original_size, 0);  // not there
  EXPECT_EQ(l[1].original_mod_time, "");
  EXPECT_EQ(l[2].from, "another computer");

  // A copy gone from the disk is no longer listed.
  ASSERT_EQ(::unlink(root_.Join("sub/n.sync-conflict-20270102-090000-MFZWI3D.txt").c_str()), 0);
  EXPECT_EQ(Listed().size(), 2u);
}

// After the walk, copies come from the engine's events: each announced once, a deleted one gone.
TEST_F(ConflictWatchTest, EventsBringAndTakeCopies) {
  const std::string copy = "sub/r.sync-conflict-20270103-101112-LAPTOPX.txt";
  ASSERT_TRUE(base::MkdirAll(root_.Join("sub"), 0755).ok());
  testing::WriteFile(root_.Join(copy), "copy");
  std::string answer;  // the engine's next answer to an events request
  engine_.server().Handle("GET", "/rest/events",
                          [&](const testing::RecordedRequest&) { return testing::FakeResponse(200, answer); });
  std::vector<std::string> announced;
  watch_.on_new = [&](const std::string& folder, const std::string& path) { announced.push_back(folder + ":" + path); };
  // Away while the watch walks, so that only the events can bring it.
  ASSERT_EQ(::rename(root_.Join(copy).c_str(), root_.Join("held").c_str()), 0);
  Start();
  ASSERT_EQ(::rename(root_.Join("held").c_str(), root_.Join(copy).c_str()), 0);
  EXPECT_TRUE(Listed().empty());

  // Made here, then named once more as the other side's ItemFinished would name it.
  answer = R"([{"id":7,"type":"LocalIndexUpdated","time":"2027-01-03T10:11:13Z","data":{"folder":"f","items":2,)"
           R"("filenames":["sub/r.txt",")" +
           copy +
           R"("]}},)"
           R"({"id":8,"type":"ItemFinished","time":"2027-01-03T10:11:14Z","data":{"folder":"f","item":")" +
           copy + R"(","action":"update","error":null}}])";
  Follow(0);
  auto l = Listed();
  ASSERT_EQ(l.size(), 1u);
  EXPECT_EQ(l[0].conflict_path, copy);
  EXPECT_EQ(announced, std::vector<std::string>{"f:" + copy});

  answer = R"([{"id":9,"type":"ItemFinished","time":"2027-01-03T10:11:15Z","data":{"folder":"f","item":")" + copy +
           R"(","action":"delete"}}])";
  Follow(8);
  EXPECT_TRUE(Listed().empty());
  EXPECT_EQ(announced.size(), 1u);
}

TEST_F(ConflictWatchTest, ResolvingLosesNothing) {
  for (const char* f : {"a", "b", "c"}) {
    testing::WriteFile(root_.Join(std::string(f) + ".txt"), std::string("original ") + f);
    testing::WriteFile(root_.Join(std::string(f) + ".sync-conflict-20270103-101112-LAPTOPX.txt"),
                       std::string("conflict ") + f);
  }
  // Taken already: "both" never overwrites it.
  testing::WriteFile(root_.Join("c (from Laptop, 2027-01-03).txt"), "someone's");
  Start();
  ASSERT_TRUE(testing::Eventually([&] { return Listed().size() == 3; }));
  FolderConfig folder;
  folder.id = "f";
  folder.label = "Photos";
  folder.path = root_.path();
  const auto ctx = base::Context::Background();

  auto kept = watch_.Resolve(*ctx, folder, "a.sync-conflict-20270103-101112-LAPTOPX.txt", Keep::kOriginal);
  ASSERT_TRUE(kept.ok()) << kept.error().message();
  EXPECT_EQ(*kept, "a.txt");
  EXPECT_EQ(testing::ReadFile(root_.Join("a.txt")), "original a");
  auto versions = Starting(root_.Join(".stversions"), "a~");
  ASSERT_EQ(versions.size(), 1u);
  EXPECT_THAT(versions[0], ::testing::MatchesRegex("a~[0-9]{8}-[0-9]{6}\\.txt"));
  EXPECT_EQ(testing::ReadFile(root_.Join(".stversions/" + versions[0])), "conflict a");

  kept = watch_.Resolve(*ctx, folder, "b.sync-conflict-20270103-101112-LAPTOPX.txt", Keep::kConflict);
  ASSERT_TRUE(kept.ok()) << kept.error().message();
  EXPECT_EQ(testing::ReadFile(root_.Join("b.txt")), "conflict b");
  versions = Starting(root_.Join(".stversions"), "b~");
  ASSERT_EQ(versions.size(), 1u);
  EXPECT_EQ(testing::ReadFile(root_.Join(".stversions/" + versions[0])), "original b");

  kept = watch_.Resolve(*ctx, folder, "c.sync-conflict-20270103-101112-LAPTOPX.txt", Keep::kBoth);
  ASSERT_TRUE(kept.ok()) << kept.error().message();
  EXPECT_EQ(*kept, "c (from Laptop, 2027-01-03 2).txt");
  EXPECT_EQ(testing::ReadFile(root_.Join("c.txt")), "original c");
  EXPECT_EQ(testing::ReadFile(root_.Join(*kept)), "conflict c");
  EXPECT_EQ(testing::ReadFile(root_.Join("c (from Laptop, 2027-01-03).txt")), "someone's");

  EXPECT_TRUE(Starting(root_.path(), "a.sync-conflict").empty());
  EXPECT_TRUE(Listed().empty());
  // Each change scanned at once, so that it syncs without waiting for the watcher.
  std::vector<std::string> scans;
  for (const auto& r : engine_.Requests()) {
    if (r.method == "POST") scans.push_back(r.target);
  }
  EXPECT_THAT(scans, ::testing::Contains("/rest/db/scan?folder=f&sub=c%20%28from%20Laptop%2C%202027-01-03%202%29.txt"));
  EXPECT_THAT(scans, ::testing::Contains("/rest/db/scan?folder=f&sub=a.txt"));

  struct Bad {
    std::string path;
    base::ErrorKind kind;
  };
  testing::WriteFile(root_.Join("d.txt"), "d");
  for (const Bad& b : {Bad{"../x.sync-conflict-20270103-101112-LAPTOPX.txt", base::ErrorKind::kRefused},
                       Bad{"/etc/x.sync-conflict-20270103-101112-LAPTOPX.txt", base::ErrorKind::kRefused},
                       Bad{".stversions/x.sync-conflict-20270103-101112-LAPTOPX.txt", base::ErrorKind::kRefused},
                       Bad{"sub//x.sync-conflict-20270103-101112-LAPTOPX.txt", base::ErrorKind::kRefused},
                       Bad{"d.txt", base::ErrorKind::kRefused},
                       Bad{"gone.sync-conflict-20270103-101112-LAPTOPX.txt", base::ErrorKind::kNotFound}}) {
    auto r = watch_.Resolve(*ctx, folder, b.path, Keep::kBoth);
    ASSERT_FALSE(r.ok()) << b.path;
    EXPECT_TRUE(base::Is(r.error(), b.kind)) << b.path << ": " << r.error().message();
  }
  EXPECT_EQ(testing::ReadFile(root_.Join("d.txt")), "d");
}

}  // namespace
}  // namespace tavrin::syncthing
