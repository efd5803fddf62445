#pragma once
// Finding the processes a test started, through /proc.
#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/subprocess.h"
#include "testing/build_paths.h"
#include "testing/temp_dir.h"

namespace tavrin::testing {

// Live processes (zombies aside) that were given exactly this argument.
inline std::vector<pid_t> ProcessesWithArg(const std::string& arg) {
  std::vector<pid_t> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cmdline = ReadFile(entry.path().string() + "/cmdline");
    if (cmdline.find(std::string(1, '\0') + arg + '\0') == std::string::npos) continue;
    std::string stat = ReadFile(entry.path().string() + "/stat");
    auto paren = stat.rfind(')');
    if (paren == std::string::npos || paren + 2 >= stat.size() || stat[paren + 2] == 'Z') continue;
    out.push_back(std::stoi(name));
  }
  return out;
}

// The agent with the real engine, with a HOME of the test's and nothing else of this environment.
inline std::shared_ptr<base::Subprocess> StartAgentWithEngine(const std::string& home) {
  base::SubprocessOptions opts;
  opts.program = kAgentPath;
  opts.env = ChildEnv({{"HOME", home}, {"PATH", "/usr/bin:/bin"}});
  opts.inherit_env = false;
  opts.output = base::OutputMode::kCapture;
  auto child = base::Subprocess::Start(opts);
  EXPECT_TRUE(child.ok()) << (child.ok() ? "" : child.error().message());
  return child.ok() ? *child : nullptr;
}
}  // namespace tavrin::testing
