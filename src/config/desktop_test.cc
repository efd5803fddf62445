// Desktop switches surviving a restart, and a bad file giving the defaults.
#include "config/desktop.h"

#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace tavrin::config {
namespace {

TEST(DesktopSettings, ChangesSurviveARestartAndABadFileGivesTheDefaults) {
  testing::TempDir dir;
  {
    DesktopSettings fresh(dir.path());
    DesktopPrefs p = fresh.Get();
    EXPECT_EQ(p.start_at_login, std::nullopt);
    EXPECT_TRUE(p.notifications);
    EXPECT_FALSE(p.sync_paused);
    ASSERT_TRUE(fresh
                    .Update([](DesktopPrefs& p) {
                      p.start_at_login = false;
                      p.notifications = false;
                      p.sync_paused = true;
                    })
                    .ok());
  }
  EXPECT_EQ(testing::FileMode(dir.Join("desktop.json")), 0600);
  DesktopPrefs again = DesktopSettings(dir.path()).Get();
  EXPECT_EQ(again.start_at_login, false);
  EXPECT_FALSE(again.notifications);
  EXPECT_TRUE(again.sync_paused);

  for (const char* text : {"", "[]", R"({"sync_paused":"yes","notifications":1})"}) {
    testing::WriteFile(dir.Join("desktop.json"), text);
    DesktopPrefs p = DesktopSettings(dir.path()).Get();
    EXPECT_EQ(p.start_at_login, std::nullopt) << text;
    EXPECT_TRUE(p.notifications) << text;
    EXPECT_FALSE(p.sync_paused) << text;
  }
}

}  // namespace
}  // namespace tavrin::config
