#pragma once
// The agent process with no engine anywhere: it runs in reduced mode, its dashboard on the stub
// provider, with nothing of this machine's environment.
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "base/subprocess.h"
#include "testing/build_paths.h"
#include "testing/temp_dir.h"

namespace tavrin::testing {

inline std::shared_ptr<base::Subprocess> StartAgentWithoutEngine(const std::string& home) {
  base::SubprocessOptions opts;
  opts.program = kAgentPath;
  opts.env = ChildEnv({{"HOME", home}, {"SYNCTHING_BIN", "/nonexistent/syncthing"}, {"PATH", "/nonexistent"}});
  opts.inherit_env = false;
  opts.output = base::OutputMode::kCapture;
  auto child = base::Subprocess::Start(opts);
  EXPECT_TRUE(child.ok()) << (child.ok() ? "" : child.error().message());
  return child.ok() ? *child : nullptr;
}

}  // namespace tavrin::testing
