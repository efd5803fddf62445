// Telling an unreadable configuration from the engine's output, and putting a good one back.
#include "syncthing/config_repair.h"

#include <chrono>
#include <filesystem>

#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace tavrin::syncthing {
namespace {

TEST(ConfigRepairTest, UnreadableOnlyByTheEnginesWords) {
  struct Case {
    const char* output;
    bool unreadable;
  };
  // The first two as engine 1.19 writes them for a cut and for an empty or foreign file.
  const Case cases[] = {
      {"[start] 11:43:38 WARNING: Failed to initialize config: failed to load config: XML syntax error on line 4: "
       "unexpected EOF",
       true},
      {"[start] WARNING: Failed to initialize config: failed to load config: unexpected end of file. Truncated or "
       "empty configuration?",
       true},
      {"[start] INFO: Default config saved. Edit config.xml to taste", false},
      {"[X6D7A] INFO: GUI and API listening on 127.0.0.1:8384", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ConfigUnreadable(c.output), c.unreadable) << c.output;
}

TEST(ConfigRepairTest, DamagedFileIsKeptUnderTheTimeItWasFound) {
  testing::TempDir home;
  testing::WriteFile(home.Join("config.xml"), "garbage", 0600);
  testing::WriteFile(home.Join(kGoodConfigName), "<configuration/>", 0600);
  auto at = std::chrono::sys_days{std::chrono::January / 3 / 2027} + std::chrono::hours(11) + std::chrono::minutes(5);
  auto repair = RepairConfig(home.path(), at, /*use_good_copy=*/false);
  ASSERT_TRUE(repair.ok()) << repair.error().message();
  EXPECT_FALSE(repair->restored);
  EXPECT_EQ(repair->damaged_path, home.Join("config.xml.damaged-20270103-110500"));
  EXPECT_EQ(testing::ReadFile(repair->damaged_path), "garbage");
  EXPECT_FALSE(std::filesystem::exists(home.Join("config.xml")));
  EXPECT_EQ(testing::ReadFile(home.Join(kGoodConfigName)), "<configuration/>");  // left for later

  // Nothing to put aside: an error, and nothing is made.
  EXPECT_FALSE(RepairConfig(home.path(), at).ok());
  EXPECT_FALSE(std::filesystem::exists(home.Join("config.xml")));
}

}  // namespace
}  // namespace tavrin::syncthing
