// The engine's API key made once and kept, the device ID rewritten with the file's mode kept, and
// write failures returned.
#include "syncthing/state.h"

#include <sys/stat.h>

#include <regex>

#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace tavrin::syncthing {
namespace {

using testing::FileMode;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

const std::regex kNewKeyFile(R"(\{\n  "api_key": "[0-9a-f]{64}"\n\})");

TEST(EngineStateTest, MakesKeyWhenNoUsableKeyIsStored) {
  struct Case {
    const char* name;
    std::optional<std::string> content;  // none: no file
  };
  const Case cases[] = {
      {"no file", std::nullopt},       {"empty key, device ID dropped", R"({"api_key": "", "device_id": "OLD"})"},
      {"not JSON", "{api_key: abc"},   {"key of the wrong type", R"({"api_key": 42})"},
      {"not an object", R"(["abc"])"}, {"null", "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string path = dir.Join("st_state.json");
    if (c.content) WriteFile(path, *c.content, 0600);

    auto key = LoadOrCreateAPIKey(dir.path());
    ASSERT_TRUE(key.ok()) << key.error().message();
    EXPECT_TRUE(std::regex_match(*key, std::regex("[0-9a-f]{64}"))) << *key;
    std::string written = ReadFile(path);
    EXPECT_TRUE(std::regex_match(written, kNewKeyFile)) << written;
    EXPECT_NE(written.find(*key), std::string::npos);
    EXPECT_EQ(FileMode(path), 0600);
  }
}

TEST(EngineStateTest, NewKeysDiffer) {
  TempDir a, b;
  auto ka = LoadOrCreateAPIKey(a.path());
  auto kb = LoadOrCreateAPIKey(b.path());
  ASSERT_TRUE(ka.ok() && kb.ok());
  EXPECT_NE(*ka, *kb);
}

TEST(EngineStateTest, StoredKeyOfAnyFormIsUsedAndFileLeftAlone) {
  struct Case {
    std::string content;
    std::string key;
  };
  const Case cases[] = {
      {R"({"api_key":"x"})", "x"},
      {R"({"api_key": "Not Hex! ключ", "device_id": "D", "extra": 1})", "Not Hex! ключ"},
      {R"({"API_KEY": "matched regardless of case"})", "matched regardless of case"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    TempDir dir;
    std::string path = dir.Join("st_state.json");
    WriteFile(path, c.content, 0644);
    auto key = LoadOrCreateAPIKey(dir.path());
    ASSERT_TRUE(key.ok()) << key.error().message();
    EXPECT_EQ(*key, c.key);
    EXPECT_EQ(ReadFile(path), c.content);
    EXPECT_EQ(FileMode(path), 0644);
  }
}

TEST(EngineStateTest, SaveDeviceIDRewritesInFixedFormatAndKeepsMode) {
  TempDir dir;
  std::string path = dir.Join("st_state.json");
  WriteFile(path, R"({"extra": true, "device_id": "OLD", "api_key": "K"})", 0640);

  ASSERT_TRUE(SaveDeviceID(dir.path(), "NEW-ID").ok());
  EXPECT_EQ(ReadFile(path), "{\n  \"api_key\": \"K\",\n  \"device_id\": \"NEW-ID\"\n}");
  EXPECT_EQ(FileMode(path), 0640);

  ASSERT_TRUE(SaveDeviceID(dir.path(), "").ok());
  EXPECT_EQ(ReadFile(path), "{\n  \"api_key\": \"K\"\n}");

  auto key = LoadOrCreateAPIKey(dir.path());
  ASSERT_TRUE(key.ok());
  EXPECT_EQ(*key, "K");
}

TEST(EngineStateTest, SaveDeviceIDWithoutUsableFile) {
  for (const char* content : {"", "garbage"}) {
    SCOPED_TRACE(content);
    TempDir dir;
    std::string path = dir.Join("st_state.json");
    if (*content != '\0') WriteFile(path, content, 0600);
    ASSERT_TRUE(SaveDeviceID(dir.path(), "DEV").ok());
    EXPECT_EQ(ReadFile(path), "{\n  \"api_key\": \"\",\n  \"device_id\": \"DEV\"\n}");
    EXPECT_EQ(FileMode(path), 0600);

    // The next start finds no key and makes one; the device ID goes with the old record.
    auto key = LoadOrCreateAPIKey(dir.path());
    ASSERT_TRUE(key.ok());
    EXPECT_TRUE(std::regex_match(ReadFile(path), kNewKeyFile));
  }
}

TEST(EngineStateTest, WriteFailuresAreReturned) {
  TempDir dir;
  std::string missing = dir.Join("no/such/dir");
  auto key = LoadOrCreateAPIKey(missing);
  ASSERT_FALSE(key.ok());
  EXPECT_EQ(key.error().message(), "open " + missing + "/st_state.json: No such file or directory");
  EXPECT_FALSE(SaveDeviceID(missing, "D").ok());
}

}  // namespace
}  // namespace tavrin::syncthing
