// The engine's conflict names read back, and the names a kept conflict copy gets.
#include "syncthing/conflict_name.h"

#include <set>

#include <gtest/gtest.h>

namespace tavrin::syncthing {
namespace {

using std::chrono::sys_days;
using namespace std::chrono_literals;

constexpr std::chrono::sys_seconds At(int y, unsigned mo, unsigned d, int h, int mi, int s) {
  return sys_days(std::chrono::year(y) / mo / d) + std::chrono::hours(h) + std::chrono::minutes(mi) +
         std::chrono::seconds(s);
}

TEST(ConflictNameTest, ParsesTheEnginesNames) {
  struct Case {
    const char* name;
    const char* original;  // nullptr: not a conflict copy
    const char* device;
  };
  const Case cases[] = {
      {"report.sync-conflict-20270103-110512-ABCDEF7.docx", "report.docx", "ABCDEF7"},
      {"notes.sync-conflict-20270103-110512-ABCDEF7", "notes", "ABCDEF7"},
      {"archive.tar.sync-conflict-20270103-110512-ABCDEF7.gz", "archive.tar.gz", "ABCDEF7"},
      {".sync-conflict-20270103-110512-ABCDEF7.bashrc", ".bashrc", "ABCDEF7"},
      {"Photos/2026/img 1.sync-conflict-20270103-110512-Z2Z2Z2Z.jpg", "Photos/2026/img 1.jpg", "Z2Z2Z2Z"},
      {"a.b.c.sync-conflict-20270103-110512-ABCDEF7.txt", "a.b.c.txt", "ABCDEF7"},
      {"old.sync-conflict-20270103-110512.txt", "old.txt", ""},  // engines before device names
      // A conflict of a conflict copy: the copy it conflicts with is itself one.
      {"r.sync-conflict-20270103-110512-ABCDEF7.sync-conflict-20270104-090000-BBBBBBB.docx",
       "r.sync-conflict-20270103-110512-ABCDEF7.docx", "BBBBBBB"},
      {"report.docx", nullptr, ""},
      {"report.sync-conflict-2027013-110512-ABCDEF7.docx", nullptr, ""},   // a digit short
      {"report.sync-conflict-20271303-110512-ABCDEF7.docx", nullptr, ""},  // month 13
      {"report.sync-conflict-20270103-250512-ABCDEF7.docx", nullptr, ""},  // hour 25
      {"report.sync-conflict-20270103-110512-abcdef7.docx", nullptr, ""},  // not a device
      {"report-sync-conflict-20270103-110512-ABCDEF7.docx", nullptr, ""},
      {"dir.sync-conflict-20270103-110512-ABCDEF7.d/file.txt", nullptr, ""},  // only the last element
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = ParseConflictName(c.name);
    ASSERT_EQ(parsed.has_value(), c.original != nullptr);
    if (!parsed) continue;
    EXPECT_EQ(parsed->original, c.original);
    EXPECT_EQ(parsed->short_device, c.device);
  }
  EXPECT_EQ(ParseConflictName("x.sync-conflict-20270103-110512-ABCDEF7.txt")->time, At(2027, 1, 3, 11, 5, 12));
}

TEST(ConflictNameTest, ReadableNamesNeverTakeAnotherFile) {
  std::set<std::string> taken;
  auto is_taken = [&](const std::string& p) { return taken.count(p) > 0; };
  const auto t = At(2027, 1, 3, 23, 59, 0);
  struct Case {
    const char* original;
    const char* from;
    const char* want;
  };
  const Case cases[] = {
      {"report.docx", "Laptop", "report (from Laptop, 2027-01-03).docx"},
      {"Docs/notes", "Laptop", "Docs/notes (from Laptop, 2027-01-03)"},
      {".bashrc", "this computer", ".bashrc (from this computer, 2027-01-03)"},
      {"a.tar.gz", "Ana's Mac", "a.tar (from Ana's Mac, 2027-01-03).gz"},
      // A computer's name is free text: it never makes the name a path.
      {"x.txt", "../../etc", "x (from ..-..-etc, 2027-01-03).txt"},
  };
  for (const auto& c : cases) EXPECT_EQ(ReadableConflictName(c.original, c.from, t, is_taken), c.want);

  taken = {"report (from Laptop, 2027-01-03).docx", "report (from Laptop, 2027-01-03 2).docx"};
  EXPECT_EQ(ReadableConflictName("report.docx", "Laptop", t, is_taken), "report (from Laptop, 2027-01-03 3).docx");
}

// The names the engine's own versioning gives, so that a copy put there is listed and restored as a
// version of the file.
TEST(VersionName, AsTheEngineNamesVersions) {
  const auto t = std::chrono::sys_days(std::chrono::year(2027) / 1 / 3) + std::chrono::hours(9) +
                 std::chrono::minutes(5) + std::chrono::seconds(7);
  const std::pair<std::string, std::string> cases[] = {
      {"report.docx", ".stversions/report~20270103-090507.docx"},
      {"a/b/notes.txt", ".stversions/a/b/notes~20270103-090507.txt"},
      {"Makefile", ".stversions/Makefile~20270103-090507"},
      {"x.tar.gz", ".stversions/x.tar~20270103-090507.gz"},
      {".bashrc", ".stversions/~20270103-090507.bashrc"},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(VersionName(path, t), want) << path;
}

}  // namespace
}  // namespace tavrin::syncthing
