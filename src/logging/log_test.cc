// The log file's start, source positions, rotation above 5 MiB, appending across runs, the
// fan-out's order, and the fallbacks when no log folder or home is usable.
#include "logging/log.h"

#include <sys/stat.h>

#include <regex>
#include <sstream>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/mutex.h"
#include "testing/temp_dir.h"

namespace tavrin::logging {
namespace {

using testing::FileMode;
using testing::ReadFile;
using testing::TempHome;
using testing::WriteFile;

const std::string kSeparator = "══════════════════════════════════════";

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Strips "YYYY/MM/DD HH:MM:SS file.cc:N: " after checking its shape.
std::string Message(const std::string& line) {
  static const std::regex kPrefix(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} [a-z_]+\.cc:\d+: )");
  std::smatch m;
  if (!std::regex_search(line, m, kPrefix)) return "<bad prefix> " + line;
  return m.suffix();
}

class RecordingAppender : public LogAppender {
 public:
  void AppendLog(std::string line) override {
    base::MutexLock lock(mu_);
    lines_.push_back(std::move(line));
  }
  std::vector<std::string> lines() {
    base::MutexLock lock(mu_);
    return lines_;
  }

 private:
  base::Mutex mu_;
  std::vector<std::string> lines_ GUARDED_BY(mu_);
};

class LoggingTest : public ::testing::Test {
 protected:
  std::string LogPath() const { return home_.Join("Library/Logs/Tavrin/agent.log"); }
  TempHome home_;
};

TEST_F(LoggingTest, FreshFileStartsWithSeparatorAndPathAndKeepsSourcePositions) {
  auto file = SetupLogging();
  ASSERT_NE(file, nullptr);
  TLOG("[main] server: {}", "https://example");
  int line = __LINE__ - 1;
  file.reset();

  auto lines = Lines(ReadFile(LogPath()));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(Message(lines[0]), kSeparator);
  EXPECT_EQ(Message(lines[1]), "log: " + LogPath());
  EXPECT_THAT(lines[2],
              ::testing::EndsWith(" log_test.cc:" + std::to_string(line) + ": [main] server: https://example"));
  EXPECT_EQ(FileMode(LogPath()), 0640);
  EXPECT_EQ(FileMode(home_.Join("Library/Logs/Tavrin")), 0750);
}

TEST_F(LoggingTest, RotatesOnlyAboveFiveMebibytes) {
  struct Case {
    size_t size;
    bool rotated;
  } cases[] = {{5242881, true}, {5242880, false}};
  for (const auto& c : cases) {
    std::remove((LogPath() + ".old").c_str());
    WriteFile(LogPath(), std::string(c.size, 'x'), 0640);
    auto file = SetupLogging();
    ASSERT_NE(file, nullptr);
    file.reset();
    std::string current = ReadFile(LogPath());
    if (c.rotated) {
      EXPECT_EQ(ReadFile(LogPath() + ".old").size(), c.size);
      EXPECT_EQ(Message(Lines(current).at(0)), kSeparator);
    } else {
      EXPECT_EQ(FileMode(LogPath() + ".old"), -1);
      EXPECT_EQ(current.substr(0, c.size), std::string(c.size, 'x'));
      EXPECT_GT(current.size(), c.size);
    }
  }
}

TEST_F(LoggingTest, SecondRunAppends) {
  SetupLogging().reset();
  SetupLogging().reset();
  auto lines = Lines(ReadFile(LogPath()));
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(Message(lines[0]), kSeparator);
  EXPECT_EQ(Message(lines[1]), "log: " + LogPath());
  EXPECT_EQ(Message(lines[2]), kSeparator);
  EXPECT_EQ(Message(lines[3]), "log: " + LogPath());
}

TEST_F(LoggingTest, FanOutSeesOnlyLaterLinesInFileOrder) {
  auto file = SetupLogging();
  ASSERT_NE(file, nullptr);
  TLOG("[main] before fan-out");
  RecordingAppender appender;
  InstallFanOut(std::make_shared<UiLogWriter>(&appender));
  TLOG("[ui] two trailing newlines\n\n");
  TLOG("[ui] embedded\nnewline");
  file.reset();

  auto entries = appender.lines();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(Message(entries[0]), "[ui] two trailing newlines");
  EXPECT_EQ(Message(entries[1]), "[ui] embedded\nnewline");
  std::string text = ReadFile(LogPath());
  EXPECT_NE(text.find("[ui] two trailing newlines\n\n"), std::string::npos);
  EXPECT_LT(text.find("[ui] two trailing"), text.find("[ui] embedded"));
}

TEST_F(LoggingTest, UnusableLogFolderFallsBackToStderr) {
  WriteFile(home_.Join("Library"), "not a directory");
  EXPECT_EQ(SetupLogging(), nullptr);
  TLOG("[main] still logs");  // must not crash
}

TEST(LogDirTest, UsesTmpdirWithoutHome) {
  testing::ScopedEnv no_home("HOME", std::nullopt);
  {
    testing::ScopedEnv tmp("TMPDIR", "/var/tmp/x");
    EXPECT_EQ(LogDir(), "/var/tmp/x");
  }
  testing::ScopedEnv tmp("TMPDIR", "");
  EXPECT_EQ(LogDir(), "/tmp");
}

}  // namespace
}  // namespace tavrin::logging
