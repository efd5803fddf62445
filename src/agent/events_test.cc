// The engine's events loop and the undoing of what a read-only member's computer changed.
#include <filesystem>

#include <gmock/gmock.h>

#include "agent/agent_fixture.h"
#include "agent/keep_days.h"
#include "base/json.h"
#include "base/mutex.h"
#include "tray/notifier.h"

namespace tavrin::agent {
namespace {

constexpr char kFolder[] = "docs-1";
// The short IDs the engine's events name the devices by.
constexpr char kBea[] = "TP43UJT";  // kIDBea, who may only read
constexpr char kXav[] = "NCI7BIR";  // kIDXav, who may write
constexpr char kNotice[] = "Bea changed report.docx, which they may only read; undone";

std::string At(std::chrono::system_clock::duration from_now) {
  return base::FormatRFC3339(
      std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now() + from_now));
}

// Ann owns the folder on this computer; Bea may only read it, Xav may write to it.
class ReadOnlyUndoTest : public ReconcileTest {
 protected:
  void Start(const std::string& versioning = "staggered") {
    path_ = home_.Join("Tavrin/Docs");
    std::filesystem::create_directories(path_);
    engine_->AddFolder({kFolder, "Docs", path_, "sendreceive", {kIDBea, kIDXav}, false, Json{{"type", versioning}}});
    Json folder = Folder(kFolder, "Docs",
                         {{{"device_id", "srv-1"}, {"local_path", path_}, {"syncthing_device_id", kMyID}},
                          {{"device_id", "m-bea"},
                           {"syncthing_device_id", kIDBea},
                           {"name", "Bea (laptop)"},
                           {"user_name", "Bea"},
                           {"permission", "readonly"}},
                          {{"device_id", "m-xav"},
                           {"syncthing_device_id", kIDXav},
                           {"name", "Xav (desk)"},
                           {"user_name", "Xav"},
                           {"permission", "readwrite"}}});
    folder["permission"] = "owner";
    SetFolders(Json::array({folder}));
    Registered();
    agent_->SetNotify([this](const std::string& kind, const std::string& text) {
      base::MutexLock lock(mu_);
      notices_.push_back(kind + "|" + text);
    });
    // The ready engine started the agent's events loop; the pass tells it who may only read.
    Steps().SyncFolders(ctx_);
  }

  std::vector<std::string> Notices() {
    base::MutexLock lock(mu_);
    return notices_;
  }
  bool NoticesReach(size_t n) {
    return Eventually([&] { return Notices().size() >= n; });
  }

  std::string path_;
  base::Mutex mu_;
  std::vector<std::string> notices_ GUARDED_BY(mu_);
};

TEST_F(ReadOnlyUndoTest, ModifiedOrDeletedFileGetsItsVersionFromBeforeTheChangeBack) {
  Start();
  std::string before = At(-1h), replaced = At(0s), later = At(1h);
  // The copy the change set aside, not an older one nor one from a change after it.
  Json versions = {{{"versionTime", before}, {"modTime", before}, {"size", 3}},
                   {{"versionTime", later}, {"modTime", later}, {"size", 5}},
                   {{"versionTime", replaced}, {"modTime", before}, {"size", 4}}};
  engine_->SetVersions(kFolder, {{"report.docx", versions}, {"plan.odt", versions}});
  engine_->PushRemoteChange(kFolder, "report.docx", "modified", kBea);
  engine_->PushRemoteChange(kFolder, "plan.odt", "deleted", kBea);
  ASSERT_TRUE(NoticesReach(2)) << ::testing::PrintToString(log_.Messages());
  auto restores = engine_->Restores();
  ASSERT_EQ(restores.size(), 2u);
  EXPECT_EQ(restores[0], std::make_pair(std::string(kFolder), Json({{"report.docx", replaced}})));
  EXPECT_EQ(restores[1], std::make_pair(std::string(kFolder), Json({{"plan.odt", replaced}})));
  const std::string kind = tray::kNoticeReadOnlyUndone;
  EXPECT_EQ(Notices(), (std::vector<std::string>{kind + "|" + kNotice,
                                                 kind + "|Bea changed plan.odt, which they may only read; undone"}));
}

// The engine tells of a pulled change before its file is in place; a restore then would be
// overwritten by the pull.
TEST_F(ReadOnlyUndoTest, UndoWaitsForTheChangeToBeInPlace) {
  Start();
  std::string replaced = At(0s);
  engine_->SetVersions(kFolder, {{"report.docx", {{{"versionTime", replaced}, {"modTime", replaced}, {"size", 4}}}}});
  engine_->PushRemoteChange(kFolder, "report.docx", "modified", kBea);
  engine_->SetLocalFile(kFolder, "report.docx", "MFZWI3D");  // still this computer's copy
  ASSERT_TRUE(Eventually([&] {
    int asked = 0;
    for (const auto& r : engine_->Requests()) asked += r.target.find("/rest/db/file?folder=docs-1") == 0;
    return asked >= 3;
  }));
  EXPECT_TRUE(engine_->Restores().empty());
  engine_->SetLocalFile(kFolder, "report.docx", kBea);
  ASSERT_TRUE(NoticesReach(1));
  EXPECT_EQ(engine_->Restores().size(), 1u);
}

TEST_F(ReadOnlyUndoTest, AddedFileIsMovedAmongTheOldVersions) {
  Start();
  testing::WriteFile(path_ + "/sub/new.txt", "from Bea\n");
  engine_->PushRemoteChange(kFolder, "sub/new.txt", "added", kBea);
  ASSERT_TRUE(NoticesReach(1));
  EXPECT_FALSE(Exists(path_ + "/sub/new.txt"));
  std::vector<std::string> kept;
  for (const auto& e : std::filesystem::directory_iterator(path_ + "/.stversions/sub")) {
    kept.push_back(e.path().filename().string());
  }
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_THAT(kept[0], ::testing::MatchesRegex(R"(new~[0-9]{8}-[0-9]{6}\.txt)"));
  EXPECT_EQ(testing::ReadFile(path_ + "/.stversions/sub/" + kept[0]), "from Bea\n");
  bool scanned = false;
  for (const auto& w : engine_->Writes()) scanned = scanned || w.target.find("/rest/db/scan?folder=docs-1") == 0;
  EXPECT_TRUE(scanned);
  EXPECT_EQ(Notices(), std::vector<std::string>{std::string(tray::kNoticeReadOnlyUndone) +
                                                "|Bea changed sub/new.txt, which they may only read; undone"});
}

// The events are handled in order: once the last one (Bea's) is undone, the others were looked at.
TEST_F(ReadOnlyUndoTest, ChangesOfThoseWhoMayWriteAreLeftAlone) {
  Start();
  std::string replaced = At(0s);
  engine_->SetVersions(kFolder, {{"report.docx", {{{"versionTime", replaced}, {"modTime", replaced}, {"size", 4}}}},
                                 {"xav.txt", {{{"versionTime", replaced}, {"modTime", replaced}, {"size", 4}}}}});
  engine_->PushRemoteChange(kFolder, "xav.txt", "modified", kXav);
  engine_->PushRemoteChange(kFolder, "xav.txt", "deleted", "ZZZZZZZ");     // a device nobody lists
  engine_->PushRemoteChange("other-folder", "xav.txt", "modified", kBea);  // a folder the account has not
  engine_->PushRemoteChange(kFolder, "somedir", "added", kXav, "dir");
  engine_->PushEvent("LocalChangeDetected", {{"folder", kFolder}, {"path", "xav.txt"}, {"action", "modified"}});
  engine_->PushRemoteChange(kFolder, "report.docx", "modified", kBea);
  ASSERT_TRUE(NoticesReach(1));
  ASSERT_EQ(engine_->Restores().size(), 1u);
  EXPECT_EQ(engine_->Restores()[0].second, Json({{"report.docx", replaced}}));
  EXPECT_EQ(Notices().size(), 1u);
}

TEST_F(ReadOnlyUndoTest, FolderWithoutVersionsLogsOnceThatItCannotUndo) {
  // Turned off by the user: the folder pass leaves it without versions.
  ASSERT_TRUE(SaveKeepDays(data_.path(), {{kFolder, 0}}).ok());
  Start(/*versioning=*/"");
  engine_->PushRemoteChange(kFolder, "report.docx", "modified", kBea);
  engine_->PushRemoteChange(kFolder, "report.docx", "deleted", kBea);
  testing::WriteFile(path_ + "/new.txt", "from Bea\n");
  engine_->PushRemoteChange(kFolder, "new.txt", "added", kBea);  // taking a file away needs no versions
  ASSERT_TRUE(NoticesReach(1));
  EXPECT_EQ(Notices().size(), 1u);
  EXPECT_TRUE(engine_->Restores().empty());
  int logged = 0;
  for (const auto& m : log_.Messages())
    logged += m.find("it could not be undone: the folder keeps no old versions") != std::string::npos;
  EXPECT_EQ(logged, 1) << ::testing::PrintToString(log_.Messages());
}

TEST_F(ReadOnlyUndoTest, RestartedEngineCountingFromOneAgainIsFollowed) {
  Start();
  std::string replaced = At(0s);
  auto versions = Json{{"report.docx", {{{"versionTime", replaced}, {"modTime", replaced}, {"size", 4}}}}};
  engine_->SetVersions(kFolder, versions);
  for (int i = 0; i < 5; i++) engine_->PushEvent("Ping", Json::object());
  engine_->PushRemoteChange(kFolder, "report.docx", "modified", kBea);
  ASSERT_TRUE(NoticesReach(1));
  engine_->RestartEvents();
  engine_->SetVersions(kFolder, versions);
  engine_->PushRemoteChange(kFolder, "report.docx", "modified", kBea);
  ASSERT_TRUE(NoticesReach(2)) << ::testing::PrintToString(log_.Messages());
  EXPECT_EQ(engine_->Restores().size(), 2u);
}

}  // namespace
}  // namespace tavrin::agent
