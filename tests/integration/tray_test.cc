// The agent process and its menu-bar helper, with stand-in desktop programs alone on PATH. Each
// test runs in a network namespace of its own (netns-run), so port 18080 is its own.

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/context.h"
#include "base/http_client.h"
#include "base/subprocess.h"
#include "testing/build_paths.h"
#include "testing/eventually.h"
#include "testing/temp_dir.h"

namespace tavrin {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;
using ::testing::HasSubstr;
using ::testing::Not;

class TrayProcess : public ::testing::Test {
 protected:
  // A stand-in that appends "name|arg|..." to the calls file.
  void Recorder(const std::string& name) {
    Program(name, "line=" + name + "\nfor a in \"$@\"; do line=\"$line|$a\"; done\nprintf '%s\\n' \"$line\" >> " +
                      bin_.Join("calls") + "\n");
  }
  void Program(const std::string& name, const std::string& body) {
    testing::WriteFile(bin_.Join(name), "#!/bin/sh\n" + body, 0755);
  }
  // The developer tools' "swift", in a folder of their own that xcode-select and xcrun name, as on a
  // Mac with the Command Line Tools.
  void Swift(const std::string& body) {
    testing::WriteFile(Toolchain("usr/bin/swift"), "#!/bin/sh\n" + body, 0755);
    Program("xcode-select", "echo " + toolchain_.path() + "\n");
    Program("xcrun", "echo " + Toolchain("usr/bin/swift") + "\n");
  }
  std::string Toolchain(const std::string& name) const { return toolchain_.Join(name); }
  std::string Calls() { return testing::ReadFile(bin_.Join("calls")); }
  std::string Log() { return testing::ReadFile(home_.Join("Library/Logs/Tavrin/agent.log")); }

  void StartAgent() {
    base::SubprocessOptions opts;
    opts.program = testing::kAgentPath;
    // No engine: reduced mode, which still runs the tray, the browser task and the helper.
    opts.env = testing::ChildEnv({{"HOME", home_.path()},
                                  {"SYNCTHING_BIN", "/nonexistent/syncthing"},
                                  {"PATH", bin_.path()},
                                  {"TMPDIR", tmp_.path()}});
    opts.inherit_env = false;
    opts.output = base::OutputMode::kCapture;
    auto child = base::Subprocess::Start(opts);
    ASSERT_TRUE(child.ok()) << child.error().message();
    agent_ = *child;
  }

  // The log's messages, without the date and source position.
  std::vector<std::string> Messages() {
    std::vector<std::string> out;
    std::istringstream in(Log());
    for (std::string line; std::getline(in, line);) {
      auto at = line.find(".cc:");
      auto colon = at == std::string::npos ? std::string::npos : line.find(": ", at);
      out.push_back(colon == std::string::npos ? line : line.substr(colon + 2));
    }
    return out;
  }

  // Runs the agent until its fallback notification is shown and checks that it carries on.
  void FallbackRun(const std::string& logged);

  void ExpectStoppedWithStatus0() {
    auto exit = agent_->WaitFor(30s);
    ASSERT_TRUE(exit.has_value());
    EXPECT_EQ(exit->String(), "exit status 0");
    auto messages = Messages();
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.back(), "[main] stopped") << Log();
  }

  testing::TempHome home_;
  testing::TempDir bin_;
  testing::TempDir tmp_;
  testing::TempDir toolchain_;
  std::shared_ptr<base::Subprocess> agent_;
};

TEST_F(TrayProcess, QuitInTheMenuBarStopsTheWholeAgent) {
  // Quit ends the helper normally once it is up; it first proves it was given the written script.
  Swift("printf '%s\\n' \"$@\" > " + bin_.Join("args") + "\necho '[tray] menu bar up'\nexit 0\n");
  StartAgent();
  ExpectStoppedWithStatus0();

  std::string script = tmp_.Join("tavrin_menubar.swift");
  EXPECT_EQ(testing::ReadFile(bin_.Join("args")), script + "\n");
  std::string source = testing::ReadFile(script);
  EXPECT_THAT(source, HasSubstr("let dashboardURL = \"http://localhost:18080\"\n"));
  EXPECT_THAT(source, HasSubstr("let iconPath = \"" + tmp_.Join("tavrin_icon.icns") + "\"\n"));
  EXPECT_EQ(testing::FileMode(script), 0600);
  EXPECT_FALSE(testing::ReadFile(tmp_.Join("tavrin_icon.icns")).empty());

  std::string log = Log();
  EXPECT_THAT(log, HasSubstr("[tray] macOS menu bar starting"));
  EXPECT_THAT(log, Not(HasSubstr("[tray] menu bar exited")));
  EXPECT_THAT(log, Not(HasSubstr("[main] shutdown signal")));
}

TEST_F(TrayProcess, KilledHelperIsLoggedAndStopsTheAgent) {
  std::string pid_file = bin_.Join("pid");
  Swift("echo '[tray] menu bar up'\necho $$ > " + pid_file + ".new && /bin/mv " + pid_file + ".new " + pid_file +
        "\nexec /bin/sleep 600\n");
  StartAgent();
  ASSERT_TRUE(Eventually([&] { return !testing::ReadFile(pid_file).empty() || agent_->Exited(); }, 30s));
  ASSERT_FALSE(agent_->Exited()) << agent_->Output();
  ASSERT_EQ(kill(std::stoi(testing::ReadFile(pid_file)), SIGKILL), 0);
  ExpectStoppedWithStatus0();

  auto messages = Messages();
  auto exited = std::find(messages.begin(), messages.end(), "[tray] menu bar exited: signal: killed");
  EXPECT_NE(exited, messages.end()) << Log();
}

// The helper waits for its standard input to end, as the real one does. Killed outright, the agent
// runs nothing of its own, yet the helper ends: launchd's next agent finds no item beside its own.
TEST_F(TrayProcess, HelperEndsWithTheAgentEvenWhenTheAgentIsKilled) {
  std::string pid_file = bin_.Join("pid");
  std::string marker = bin_.Join("end of input");
  Swift("echo '[tray] menu bar up'\necho $$ > " + pid_file + ".new && /bin/mv " + pid_file + ".new " + pid_file +
        "\n/bin/cat > /dev/null\necho seen > '" + marker + "'\n");
  StartAgent();
  ASSERT_TRUE(Eventually([&] { return !testing::ReadFile(pid_file).empty() || agent_->Exited(); }, 30s));
  pid_t helper = std::stoi(testing::ReadFile(pid_file));
  ASSERT_TRUE(Eventually([&] { return Log().find("[tray] menu bar up") != std::string::npos; }, 30s)) << Log();
  // Its input stays open while the agent runs.
  ASSERT_FALSE(agent_->Exited()) << Log();
  EXPECT_EQ(::kill(helper, 0), 0);
  EXPECT_EQ(testing::ReadFile(marker), "");

  ASSERT_TRUE(agent_->Signal(SIGKILL).ok());
  EXPECT_TRUE(Eventually([&] { return testing::ReadFile(marker) == "seen\n"; }, 30s));
  // No child of ours any more: gone once whoever adopted it has reaped it.
  EXPECT_TRUE(Eventually([&] { return ::kill(helper, 0) != 0; }, 30s));
  if (::kill(helper, 0) == 0) ::kill(helper, SIGKILL);
  EXPECT_EQ(agent_->Wait().String(), "signal: killed");
}

// Without the developer tools, or with a swift that cannot start the helper, the agent shows one
// notification and carries on.
TEST_F(TrayProcess, WithoutAWorkingSwiftOneNotificationAndTheAgentCarriesOn) {
  struct Case {
    std::string xcode_select;  // the stand-in's body; none when empty
    std::string swift;         // the toolchain's, named by xcrun; none when empty
    std::string logged;
  } cases[] = {
      {"", "", "[tray] swift not found, using notification fallback"},
      {"echo 'xcode-select: error: unable to get active developer directory' >&2\nexit 2\n", "",
       "[tray] swift not found, using notification fallback"},
      {"", "echo 'error: cannot find type in scope' >&2\nexit 1\n",
       "[tray] menu bar did not start (exit status 1), using notification fallback"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.logged);
    if (!c.swift.empty()) Swift(c.swift);
    if (!c.xcode_select.empty()) Program("xcode-select", c.xcode_select);
    // The shim in /usr/bin, which would ask to install the developer tools.
    Program("swift", "echo shim >> " + bin_.Join("shim") + "\n");
    FallbackRun(c.logged);
    if (HasFatalFailure()) return;
    EXPECT_EQ(testing::ReadFile(bin_.Join("shim")), "");
    for (const char* name : {"xcode-select", "xcrun", "swift", "calls"}) std::remove(bin_.Join(name).c_str());
    std::remove(Toolchain("usr/bin/swift").c_str());
    std::remove(home_.Join("Library/Logs/Tavrin/agent.log").c_str());
  }
}

void TrayProcess::FallbackRun(const std::string& logged) {
  Recorder("notify-send");
  Recorder("xdg-open");
  StartAgent();
  // Both the browser and the notification, in either order; the fallback is logged before the latter.
  ASSERT_TRUE(Eventually(
      [&] {
        std::string calls = Calls();
        return (calls.find("xdg-open|") != std::string::npos && calls.find("notify-send|") != std::string::npos) ||
               agent_->Exited();
      },
      30s))
      << Log() << Calls();
  ASSERT_FALSE(agent_->Exited()) << agent_->Output();

  std::string log = Log();
  EXPECT_THAT(log, HasSubstr(logged));
  EXPECT_THAT(log, Not(HasSubstr("[tray] menu bar exited")));
  EXPECT_THAT(log, HasSubstr("[tray] macOS fallback — dashboard at http://localhost:18080"));
  EXPECT_THAT(log, HasSubstr("[main] opening browser: http://localhost:18080"));
  // The notification comes exactly once.
  std::string calls = Calls();
  EXPECT_THAT(calls, HasSubstr("notify-send|Tavrin is running|Open http://localhost:18080\n"));
  EXPECT_THAT(calls, HasSubstr("xdg-open|http://localhost:18080\n"));
  EXPECT_EQ(std::count(calls.begin(), calls.end(), '\n'), 2) << calls;

  // Still serving: the tray-status endpoint reads the tray manager.
  base::HttpClient::Options o;
  o.proxy_from_environment = false;
  o.timeout = 5s;
  base::HttpClient client(o);
  base::HttpRequest req;
  req.url = "http://127.0.0.1:18080/ui/tray-status";
  auto resp = client.Do(*base::Context::Background(), req);
  ASSERT_TRUE(resp.ok()) << resp.error().message();
  EXPECT_EQ(resp->status, 200);
  EXPECT_THAT(resp->body, HasSubstr("\"status\":\"Not logged in\",\"notify\":\"\""));

  ASSERT_TRUE(agent_->Signal(SIGTERM).ok());
  ExpectStoppedWithStatus0();
}

}  // namespace
}  // namespace tavrin
