// The menu-bar manager: status lines, notifications, the browser, the helper's files and life with
// a stand-in "swift", the fallback without a helper, and the progress monitor.
#include "tray/manager.h"
#include "testing/build_paths.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <regex>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/fs.h"
#include "testing/eventually.h"
#include "testing/log_capture.h"
#include "testing/stand_ins.h"
#include "testing/temp_dir.h"

namespace tavrin::tray {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;
using ::testing::HasSubstr;

using Desktop = testing::StandIns;

TEST(ManagerStatus, SyncProgressBecomesTheStatusLineAndRepeatsAreNotLogged) {
  struct Case {
    double pct;
    std::string want;
  } cases[] = {
      {0, "Syncing 0%"}, {42.4, "Syncing 42%"}, {99.6, "Syncing 100%"}, {100, "Up to date ✓"}, {250, "Up to date ✓"},
  };
  for (const auto& c : cases) {
    // A new manager for each case, so that the first call is a real change from "Starting..." and
    // is logged; the second call repeats the text and must not be.
    Manager m({});
    EXPECT_EQ(m.TrayStatus().status, "Starting...");
    testing::LogCapture log;
    m.SetSyncProgress(c.pct);
    m.SetSyncProgress(c.pct);
    // The 99.6 case pins the threshold to the raw value: it rounds to "Syncing 100%" but is not
    // yet "Up to date ✓".
    EXPECT_EQ(m.TrayStatus().status, c.want) << c.pct;
    EXPECT_EQ(log.Count("[tray] status: " + c.want), 1) << c.pct;
  }
}

TEST(ManagerNotify, TextReachesTheDesktopProgramQuoted) {
  struct Case {
    std::string os, program, want;
  } cases[] = {
      // AppleScript: the double quote and the backslash escaped, inside double quotes.
      {"darwin", "osascript", R"(osascript|-e|display notification "say \"hi\" \\ bye" with title "Tavrin")"},
      // notify-send takes each as an argument of its own: nothing to escape.
      {"linux", "notify-send", R"(notify-send|Tavrin|say "hi" \ bye)"},
  };
  for (const auto& c : cases) {
    Desktop desk({c.program});
    Manager m({}, kDashboardPort, c.os);
    m.Notify(R"(say "hi" \ bye)");
    ASSERT_TRUE(Eventually([&] { return !desk.Calls().empty(); })) << c.os;
    // The record joins the program and its arguments with "|", so comparing the whole line also
    // checks how the text was split into arguments.
    EXPECT_EQ(desk.Calls(), c.want + "\n");
  }
}

TEST(ManagerBrowser, OpensWithThePlatformProgramOrLogsWhyNot) {
  struct Case {
    std::string os, program;
  } cases[] = {{"darwin", "open"}, {"linux", "xdg-open"}};
  for (const auto& c : cases) {
    Desktop desk({c.program});
    Manager m({}, kDashboardPort, c.os);
    testing::LogCapture log;
    RunBrowserTask(base::Context::Background(), m, 10ms);
    EXPECT_TRUE(log.Contains("[main] opening browser: http://localhost:18080"));
    ASSERT_TRUE(Eventually([&] { return !desk.Calls().empty(); })) << c.os;
    EXPECT_EQ(desk.Calls(), c.program + "|http://localhost:18080\n");
  }

  Desktop none;
  Manager m({}, kDashboardPort, "darwin");
  testing::LogCapture log;
  m.OpenBrowser("http://localhost:18080");
  EXPECT_TRUE(log.Contains(R"([tray] open browser: exec: "open": executable file not found in $PATH)"))
      << ::testing::PrintToString(log.Messages());

  // Stopping before the delay opens nothing.
  auto ctx = base::WithCancel(base::Context::Background());
  // Cancelled before the call, so the task gives up its 10 s wait. The log capture began after the
  // loop above, so the opening lines of those cases cannot upset the check.
  ctx->Cancel();
  RunBrowserTask(ctx, m, 10s);
  EXPECT_FALSE(log.Contains("[main] opening browser"));
}

TEST(HelperFiles, TemplateFilledWithPortsAndIconPathAsSwiftLiteral) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"/var/folders/x/T/tavrin_icon.icns", R"("/var/folders/x/T/tavrin_icon.icns")"},
      {R"x(/a "b"\(c))x", R"x("/a \"b\"\\(c)")x"},  // no interpolation can start: the backslash is escaped
      {"/l\ni\tn\re\x01\x7f", R"("/l\ni\tn\re\u{1}\u{7f}")"},
      {"/caf\xc3\xa9", "\"/caf\xc3\xa9\""},
  };
  for (const auto& c : cases) EXPECT_EQ(SwiftStringLiteral(c.in), c.want) << c.in;

  std::string tmpl = testing::ReadFile(std::string(testing::kSourceDir) + "/src/tray/assets/menubar.swift.in");
  ASSERT_THAT(tmpl, HasSubstr("@ICON_PATH@"));
  std::string want = tmpl;
  auto fill = [&](const std::string& key, const std::string& value) {
    auto at = want.find(key);
    ASSERT_NE(at, std::string::npos) << key;
    want.replace(at, key.size(), value);
  };
  fill("@DASHBOARD_PORT@", "18080");
  fill("@AGENT_PORT@", "18081");
  fill("@ICON_PATH@", R"("/t/a\"b")");
  std::string got = FillTemplate(18080, 18081, "/t/a\"b");
  EXPECT_EQ(got, want);
  EXPECT_THAT(got, HasSubstr("let dashboardURL = \"http://localhost:18080\"\n"));
  EXPECT_THAT(got, HasSubstr("let agentURL = \"http://localhost:18081\"\n"));
  EXPECT_THAT(got, HasSubstr("let iconPath = \"/t/a\\\"b\"\n"));
  // The line by which the agent knows that the helper is up.
  EXPECT_THAT(got, HasSubstr("FileHandle.standardOutput.write(\"" + std::string(kHelperUpLine) + "\\n\""));
  EXPECT_FALSE(std::regex_search(got, std::regex("@[A-Z_]+@"))) << "a placeholder was left";
}

TEST(HelperFiles, IconsWrittenPrivatelyIntoTmpdirReplacingWhatWasThere) {
  testing::TempDir tmp;
  testing::ScopedEnv tmpdir("TMPDIR", tmp.path());
  Manager m({});

  // Something planted under the name is replaced, never written through.
  testing::WriteFile(tmp.Join("victim"), "keep");
  ASSERT_EQ(symlink(tmp.Join("victim").c_str(), tmp.Join("tavrin_icon.icns").c_str()), 0);
  std::string icns = m.WriteIcon(".icns");
  EXPECT_EQ(icns, tmp.Join("tavrin_icon.icns"));
  EXPECT_EQ(testing::ReadFile(icns),
            testing::ReadFile(std::string(testing::kSourceDir) + "/src/tray/assets/tavrin_icon.icns"));
  EXPECT_EQ(testing::FileMode(icns), 0600);
  EXPECT_EQ(testing::ReadFile(tmp.Join("victim")), "keep");

  testing::WriteFile(tmp.Join("tavrin_icon.ico"), "old", 0644);
  std::string ico = m.WriteIcon(".ico");
  EXPECT_EQ(testing::ReadFile(ico), testing::ReadFile(std::string(testing::kSourceDir) + "/src/ui/static/favicon.ico"));
  EXPECT_EQ(testing::FileMode(ico), 0600);

  testing::ScopedEnv unusable("TMPDIR", tmp.Join("victim"));  // a file, not a directory
  EXPECT_EQ(m.WriteIcon(".icns"), "");
}

TEST(HelperFiles, WithoutTmpdirAPrivateFolderInTheHome) {
  testing::TempHome home;
  // Set but empty, which must count the same as having no TMPDIR.
  testing::ScopedEnv tmpdir("TMPDIR", "");
  auto dir = HelperDir();
  ASSERT_TRUE(dir.ok()) << dir.error().message();
  EXPECT_EQ(*dir, home.Join("Library/Caches/Tavrin"));
  EXPECT_EQ(testing::FileMode(*dir), 0700);

  // One that others may write is refused.
  ASSERT_EQ(chmod(dir->c_str(), 0777), 0);
  EXPECT_FALSE(HelperDir().ok());
}

// The helper's lifetime against a stand-in "swift" in a toolchain folder of its own, named by
// stand-ins for xcode-select and xcrun; the "swift" on PATH stands for the shim in /usr/bin, which
// asks to install the developer tools and must never run.
class HelperRun : public ::testing::Test {
 protected:
  void SetUp() override {
    ctx_ = base::WithCancel(base::Context::Background());
    Callbacks cb;
    cb.on_quit = [this] { quits_++; };
    manager_ = std::make_unique<Manager>(std::move(cb), kDashboardPort, "darwin");
    desk_.Install("swift", "echo shim >> " + tools_file_ + "\n");
    Tools("echo " + toolchain_.path() + "\n", "echo " + Swift() + "\n");
  }
  // The stand-ins' bodies after they have recorded their call in the tools file.
  void Tools(const std::string& xcode_select, const std::string& xcrun) {
    desk_.Install("xcode-select", "echo \"xcode-select $*\" >> " + tools_file_ + "\n" + xcode_select);
    desk_.Install("xcrun", "echo \"xcrun $*\" >> " + tools_file_ + "\n" + xcrun);
  }
  std::string Swift() const { return toolchain_.Join("usr/bin/swift"); }
  void InstallSwift(const std::string& body) { testing::WriteFile(Swift(), "#!/bin/sh\n" + body, 0755); }
  void Start() {
    runner_ = std::thread([this] {
      manager_->RunDarwin(ctx_);
      returned_ = true;
    });
  }
  void TearDown() override {
    ctx_->Cancel();
    if (runner_.joinable()) runner_.join();
  }
  bool WaitReturned() {
    return Eventually([&] { return returned_.load(); });
  }

  testing::TempDir tmp_;
  testing::ScopedEnv tmpdir_{"TMPDIR", tmp_.path()};
  testing::TempDir toolchain_;
  std::string tools_file_ = tmp_.Join("tools");
  Desktop desk_{{"osascript"}};
  base::ContextPtr ctx_;
  std::unique_ptr<Manager> manager_;
  std::atomic<int> quits_{0};
  std::atomic<bool> returned_{false};
  std::thread runner_;
};

TEST_F(HelperRun, AnyEndOfTheHelperOnceUpQuitsAndOnlyAFailureIsLogged) {
  struct Case {
    std::string tail;  // how the stand-in ends
    bool kill_from_outside;
    std::string logged;  // "" when "menu bar exited" must not appear
  } cases[] = {
      {"exit 0\n", false, ""},  // Quit from the menu
      {"exit 3\n", false, "[tray] menu bar exited: exit status 3"},
      {"exec /bin/sleep 600\n", true, "[tray] menu bar exited: signal: killed"},
  };
  std::string pid_file = tmp_.Join("pid");
  std::string args_file = tmp_.Join("args");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tail);
    std::remove(pid_file.c_str());
    InstallSwift("printf '%s\\n' \"$@\" > " + args_file + "\necho compiling the script\necho 'a warning' >&2\n" +
                 "echo '[tray] menu bar up'\n" + "echo $$ > " + pid_file + ".new && /bin/mv " + pid_file + ".new " +
                 pid_file + "\n" + c.tail);
    quits_ = 0;
    returned_ = false;
    testing::LogCapture log;
    Start();
    if (c.kill_from_outside) {
      ASSERT_TRUE(Eventually([&] { return !testing::ReadFile(pid_file).empty(); }));
      ASSERT_EQ(kill(std::stoi(testing::ReadFile(pid_file)), SIGKILL), 0);
    }
    ASSERT_TRUE(WaitReturned());
    runner_.join();
    EXPECT_EQ(quits_, 1);
    EXPECT_TRUE(log.Contains("[tray] macOS menu bar starting"));
    EXPECT_EQ(log.Count("[tray] menu bar exited"), c.logged.empty() ? 0 : 1);
    if (!c.logged.empty()) {
      EXPECT_TRUE(log.Contains(c.logged)) << ::testing::PrintToString(log.Messages());
    }
    // The helper's output reaches the log as its own lines.
    EXPECT_TRUE(log.Contains("compiling the script"));
    EXPECT_TRUE(log.Contains("a warning"));

    // The script's path is the only argument; the file holds the filled template, private.
    std::string script = tmp_.Join("tavrin_menubar.swift");
    EXPECT_EQ(testing::ReadFile(args_file), script + "\n");
    EXPECT_EQ(testing::ReadFile(script), FillTemplate(kDashboardPort, kDashboardPort, tmp_.Join("tavrin_icon.icns")));
    EXPECT_EQ(testing::FileMode(script), 0600);
    EXPECT_EQ(testing::ReadFile(tools_file_), "xcode-select -p\nxcrun --find swift\n");
    std::remove(tools_file_.c_str());
  }
}

TEST_F(HelperRun, StoppingTheApplicationKillsTheHelperWithoutQuit) {
  std::string pid_file = tmp_.Join("pid");
  InstallSwift("echo $$ > " + pid_file + ".new && /bin/mv " + pid_file + ".new " + pid_file +
               "\nwhile :; do /bin/sleep 1; done\n");
  testing::LogCapture log;
  Start();
  ASSERT_TRUE(Eventually([&] { return !testing::ReadFile(pid_file).empty(); }));
  pid_t pid = std::stoi(testing::ReadFile(pid_file));
  EXPECT_FALSE(returned_);
  ctx_->Cancel();
  ASSERT_TRUE(WaitReturned());
  EXPECT_EQ(quits_, 0);
  EXPECT_FALSE(log.Contains("[tray] menu bar exited"));
  EXPECT_NE(kill(pid, 0), 0);
}

// Without a helper the agent carries on with one notification, and without the developer tools it
// asks nothing that would offer to install them: no xcode-select (not a Mac), no developer folder,
// no swift in it, no place for the script, or a helper that ends before its item is up (a script
// that does not compile, a crash on the way), which is no quit of the user's.
TEST_F(HelperRun, FallbackShowsOneNotificationAndWaitsForTheApplication) {
  const std::string swift_found = "echo " + Swift() + "\n";
  const std::string both = "xcode-select -p\nxcrun --find swift\n";
  struct Case {
    std::string name;
    std::string xcode_select, xcrun;  // the stand-ins' answers; both missing when xcode_select is empty
    std::string swift;                // the toolchain's stand-in; none when empty
    bool unwritable;
    std::string tools;  // the tools asked, in order
    std::vector<std::string> logged;
  } cases[] = {
      {"no xcode-select",
       "",
       "",
       "",
       false,
       "",
       {R"([tray] developer tools: exec: "xcode-select": executable file not found in $PATH)",
        "[tray] swift not found, using notification fallback"}},
      {"no developer folder chosen",
       "echo 'xcode-select: error: unable to get active developer directory' >&2\nexit 2\n",
       swift_found,
       "exit 0\n",
       false,
       "xcode-select -p\n",
       {"[tray] developer tools: xcode-select exit status 2", "[tray] swift not found, using notification fallback"}},
      {"the folder chosen is gone",
       "echo /Library/Developer/CommandLineTools.gone\n",
       swift_found,
       "exit 0\n",
       false,
       "xcode-select -p\n",
       {R"([tray] developer tools: no developer tools at "/Library/Developer/CommandLineTools.gone")"}},
      {"no swift in the tools",
       "echo " + toolchain_.path() + "\n",
       "echo 'xcrun: error: unable to find utility \"swift\", not a developer tool or in PATH' >&2\nexit 72\n",
       "",
       false,
       both,
       {"[tray] developer tools: xcrun exit status 72", "[tray] swift not found, using notification fallback"}},
      {"xcrun names no program",
       "echo " + toolchain_.path() + "\n",
       "echo " + toolchain_.Join("usr/bin/swift-gone") + "\n",
       "exit 0\n",
       false,
       both,
       {"[tray] developer tools: xcrun named no swift: \"" + toolchain_.Join("usr/bin/swift-gone") + "\""}},
      {"no place for the script", "echo /\n", swift_found, "exit 0\n", true, "", {"[tray] swift write failed: "}},
      {"fails before its item is up",
       "echo " + toolchain_.path() + "\n",
       swift_found,
       "echo 'error: cannot find type in scope' >&2\nexit 1\n",
       false,
       both,
       {"error: cannot find type in scope",
        "[tray] menu bar did not start (exit status 1), using notification fallback"}},
      {"ends before its item is up",
       "echo " + toolchain_.path() + "\n",
       swift_found,
       "exit 0\n",
       false,
       both,
       {"[tray] menu bar did not start (exit status 0), using notification fallback"}},
      {"killed before its item is up",
       "echo " + toolchain_.path() + "\n",
       swift_found,
       "echo '[tray] menu bar' && kill -KILL $$\n",  // not the whole up line
       false,
       both,
       {"[tray] menu bar did not start (signal: killed), using notification fallback"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    quits_ = 0;
    returned_ = false;
    std::remove(desk_.CallsFile().c_str());
    std::remove(tools_file_.c_str());
    std::remove(Swift().c_str());
    if (c.xcode_select.empty()) {
      std::remove(desk_.Join("xcode-select").c_str());
      std::remove(desk_.Join("xcrun").c_str());
    } else {
      Tools(c.xcode_select, c.xcrun);
    }
    if (!c.swift.empty()) InstallSwift(c.swift);
    testing::WriteFile(tmp_.Join("file"), "");
    testing::ScopedEnv tmpdir("TMPDIR", c.unwritable ? tmp_.Join("file") : tmp_.path());
    testing::LogCapture log;
    Start();
    ASSERT_TRUE(Eventually([&] { return !desk_.Calls().empty(); }));
    EXPECT_EQ(desk_.Calls(),
              "osascript|-e|display notification \"Open http://localhost:18080\" with title \"Tavrin is running\"\n");
    EXPECT_EQ(testing::ReadFile(tools_file_), c.tools);  // the shim among them when it ran
    for (const auto& line : c.logged)
      EXPECT_TRUE(log.Contains(line)) << line << "\n" << ::testing::PrintToString(log.Messages());
    EXPECT_TRUE(log.Contains("[tray] macOS fallback — dashboard at http://localhost:18080"));
    EXPECT_FALSE(log.Contains("[tray] menu bar exited"));
    EXPECT_FALSE(returned_);  // the agent carries on without a menu-bar item
    ctx_->Cancel();
    ASSERT_TRUE(WaitReturned());
    runner_.join();
    EXPECT_EQ(quits_, 0);
  }
}

// One way at a time: the helper shows what it finds at its poll while its item is up, the desktop's
// program shows the rest at once. Both would show it twice.
TEST_F(HelperRun, NotificationsGoThroughTheHelperOnlyWhileItsItemIsUp) {
  auto shown = [&] {
    std::string calls = desk_.Calls();
    return static_cast<int>(std::count(calls.begin(), calls.end(), '\n'));
  };
  const std::string osascript = "osascript|-e|display notification ";
  manager_->Notify("before the helper");
  ASSERT_TRUE(Eventually([&] { return shown() == 1; })) << desk_.Calls();
  EXPECT_EQ(desk_.Calls(), osascript + "\"before the helper\" with title \"Tavrin\"\n");
  EXPECT_EQ(manager_->TrayStatus().notify, "") << "nothing left for a helper that comes later";

  // Running, then up once the test says so, then silent until its standard input ends.
  const std::string go = tmp_.Join("go");
  InstallSwift("echo compiling\nwhile [ ! -e " + go + " ]; do /bin/sleep 0.01; done\necho '[tray] menu bar up'\n" +
               "/bin/cat > /dev/null\n");
  testing::LogCapture log;
  Start();
  ASSERT_TRUE(log.WaitFor("compiling"));
  manager_->Notify("while compiling");
  testing::WriteFile(go, "");
  ASSERT_TRUE(Eventually([&] { return manager_->HelperUp(); }));
  manager_->Notify("first");
  manager_->Notify("second");  // replaces the one not yet fetched
  EXPECT_EQ(manager_->TrayStatus().notify, "second");
  EXPECT_EQ(manager_->TrayStatus().notify, "") << "handed out once";
  manager_->Notify("third");
  manager_->Notify("");  // clears it
  EXPECT_EQ(manager_->TrayStatus().notify, "");

  ctx_->Cancel();
  ASSERT_TRUE(WaitReturned());
  EXPECT_FALSE(manager_->HelperUp());
  manager_->Notify("after the helper");
  ASSERT_TRUE(Eventually([&] { return desk_.Calls().find("after the helper") != std::string::npos; }));
  // The ones the helper had were never shown by the desktop's program as well.
  EXPECT_EQ(desk_.Calls(), osascript + "\"before the helper\" with title \"Tavrin\"\n" + osascript +
                               "\"while compiling\" with title \"Tavrin\"\n" + osascript +
                               "\"after the helper\" with title \"Tavrin\"\n");
  EXPECT_EQ(manager_->TrayStatus().notify, "");
}

TEST(ProgressMonitor, NotifiesOnceWhenSyncingHasFinished) {
  Desktop none;
  struct Case {
    std::vector<double> passes;
    std::vector<std::string> notified;  // the pending notification after each pass
  } cases[] = {
      {{50, 100}, {"", "All folders up to date ✓"}},
      {{100, 100}, {"", ""}},
      {{50, 99.5, 100}, {"", "", "All folders up to date ✓"}},
      {{50, 100, 100, 20, 100}, {"", "All folders up to date ✓", "", "", "All folders up to date ✓"}},
  };
  for (const auto& c : cases) {
    Manager m({}, kDashboardPort, "linux");
    m.SetHelperUp(true);  // notifications wait for the helper, where the test reads them
    double next = 0;
    ProgressMonitor mon(m, [&](const base::Context&) -> base::Result<std::map<std::string, double>> {
      return std::map<std::string, double>{{"a", next}, {"b", next}};
    });
    std::vector<std::string> notified;
    for (double p : c.passes) {
      next = p;
      mon.Pass(*base::Context::Background());
      notified.push_back(m.TrayStatus().notify);
    }
    EXPECT_EQ(notified, c.notified) << ::testing::PrintToString(c.passes);
  }
}

TEST(ProgressMonitor, MeanOfTheFoldersAndFailuresChangeNothing) {
  Manager m({}, kDashboardPort, "linux");
  base::Result<std::map<std::string, double>> answer = std::map<std::string, double>{{"a", 20}, {"b", 60}};
  ProgressMonitor mon(m, [&](const base::Context&) { return answer; });
  mon.Pass(*base::Context::Background());
  // (20 + 60) / 2 = 40.
  EXPECT_EQ(m.TrayStatus().status, "Syncing 40%");
  // A failed query returns before the status is touched, so the last known 40% stays.
  answer = base::Error("engine down");
  mon.Pass(*base::Context::Background());
  EXPECT_EQ(m.TrayStatus().status, "Syncing 40%");
  answer = std::map<std::string, double>{};  // no folders: nothing left to sync
  mon.Pass(*base::Context::Background());
  EXPECT_EQ(m.TrayStatus().status, "Up to date ✓");
}

TEST(ProgressMonitor, RunsEveryPeriodUntilCancelled) {
  Manager m({}, kDashboardPort, "linux");
  auto ctx = base::WithCancel(base::Context::Background());
  std::atomic<int> passes{0};
  ProgressMonitor mon(m, [&](const base::Context&) -> base::Result<std::map<std::string, double>> {
    // Cancels from inside the third pass, which still completes; the next wait then ends the loop,
    // so the count is exactly 3.
    if (++passes == 3) ctx->Cancel();
    return std::map<std::string, double>{};
  });
  auto started = base::Clock::now();
  mon.Run(ctx, 20ms);
  EXPECT_EQ(passes, 3);
  // Three waits of 20 ms make 60 ms. Were the first pass made at once, two waits, or 40 ms, would
  // be enough.
  EXPECT_GE(base::Clock::now() - started, 60ms);  // the first pass waits a whole period
}

}  // namespace
}  // namespace tavrin::tray
