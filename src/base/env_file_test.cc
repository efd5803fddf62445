// Env-file parsing and its errors naming the line, and loading that keeps or overrides variables
// and sets nothing from a bad or missing file.
#include "base/env_file.h"

#include <cstdlib>

#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace tavrin::base {
namespace {

using Vars = std::vector<std::pair<std::string, std::string>>;

TEST(EnvFileTest, Parses) {
  struct Case {
    const char* name;
    std::string content;
    Vars want;
  };
  const Case cases[] = {
      {"empty", "", {}},
      {"comments and blank lines", "# top\n\n   \n  # indented\nA=1\n", {{"A", "1"}}},
      {"export prefix and spaces around =",
       "export A = 1\n  export\tB=2\nexport=3\n",
       {{"A", "1"}, {"B", "2"}, {"export", "3"}}},
      {"unquoted trimmed, inline comment removed",
       "A=  some value  # note\nB=a#b\nC= #only comment\nD=\n",
       {{"A", "some value"}, {"B", "a#b"}, {"C", ""}, {"D", ""}}},
      {"single quotes literal",
       "A='  $x \\n # not a comment '\nB='it\"s' # c\n",
       {{"A", "  $x \\n # not a comment "}, {"B", "it\"s"}}},
      {"double quote escapes", R"(A="a\nb\tc\"d\\e\$f # in")", {{"A", "a\nb\tc\"d\\e\\$f # in"}}},
      {"empty quotes", "A=''\nB=\"\"\n", {{"A", ""}, {"B", ""}}},
      {"crlf and no final newline", "A=1\r\nB=\"2\"\r\nC=3", {{"A", "1"}, {"B", "2"}, {"C", "3"}}},
      {"dots and underscores in keys", "_a.b_1=x\n", {{"_a.b_1", "x"}}},
      {"first = splits", "URL=http://h/?a=b\n", {{"URL", "http://h/?a=b"}}},
      {"repeated key kept in order", "A=1\nA=2\n", {{"A", "1"}, {"A", "2"}}},
  };
  for (const Case& c : cases) {
    auto got = ParseEnvFile(c.content);
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

TEST(EnvFileTest, RejectsBadLinesNamingTheLine) {
  struct Case {
    std::string content;
    std::string want_error;
  };
  const Case cases[] = {
      {"A=1\njust words\n", "line 2: expected KEY=VALUE"},
      {"# c\n\n1A=x\n", "line 3: invalid key \"1A\""},
      {"A-B=x\n", "line 1: invalid key \"A-B\""},
      {"=x\n", "line 1: invalid key \"\""},
      {"A='open\n", "line 1: unterminated single quote"},
      {"A=\"open\\\"\n", "line 1: unterminated double quote"},
      {"A=1\nB='x' junk\n", "line 2: unexpected text after closing quote"},
      {"A=\"x\"y\n", "line 1: unexpected text after closing quote"},
  };
  for (const Case& c : cases) {
    auto got = ParseEnvFile(c.content);
    ASSERT_FALSE(got.ok()) << c.content;
    EXPECT_EQ(got.error().message(), c.want_error) << c.content;
  }
}

TEST(EnvFileTest, LoadKeepsPresentVariablesUnlessOverriding) {
  testing::TempDir dir;
  std::string path = dir.Join("env");
  testing::WriteFile(path, "TAVRIN_EF_SET=file\nTAVRIN_EF_EMPTY=file\nTAVRIN_EF_NEW=file\n");
  for (bool override : {false, true}) {
    SCOPED_TRACE(override ? "override" : "no override");
    testing::ScopedEnv set("TAVRIN_EF_SET", "env");
    testing::ScopedEnv empty("TAVRIN_EF_EMPTY", "");
    testing::ScopedEnv fresh("TAVRIN_EF_NEW", std::nullopt);
    LoadEnvFile(path, override);
    EXPECT_STREQ(std::getenv("TAVRIN_EF_SET"), override ? "file" : "env");
    EXPECT_STREQ(std::getenv("TAVRIN_EF_EMPTY"), override ? "file" : "");
    EXPECT_STREQ(std::getenv("TAVRIN_EF_NEW"), "file");
  }
}

TEST(EnvFileTest, LoadOfABadOrMissingFileSetsNothing) {
  testing::TempDir dir;
  testing::WriteFile(dir.Join("bad"), "TAVRIN_EF_A=1\nTAVRIN_EF_B=2\nnot a pair\nTAVRIN_EF_C=3\n");
  testing::ScopedEnv a("TAVRIN_EF_A", std::nullopt);
  testing::ScopedEnv b("TAVRIN_EF_B", std::nullopt);
  testing::ScopedEnv c("TAVRIN_EF_C", std::nullopt);
  LoadEnvFile(dir.Join("bad"), true);
  LoadEnvFile(dir.Join("missing"), true);
  for (const char* name : {"TAVRIN_EF_A", "TAVRIN_EF_B", "TAVRIN_EF_C"}) {
    EXPECT_EQ(std::getenv(name), nullptr) << name;
  }
}

}  // namespace
}  // namespace tavrin::base
