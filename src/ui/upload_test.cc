// Uploads from the page: where they may go, what they are called, and that they reach disk whole.
#include "ui/upload.h"

#include <unistd.h>

#include <filesystem>
#include <set>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "syncthing/client.h"
#include "testing/eventually.h"
#include "testing/fake_engine.h"
#include "testing/json_call.h"
#include "testing/temp_dir.h"
#include "ui/test_util.h"

namespace tavrin::ui {
namespace {

std::string Escape(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) != 0 || c == '-' || c == '_' || c == '.') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

std::string Target(std::string_view dir, std::string_view name) {
  return "/ui/files/upload?path=" + Escape(dir) + "&name=" + Escape(name);
}

std::set<std::string> Names(const std::string& dir) {
  std::set<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

TEST(UploadNames, CleanedAndNumbered) {
  const std::pair<std::string, std::string> cleaned[] = {
      {"a.txt", "a.txt"}, {"../../etc/passwd", "passwd"}, {"C:\\Users\\x\\b.doc", "b.doc"}, {"dir/", ""}, {"..", ""},
      {".", ""},          {"a\nb\x7f.txt", "ab.txt"},     {"Ünïcode ✓.md", "Ünïcode ✓.md"},
  };
  for (const auto& [in, want] : cleaned) EXPECT_EQ(CleanUploadName(in), want) << in;

  const std::tuple<std::string, int, std::string> numbered[] = {
      {"a.txt", 1, "a.txt"},     {"a.txt", 2, "a (2).txt"},     {"archive.tar.gz", 3, "archive.tar (3).gz"},
      {"noext", 2, "noext (2)"}, {".hidden", 2, ".hidden (2)"}, {"a.b.", 2, "a.b (2)."},
  };
  for (const auto& [name, n, want] : numbered) EXPECT_EQ(NumberedName(name, n), want) << name << " " << n;
}

class Upload : public ::testing::Test {
 protected:
  void SetUp() override {
    sync_ = root_.Join("Sync");
    ASSERT_TRUE(base::MkdirAll(sync_ + "/sub", 0755).ok());
    // Shares the folder's name as a prefix, so only a whole-component check keeps it out.
    ASSERT_TRUE(base::MkdirAll(root_.Join("Sync2"), 0755).ok());
    testing::FakeEngineFolder f;
    f.id = "f1";
    f.label = "Sync";
    f.path = sync_ + "/";
    engine_.AddFolder(f);
    provider_.client = &client_;
    run_.Start();
  }

  Response Post(const std::string& target, const std::string& body) {
    return Do(run_.port, Req{"POST", target, {{"Content-Type", "application/octet-stream"}}, body, {}, {}});
  }

  testing::TempHome home_;
  testing::TempDir root_;
  std::string sync_;
  testing::FakeEngine engine_;
  syncthing::Client client_{engine_.base_url(), engine_.api_key()};
  ScriptedProvider provider_;
  Running run_{&provider_};
};

TEST_F(Upload, RefusesWhatItCannotStore) {
  struct Case {
    std::string method, target;
    int status;
    std::string answer;
  };
  const Case cases[] = {
      {"GET", Target(sync_, "a.txt"), 405, "method not allowed\n"},
      {"POST", "/ui/files/upload?name=a.txt", 400, "Choose a folder to upload into\n"},
      {"POST", Target("Sync", "a.txt"), 400, "Choose a folder to upload into\n"},
      {"POST", Target(sync_ + "/sub/..", "a.txt"), 400, "Choose a folder to upload into\n"},
      {"POST", Target(sync_, ""), 400, "The file needs a name\n"},
      {"POST", Target(sync_, ".."), 400, "The file needs a name\n"},
      {"POST", Target(sync_, "x/"), 400, "The file needs a name\n"},
      {"POST", Target(root_.path(), "a.txt"), 403, "Uploads go only into synced folders\n"},
      {"POST", Target(root_.Join("Sync2"), "a.txt"), 403, "Uploads go only into synced folders\n"},
      {"POST", Target("/", "a.txt"), 403, "Uploads go only into synced folders\n"},
      {"POST", Target(sync_ + "/missing", "a.txt"), 404, "That folder does not exist\n"},
  };
  for (const auto& c : cases) {
    Response r = Do(run_.port, Req{c.method, c.target, {}, std::string("data"), {}, {}});
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(r.body, c.answer) << c.method << " " << c.target;
  }

  // Past 4 GiB the answer comes before any of the body is read.
  Conn big(run_.port);
  big.Send("POST " + Target(sync_, "big.bin") + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(run_.port) + "\r\n" +
           testutil::TokenLine(run_.port) + "Content-Length: 4294967297\r\n\r\nfirst bytes");
  std::string answer = big.ReadToClose();
  EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 413") << answer;
  EXPECT_NE(answer.find("That is too large to upload at once (at most 4 GiB)"), std::string::npos) << answer;

  engine_.server().Handle("GET", "/rest/config",
                          [](const testing::RecordedRequest&) { return testing::FakeResponse(500, "down"); });
  Response down = Post(Target(sync_, "a.txt"), "data");
  EXPECT_EQ(down.status, 502);
  EXPECT_EQ(down.body.rfind("Can't reach the sync engine: ", 0), 0u) << down.body;

  EXPECT_EQ(Names(sync_), (std::set<std::string>{"sub"}));
}

TEST_F(Upload, StoresWholeFilesUnderFreeNames) {
  // Larger than the bound on other bodies, so it must have been streamed.
  std::string large(3 << 20, '\0');
  for (std::size_t i = 0; i < large.size(); i++) large[i] = static_cast<char>(i * 7 % 251);
  struct Case {
    std::string dir, name, body, stored;
  };
  const Case cases[] = {
      {sync_, "notes.txt", "first", "notes.txt"},           {sync_, "notes.txt", "second", "notes (2).txt"},
      {sync_, "../../notes.txt", "third", "notes (3).txt"}, {sync_, "empty", "", "empty"},
      {sync_ + "/sub", "large.bin", large, "large.bin"},
  };
  for (const auto& c : cases) {
    Response r = Post(Target(c.dir, c.name), c.body);
    ASSERT_EQ(r.status, 201) << c.name << ": " << r.body;
    auto j = nlohmann::json::parse(r.body);
    EXPECT_EQ(j["name"], c.stored);
    EXPECT_EQ(j["path"], c.dir + "/" + c.stored);
    auto content = base::ReadFile(c.dir + "/" + c.stored);
    ASSERT_TRUE(content.ok()) << c.stored;
    EXPECT_TRUE(*content == c.body) << c.stored << " differs";
  }
  EXPECT_EQ(Names(sync_), (std::set<std::string>{"empty", "notes (2).txt", "notes (3).txt", "notes.txt", "sub"}));
  EXPECT_EQ(Names(sync_ + "/sub"), (std::set<std::string>{"large.bin"}));
}

// A synced link ("drop -> ../../.config/autostart") is no way out of the folder.
TEST_F(Upload, NeverFollowsALink) {
  const std::string outside = root_.Join("outside");
  ASSERT_TRUE(base::MkdirAll(outside, 0755).ok());
  ASSERT_EQ(::symlink(outside.c_str(), (sync_ + "/drop").c_str()), 0);
  ASSERT_EQ(::symlink("../../outside", (sync_ + "/sub/deeper").c_str()), 0);
  for (const std::string& dir : {sync_ + "/drop", sync_ + "/sub/deeper"}) {
    Response r = Post(Target(dir, "run.desktop"), "[Desktop Entry]");
    EXPECT_EQ(r.status, 403) << dir;
    EXPECT_EQ(r.body, "Uploads never follow links out of a synced folder\n");
  }
  EXPECT_TRUE(Names(outside).empty());

  // A folder that is itself a link is the user's choice, and is used.
  const std::string linked = root_.Join("Linked");
  ASSERT_EQ(::symlink(sync_.c_str(), linked.c_str()), 0);
  testing::FakeEngineFolder f;
  f.id = "f2";
  f.label = "Linked";
  f.path = linked;
  engine_.AddFolder(f);
  Response ok = Post(Target(linked + "/sub", "a.txt"), "data");
  EXPECT_EQ(ok.status, 201) << ok.body;
  EXPECT_EQ(testing::ReadFile(sync_ + "/sub/a.txt"), "data");
}

TEST_F(Upload, BodyCutShortLeavesNothing) {
  bool temp_seen = false;
  {
    Conn c(run_.port);
    c.Send("POST " + Target(sync_, "cut.bin") + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(run_.port) + "\r\n" +
           testutil::TokenLine(run_.port) + "Content-Length: 1000000\r\n\r\n" + std::string(1000, 'x'));
    // The server is writing once its temporary file exists; then the client goes away.
    temp_seen = testing::Eventually([&] { return Names(sync_).size() > 1; }, std::chrono::seconds(60));
  }
  EXPECT_TRUE(temp_seen);
  EXPECT_TRUE(
      testing::Eventually([&] { return Names(sync_) == std::set<std::string>{"sub"}; }, std::chrono::seconds(60)));
}

}  // namespace
}  // namespace tavrin::ui
