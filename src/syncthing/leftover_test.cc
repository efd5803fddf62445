// Command lines in KERN_PROCARGS2 answers, laid out as the macOS kernel writes them.
#include "syncthing/leftover.h"

#include <cstring>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tavrin::syncthing {
namespace {

using ::testing::ElementsAreArray;

// argc as a native int, the executable's path and its terminating NUL, padding NULs, each argument
// and then each environment string NUL-terminated.
std::string Answer(int argc, const std::string& path, size_t padding, const std::vector<std::string>& args,
                   const std::vector<std::string>& env) {
  std::string answer(sizeof argc, '\0');
  std::memcpy(answer.data(), &argc, sizeof argc);
  answer += path;
  answer.append(1 + padding, '\0');
  for (const auto& s : args) answer.append(s).push_back('\0');
  for (const auto& s : env) answer.append(s).push_back('\0');
  return answer;
}

const std::string kPath = "/Applications/Tavrin.app/Contents/Resources/syncthing";
const std::vector<std::string> kArgs = {"/Applications/Tavrin.app/Contents/Resources/syncthing", "serve",
                                        "--home=/Users/ana/Library/Application Support/Tavrin/engine", "--no-browser"};
const std::vector<std::string> kEnv = {"HOME=/Users/ana", "STGUIAPIKEY=k", "--home=/elsewhere"};

TEST(LeftoverProcArgs, TakesArgcWholeArgumentsAfterThePathAndItsPadding) {
  const std::string whole = Answer(4, kPath, 6, kArgs, kEnv);
  const size_t third_arg = whole.find("--home=");
  struct Case {
    const char* name;
    std::string answer;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"whole", whole, kArgs},
      {"no padding but the path's NUL", Answer(4, kPath, 0, kArgs, kEnv), kArgs},
      {"a word of padding", Answer(4, kPath, 8, kArgs, {}), kArgs},
      {"an empty argument after the first", Answer(3, kPath, 2, {"st", "", "serve"}, kEnv), {"st", "", "serve"}},
      {"argc beyond the strings present", Answer(9, kPath, 3, {"st", "serve"}, {}), {"st", "serve"}},
      {"cut inside an argument", whole.substr(0, third_arg + 20), {kArgs[0], kArgs[1]}},
      {"cut after an argument's NUL", whole.substr(0, third_arg), {kArgs[0], kArgs[1]}},
      {"cut inside the path", whole.substr(0, 12), {}},
      {"no arguments", Answer(0, kPath, 3, {}, kEnv), {}},
      {"negative argc", Answer(-1, kPath, 3, kArgs, kEnv), {}},
      {"shorter than argc", whole.substr(0, 3), {}},
      {"empty", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(ParseProcArgs2(c.answer), ElementsAreArray(c.want));
  }
}

}  // namespace
}  // namespace tavrin::syncthing
