// Notifications: one per kind a minute, none while turned off, first sync and each new error once,
// and an update noticed from the version of the previous run.
#include "tray/notifier.h"

#include <algorithm>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/eventually.h"
#include "testing/json_call.h"
#include "testing/stand_ins.h"

namespace tavrin::tray {
namespace {

using namespace std::chrono_literals;
using ::testing::UnorderedElementsAreArray;

// A Linux manager with a stand-in notify-send, and a clock the test moves.
class NotifierTest : public ::testing::Test {
 protected:
  // What notify-send was given, once `want` lines are there.
  std::vector<std::string> Shown(std::size_t want) {
    std::vector<std::string> lines;
    EXPECT_TRUE(testing::Eventually(
        [&] {
          lines.clear();
          std::string calls = desk_.Calls();
          for (std::size_t at = 0, nl; (nl = calls.find('\n', at)) != std::string::npos; at = nl + 1) {
            lines.push_back(calls.substr(at, nl - at));
          }
          return lines.size() >= want;
        },
        60s))
        << desk_.Calls();
    return lines;
  }

  testing::StandIns desk_{{"notify-send"}};
  Manager manager_{{}, kDashboardPort, "linux"};
  base::Clock::time_point now_ = base::Clock::now();
  Notifier notifier_{manager_, 1min, [this] { return now_; }};
};

TEST_F(NotifierTest, OnePerKindAMinute) {
  const char* kinds[] = {kNoticeFolderInvite, kNoticePaired, kNoticeFirstSync, kNoticeFolderError, kNoticeUpdate};
  std::vector<std::string> want;
  for (const char* kind : kinds) {
    EXPECT_TRUE(notifier_.Send(kind, std::string(kind) + " 1")) << kind;
    want.push_back(std::string("notify-send|Tavrin|") + kind + " 1");
  }
  now_ += 59s;
  for (const char* kind : kinds) EXPECT_FALSE(notifier_.Send(kind, std::string(kind) + " 2")) << kind;
  now_ += 1s;
  EXPECT_TRUE(notifier_.Send(kNoticePaired, "paired 3"));
  want.push_back("notify-send|Tavrin|paired 3");
  EXPECT_THAT(Shown(want.size()), UnorderedElementsAreArray(want));
}

TEST_F(NotifierTest, NothingWhileTurnedOff) {
  manager_.SetNotificationsEnabled(false);
  manager_.Notify("progress");
  EXPECT_TRUE(notifier_.Send(kNoticePaired, "muted"));
  manager_.SetHelperUp(true);
  manager_.Notify("progress");
  EXPECT_EQ(manager_.TrayStatus().notify, "") << "the helper shows nothing either";
  manager_.SetHelperUp(false);
  manager_.SetNotificationsEnabled(true);
  now_ += 1min;
  EXPECT_TRUE(notifier_.Send(kNoticePaired, "heard"));
  EXPECT_THAT(Shown(1), ::testing::ElementsAre("notify-send|Tavrin|heard"));
}

TEST_F(NotifierTest, FirstSyncDoneAndEachNewErrorOnce) {
  FolderWatch watch(notifier_);
  struct Pass {
    std::vector<FolderReport> folders;
    std::vector<std::string> shown;  // by this pass
  } passes[] = {
      // Complete when first seen: that was no first sync of this run.
      {{{"a", "Photos", 100, ""}, {"b", "", 20, ""}}, {}},
      {{{"a", "Photos", 100, ""}, {"b", "", 99.9, ""}}, {}},
      {{{"a", "Photos", 100, ""}, {"b", "", 100, ""}}, {R"("b" is in sync)"}},
      // Done once: a later sync of the same folder is no first sync.
      {{{"a", "Photos", 100, ""}, {"b", "", 50, ""}}, {}},
      {{{"a", "Photos", 100, "folder path missing"}, {"b", "", 100, ""}},
       {R"("Photos" stopped syncing: folder path missing)"}},
      {{{"a", "Photos", 100, "folder path missing"}, {"b", "", 100, ""}}, {}},
      // Another error is news; so is the same one after the folder had recovered.
      {{{"a", "Photos", 100, "permission denied"}, {"b", "", 100, ""}},
       {R"("Photos" stopped syncing: permission denied)"}},
      {{{"a", "Photos", 100, ""}, {"b", "", 100, ""}}, {}},
      {{{"a", "Photos", 100, "permission denied"}, {"b", "", 100, ""}},
       {R"("Photos" stopped syncing: permission denied)"}},
  };
  std::vector<std::string> want;
  for (const Pass& p : passes) {
    now_ += 2min;  // no pass is held back by the minute
    watch.Pass(p.folders);
    for (const auto& text : p.shown) want.push_back("notify-send|Tavrin|" + text);
  }
  EXPECT_THAT(Shown(want.size()), UnorderedElementsAreArray(want));

  // Within the minute, a second folder's news of the same kind is dropped. Read where the helper
  // takes them, so that what was not shown shows.
  manager_.SetHelperUp(true);
  watch.Pass({{"c", "Docs", 10, "disk full"}});
  watch.Pass({{"c", "Docs", 100, "disk full"}, {"d", "Music", 100, "disk full"}});
  EXPECT_EQ(manager_.TrayStatus().notify, R"("Docs" is in sync)");
}

TEST(VersionChanged, OnlyWhenAnEarlierRunHadAnotherVersion) {
  testing::TempDir data;
  struct Step {
    std::string version;
    bool changed;
  } steps[] = {{"0.4.21", false}, {"0.4.21", false}, {"0.4.22", true}, {"0.4.22", false}};
  for (const Step& s : steps) {
    // A fresh reader each time: the version must be on disk for the next process.
    config::DesktopSettings settings(data.path());
    EXPECT_EQ(VersionChanged(settings, s.version), s.changed) << s.version;
  }
}

}  // namespace
}  // namespace tavrin::tray
