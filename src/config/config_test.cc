// Settings from env files and the environment: defaults, precedence, empty values, a malformed
// file, the data directory's mode and an unusable home.
#include "config/config.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/build_info.h"
#include "testing/temp_dir.h"

namespace tavrin::config {
namespace {

using testing::ScopedEnv;
using testing::TempDir;
using testing::TempHome;
using testing::WriteFile;

// Runs each test from an empty working directory with none of the settings in the environment.
class ConfigTest : public ::testing::Test {
 protected:
  ConfigTest() : previous_cwd_(getcwd(nullptr, 0)) { EXPECT_EQ(chdir(cwd_.path().c_str()), 0); }
  ~ConfigTest() override {
    EXPECT_EQ(chdir(previous_cwd_), 0);
    free(previous_cwd_);
  }

  std::string DataDir() const { return home_.Join("Library/Application Support/Tavrin"); }

  TempHome home_;
  TempDir cwd_;
  char* previous_cwd_;
  ScopedEnv server_{"WENDRAKE_SERVER_URL", std::nullopt};
  ScopedEnv downloads_{"WENDRAKE_DOWNLOADS_URL", std::nullopt};
  ScopedEnv token_{"WENDRAKE_AUTH_TOKEN", std::nullopt};
};

TEST_F(ConfigTest, DefaultsWithoutFilesOrVariables) {
  auto cfg = Load();
  ASSERT_TRUE(cfg.ok()) << cfg.error().message();
  EXPECT_EQ(cfg->server_url, base::kDefaultServerURL);
  EXPECT_EQ(cfg->downloads_url, base::kDefaultDownloadsURL);
  EXPECT_EQ(cfg->auth_token, "");
  EXPECT_EQ(cfg->syncthing_port, 8384);
  EXPECT_EQ(cfg->data_dir, DataDir());
  EXPECT_EQ(cfg->syncthing_data_dir, DataDir() + "/syncthing");
  EXPECT_EQ(cfg->syncthing_api_key, "");
  EXPECT_EQ(testing::FileMode(DataDir()), 0700);
}

TEST_F(ConfigTest, SourcesApplyInPrecedenceOrder) {
  setenv("WENDRAKE_SERVER_URL", "https://from-env", 1);
  setenv("WENDRAKE_DOWNLOADS_URL", "https://downloads-from-env", 1);
  WriteFile(cwd_.Join(".env"),
            "WENDRAKE_SERVER_URL=https://from-dotenv\n"
            "WENDRAKE_DOWNLOADS_URL=https://downloads-from-dotenv\n"
            "WENDRAKE_AUTH_TOKEN=token-from-dotenv\n");
  WriteFile(DataDir() + "/wendrake.env", "WENDRAKE_SERVER_URL=https://from-data-dir\n");

  auto cfg = Load();
  ASSERT_TRUE(cfg.ok());
  EXPECT_EQ(cfg->server_url, "https://from-data-dir");          // data dir file beats the environment
  EXPECT_EQ(cfg->downloads_url, "https://downloads-from-env");  // environment beats .env
  EXPECT_EQ(cfg->auth_token, "token-from-dotenv");              // .env fills what is missing
}

TEST_F(ConfigTest, EmptyValueTakesTheDefault) {
  setenv("WENDRAKE_SERVER_URL", "", 1);
  // Present but empty still blocks .env, and then the default applies.
  WriteFile(cwd_.Join(".env"), "WENDRAKE_SERVER_URL=https://from-dotenv\n");
  auto cfg = Load();
  ASSERT_TRUE(cfg.ok());
  EXPECT_EQ(cfg->server_url, base::kDefaultServerURL);
}

TEST_F(ConfigTest, MalformedFileContributesNothingOthersStillApply) {
  WriteFile(DataDir() + "/wendrake.env", "WENDRAKE_AUTH_TOKEN=abc\nthis line is broken\n");
  WriteFile(cwd_.Join(".env"), "WENDRAKE_SERVER_URL=https://from-dotenv\n");
  auto cfg = Load();
  ASSERT_TRUE(cfg.ok());
  EXPECT_EQ(cfg->auth_token, "");
  EXPECT_EQ(cfg->server_url, "https://from-dotenv");
}

TEST_F(ConfigTest, ExistingDataDirKeepsItsMode) {
  WriteFile(DataDir() + "/marker", "");
  ASSERT_EQ(chmod(DataDir().c_str(), 0755), 0);
  ASSERT_TRUE(Load().ok());
  EXPECT_EQ(testing::FileMode(DataDir()), 0755);
}

TEST_F(ConfigTest, UnusableHomeIsAnError) {
  {
    ScopedEnv no_home("HOME", std::nullopt);
    auto cfg = Load();
    ASSERT_FALSE(cfg.ok());
    EXPECT_EQ(cfg.error().message(), "data dir: $HOME is not defined");
  }
  // A HOME where the data directory cannot be made: "Library" is a file.
  WriteFile(home_.Join("Library"), "");
  auto cfg = Load();
  ASSERT_FALSE(cfg.ok());
  EXPECT_EQ(cfg.error().message().rfind("data dir: create data dir: ", 0), 0u) << cfg.error().message();
}

}  // namespace
}  // namespace tavrin::config
