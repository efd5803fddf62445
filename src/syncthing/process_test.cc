// The engine supervisor with a stand-in engine: command line and readiness, the interface lock,
// restarts and giving up, stopping, grace, cancellation, launch failures and leftover engines.
#include "syncthing/process.h"

#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "base/mutex.h"
#include "base/subprocess.h"
#include "syncthing/leftover.h"
#include "testing/eventually.h"
#include "testing/fake_engine.h"
#include "testing/log_capture.h"
#include "testing/process_state.h"
#include "testing/temp_dir.h"

namespace tavrin::syncthing {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;
using testing::FakeEngine;
using testing::FileMode;
using ::testing::HasSubstr;
using testing::LogCapture;
using testing::ReadFile;
using ::testing::StartsWith;
using testing::TempDir;
using testing::WriteFile;

// The stand-in engine acts like the real one: a monitor that starts an inner engine (with the same
// arguments) in a process group of its own, hands an interrupt on to it and exits after it. Files
// in its folder steer it: "exit" makes it exit with status 3 (consumed), "exit-early" makes it exit
// with status 1 before it starts anything (appending a line to "early"), "ignore-int" makes both
// ignore the interrupt. A config.xml in its home that says "garbage" makes it exit with status 1
// and the real engine's words for an unreadable file. Once both are set up, each launch appends "monitor-pid inner-pid"
// to "launches"; the arguments go to "args", the API key and HOME from its environment to "env".
constexpr char kStandIn[] = R"(#!/bin/sh
D='@DIR@'
if [ -e "$D/exit-early" ]; then echo early >> "$D/early"; exit 1; fi
if grep -qs garbage '@HOME@/config.xml'; then
  echo "[start] 11:43:38 WARNING: Failed to initialize config: failed to load config: XML syntax error on line 4: unexpected EOF"
  echo config >> "$D/early"
  exit 1
fi
printf '%s\n' "$@" > "$D/args"
printf '%s\n' "$STGUIAPIKEY" "$HOME" > "$D/env"
echo "stand-in output"
inner=
if [ -e "$D/ignore-int" ]; then
  trap '' INT
else
  trap 'if [ -n "$inner" ]; then kill -INT $inner; wait $inner; fi; exit 0' INT
fi
perl -e '
  setpgrp(0, 0);
  $SIG{INT} = -e "$ARGV[0]/ignore-int" ? "IGNORE" : "DEFAULT";
  open(my $f, ">", "$ARGV[0]/ready-$$") or die; close($f);
  sleep 1000' "$D" "$@" &
inner=$!
while [ ! -e "$D/ready-$inner" ]; do sleep 0.01; done
echo "$$ $inner" >> "$D/launches"
while [ ! -e "$D/exit" ]; do sleep 0.01; done
rm -f "$D/exit"
kill -KILL $inner
exit 3
)";

class EngineProcessTest : public ::testing::Test {
 protected:
  EngineProcessTest() {
    std::string script = kStandIn;
    script.replace(script.find("@DIR@"), 5, dir_.path());
    script.replace(script.find("@HOME@"), 6, Home());
    WriteFile(Bin(), script, 0755);
    // The engine answers once the current launch is fully set up, and not while held.
    engine_.server().Handle("GET", "/rest/system/status", [this](const testing::RecordedRequest& r) {
      if (r.Header("X-API-Key") != engine_.api_key()) return testing::FakeResponse(403, "Forbidden\n");
      auto launches = Launches();
      if (hold_ || launches.empty() || !testing::ProcessAlive(launches.back().monitor))
        return testing::FakeResponse(503, "");
      return testing::FakeResponse(200, R"({"myID":"MYID"})");
    });
  }

  std::string Bin() const { return dir_.Join("engine"); }
  std::string Home() const { return dir_.Join("data/syncthing"); }

  static ProcessOptions Fast() {
    ProcessOptions o;
    o.poll_interval = 20ms;
    o.probe_timeout = 2s;
    o.restart_delay = 10ms;
    o.stop_grace = 5s;
    o.gui_restart_wait = 50ms;  // the fake engine never restarts its API
    return o;
  }

  std::unique_ptr<Process> Make(const ProcessOptions& options = Fast(), const std::string& bin = {}) {
    auto p = std::make_unique<Process>(bin.empty() ? Bin() : bin, Home(), engine_.port(), engine_.api_key(), options);
    p->on_ready = [this] { ++readies_; };
    p->on_crash = [this](const base::Error& err) {
      base::MutexLock lock(mu_);
      crashes_.push_back(err.message());
    };
    return p;
  }

  struct Launch {
    pid_t monitor;
    pid_t inner;
  };
  std::vector<Launch> Launches() const {
    std::vector<Launch> out;
    std::istringstream in(ReadFile(dir_.Join("launches")));
    Launch l{};
    while (in >> l.monitor >> l.inner) out.push_back(l);
    return out;
  }
  size_t LaunchCount() const { return Launches().size(); }

  void Touch(const std::string& name) const { WriteFile(dir_.Join(name), "", 0600); }
  // Makes the running stand-in exit, as a crash would.
  void Crash() const { Touch("exit"); }

  // Nothing of any launch is left: neither monitor nor inner engine.
  bool NothingLeft() const {
    return Eventually([&] { return testing::ProcessesMentioning(dir_.path()).empty(); });
  }

  std::vector<std::string> Crashes() {
    base::MutexLock lock(mu_);
    return crashes_;
  }

  TempDir dir_;
  FakeEngine engine_;
  base::ContextPtr ctx_ = base::Context::Background();
  LogCapture log_;
  std::atomic<bool> hold_{false};  // the engine does not answer yet
  std::atomic<int> readies_{0};
  base::Mutex mu_;
  std::vector<std::string> crashes_ GUARDED_BY(mu_);
};

TEST_F(EngineProcessTest, LaunchesWithTheEngineCommandLineAndBecomesReady) {
  auto p = Make([] {
    auto o = Fast();
    o.startup_grace.reset();  // the real choice: a fresh home
    return o;
  }());
  ASSERT_TRUE(p->Start(ctx_).ok());
  EXPECT_TRUE(p->IsRunning());
  ASSERT_TRUE(Eventually([&] { return readies_ == 1; }));

  // The key reaches the engine through its environment, the rest of which is ours.
  EXPECT_EQ(ReadFile(dir_.Join("args")), "serve\n--home=" + Home() + "\n--gui-address=127.0.0.1:" +
                                             std::to_string(engine_.port()) + "\n--no-browser\n--no-restart\n");
  const char* home = std::getenv("HOME");
  ASSERT_NE(home, nullptr);
  EXPECT_EQ(ReadFile(dir_.Join("env")), engine_.api_key() + "\n" + home + "\n");
  auto launch = Launches().at(0);
  EXPECT_TRUE(log_.Contains(fmt::format("[syncthing] started PID {}, port {}", launch.monitor, engine_.port())));
  EXPECT_TRUE(log_.Contains("[syncthing] startup grace: 3m0s"));
  EXPECT_TRUE(log_.Contains("[syncthing] REST API ready"));
  ASSERT_FALSE(engine_.Requests().empty());
  for (const auto& r : engine_.Requests()) EXPECT_EQ(r.Header("X-API-Key"), engine_.api_key()) << r.target;

  EXPECT_EQ(FileMode(Home()), 0700);
  EXPECT_EQ(FileMode(Home() + "/syncthing.log"), 0600);
  ASSERT_TRUE(Eventually([&] { return ReadFile(Home() + "/syncthing.log") == "stand-in output\n"; }));

  p->Stop();
  EXPECT_TRUE(NothingLeft());
  EXPECT_FALSE(p->IsRunning());
  EXPECT_TRUE(log_.WaitFor("[syncthing] stopped intentionally"));

  // A second start appends to the log.
  ASSERT_TRUE(p->Start(ctx_).ok());
  ASSERT_TRUE(Eventually([&] { return ReadFile(Home() + "/syncthing.log") == "stand-in output\nstand-in output\n"; }));
  p.reset();
  EXPECT_TRUE(NothingLeft());
  EXPECT_EQ(LaunchCount(), 2u);
  EXPECT_EQ(log_.Count("exited unexpectedly"), 0);
}

// At readiness the engine's own web interface gets a random user and password, unless it has both
// already; the password is in no log line. A failed call is tried again at the next probes, for the
// engine may have applied a change whose answer was lost; one that keeps failing leaves the engine
// running.
TEST_F(EngineProcessTest, LocksTheEngineInterfaceOnce) {
  enum class Fault { kNone, kGetFails, kPatchAnswerLost };
  struct Case {
    const char* name;
    nlohmann::json gui;
    Fault fault;
    bool want_patch;
    int want_failures;  // "set GUI password failed" lines
  };
  const Case cases[] = {
      {"fresh engine", {{"user", ""}, {"password", ""}}, Fault::kNone, true, 0},
      {"user without password", {{"user", "someone"}, {"password", ""}}, Fault::kNone, true, 0},
      {"both set by an earlier start", {{"user", "tavrin-1"}, {"password", "$2a$10$hash"}}, Fault::kNone, false, 0},
      {"answer to the change lost", {{"user", ""}, {"password", ""}}, Fault::kPatchAnswerLost, true, 1},
      {"engine keeps failing", {}, Fault::kGetFails, false, 5},
  };
  std::vector<std::string> passwords;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeEngine engine;
    std::atomic<int> restarting{0};  // status calls the API, restarting after the change, refuses
    engine.server().Handle("GET", "/rest/system/status", [&restarting](const testing::RecordedRequest&) {
      if (restarting.fetch_sub(1) > 0) return testing::FakeResponse(503, "");
      return testing::FakeResponse(200, R"({"myID":"MYID"})");
    });
    engine.SetGUI(c.gui);
    if (c.fault == Fault::kGetFails) {
      engine.server().Handle("GET", "/rest/config/gui",
                             [](const testing::RecordedRequest&) { return testing::FakeResponse(500, ""); });
    } else if (c.fault == Fault::kPatchAnswerLost) {
      engine.server().Handle("PATCH", "/rest/config/gui", [&](const testing::RecordedRequest& r) {
        engine.SetGUI(nlohmann::json::parse(r.body));
        restarting = 3;
        return testing::FakeResponse(500, "");
      });
    }
    LogCapture log;
    {
      Process p(Bin(), Home(), engine.port(), engine.api_key(), Fast());
      ASSERT_TRUE(p.Start(ctx_).ok());
      EXPECT_TRUE(p.IsRunning());
      int patches = 0;
      for (const auto& r : engine.Writes()) {
        EXPECT_EQ(r.method + " " + r.target, "PATCH /rest/config/gui");
        EXPECT_EQ(r.Header("X-API-Key"), engine.api_key());
        ++patches;
      }
      EXPECT_EQ(patches, c.want_patch ? 1 : 0);
      auto gui = engine.GUI();
      if (c.want_patch) {
        std::string user = gui["user"], password = gui["password"];
        EXPECT_THAT(user, StartsWith("tavrin-"));
        EXPECT_GE(password.size(), 32u);
        EXPECT_FALSE(log.Contains(password));
        passwords.push_back(password);
      } else if (c.fault == Fault::kNone) {
        EXPECT_EQ(gui, c.gui);
      }
      EXPECT_EQ(log.Count("[syncthing] set GUI password failed: syncthing "), c.want_failures);
      // Ready only once the API is back.
      EXPECT_LE(restarting.load(), 0);
      EXPECT_EQ(log.Count("[syncthing] GUI password set"), c.want_patch && c.fault == Fault::kNone ? 1 : 0);
    }
    EXPECT_TRUE(NothingLeft());
  }
  ASSERT_EQ(passwords.size(), 3u);
  EXPECT_NE(passwords[0], passwords[1]);
}

// An unreadable config.xml is put aside and the last good copy takes its place; without one, or
// when that copy fails too, the engine starts afresh and says so once.
TEST_F(EngineProcessTest, UnreadableConfigIsReplaced) {
  struct Case {
    const char* name;
    const char* good_copy;  // nullptr: none
    int failed_launches;
    bool fresh;
  };
  const Case cases[] = {
      {"last good copy", "<configuration version=\"37\"></configuration>", 1, false},
      {"no copy", nullptr, 1, true},
      {"the copy is unreadable too", "garbage again", 2, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(Home());
    std::filesystem::remove(dir_.Join("early"));
    ASSERT_TRUE(base::MkdirAll(Home(), 0700).ok());
    WriteFile(Home() + "/config.xml", "<configuration>garbage", 0600);
    if (c.good_copy != nullptr) WriteFile(Home() + "/config.xml.last-good", c.good_copy, 0600);
    LogCapture log;
    auto p = Make();
    ASSERT_TRUE(p->Start(ctx_).ok());
    ASSERT_TRUE(Eventually([&] { return p->IsRunning(); }, 30s));
    int failed = 0;
    for (char ch : ReadFile(dir_.Join("early"))) failed += ch == '\n';
    EXPECT_EQ(failed, c.failed_launches);
    // The damaged file is kept, never lost.
    int damaged = 0;
    for (const auto& e : std::filesystem::directory_iterator(Home())) {
      if (e.path().filename().string().rfind("config.xml.damaged-", 0) == 0) {
        ++damaged;
        EXPECT_THAT(ReadFile(e.path().string()), HasSubstr("garbage"));
      }
    }
    EXPECT_GE(damaged, 1);
    EXPECT_EQ(p->TakeFreshConfig(), c.fresh);
    EXPECT_FALSE(p->TakeFreshConfig());  // once
    if (c.fresh) {
      EXPECT_FALSE(std::filesystem::exists(Home() + "/config.xml"));  // the engine writes its own
      EXPECT_EQ(log.Count("[syncthing] config.xml was unreadable and no good copy is left"), 1);
    } else {
      EXPECT_EQ(ReadFile(Home() + "/config.xml"), c.good_copy);
      EXPECT_EQ(log.Count("[syncthing] config.xml was unreadable: restored the last good copy"), 1);
    }
    p.reset();
    EXPECT_TRUE(NothingLeft());
  }
}

TEST_F(EngineProcessTest, NotRunningDuringTheGraceAndFromEveryExit) {
  hold_ = true;  // not ready yet
  auto p = Make();
  std::atomic<bool> started{false};
  base::Status result;
  std::thread starter([&] {
    result = p->Start(ctx_);
    started = true;
  });
  ASSERT_TRUE(Eventually([&] { return engine_.Requests().size() >= 3; }));
  EXPECT_FALSE(p->IsRunning());
  EXPECT_FALSE(started);
  hold_ = false;
  starter.join();
  ASSERT_TRUE(result.ok()) << result.error().message();
  EXPECT_TRUE(p->IsRunning());

  hold_ = true;
  Crash();
  ASSERT_TRUE(log_.WaitFor("[syncthing] exited unexpectedly (restart #1), waiting 10ms"));
  EXPECT_FALSE(p->IsRunning());
  ASSERT_TRUE(Eventually([&] { return LaunchCount() == 2; }));
  EXPECT_FALSE(p->IsRunning());
  hold_ = false;
  EXPECT_TRUE(Eventually([&] { return p->IsRunning() && readies_ == 2; }));
}

TEST_F(EngineProcessTest, GivesUpOnTheEleventhExit) {
  auto p = Make();
  ASSERT_TRUE(p->Start(ctx_).ok());
  for (size_t exits = 0; exits < 11; ++exits) {
    ASSERT_TRUE(Eventually([&] { return LaunchCount() == exits + 1 && p->IsRunning(); })) << exits;
    Crash();
  }
  ASSERT_TRUE(log_.WaitFor("[syncthing] exceeded max restarts (10), giving up"));
  ASSERT_TRUE(Eventually([&] { return !Crashes().empty(); }));
  p.reset();  // joins supervision: nothing more can happen
  EXPECT_EQ(Crashes(), std::vector<std::string>{"exceeded 10 restarts"});
  EXPECT_EQ(LaunchCount(), 11u);
  EXPECT_EQ(readies_, 11);
  for (int i = 1; i <= 10; ++i) {
    EXPECT_EQ(log_.Count(fmt::format("[syncthing] exited unexpectedly (restart #{}), waiting 10ms", i)), 1) << i;
  }
  EXPECT_EQ(log_.Count("exited unexpectedly"), 10);
  EXPECT_FALSE(p);
}

TEST_F(EngineProcessTest, StopInterruptsAndNeverRestarts) {
  auto options = Fast();
  options.stop_grace = 60s;
  auto p = Make(options);
  p->Stop();  // no child yet: returns at once
  ASSERT_TRUE(p->Start(ctx_).ok());
  auto before = std::chrono::steady_clock::now();
  p->Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 30s);  // the interrupt did it, not the kill
  EXPECT_TRUE(NothingLeft());
  EXPECT_TRUE(log_.WaitFor("[syncthing] stopped intentionally"));
  p.reset();
  EXPECT_EQ(LaunchCount(), 1u);
  EXPECT_TRUE(Crashes().empty());
  EXPECT_EQ(log_.Count("exited unexpectedly"), 0);
}

TEST_F(EngineProcessTest, StopKillsAnEngineThatIgnoresTheInterrupt) {
  Touch("ignore-int");
  auto options = Fast();
  options.stop_grace = 300ms;
  auto p = Make(options);
  ASSERT_TRUE(p->Start(ctx_).ok());
  auto before = std::chrono::steady_clock::now();
  p->Stop();
  auto took = std::chrono::steady_clock::now() - before;
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 5s);
  // The inner engine, in a group of its own, goes too.
  EXPECT_TRUE(NothingLeft());
  EXPECT_TRUE(log_.WaitFor("[syncthing] stopped intentionally"));
}

TEST_F(EngineProcessTest, StopDuringTheRestartWaitEndsSupervision) {
  auto options = Fast();
  options.restart_delay = 60s;
  auto p = Make(options);
  ASSERT_TRUE(p->Start(ctx_).ok());
  Crash();
  ASSERT_TRUE(log_.WaitFor("[syncthing] exited unexpectedly (restart #1), waiting 1m0s"));
  auto before = std::chrono::steady_clock::now();
  p->Stop();
  p.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 10s);
  EXPECT_EQ(LaunchCount(), 1u);
  EXPECT_TRUE(log_.Contains("[syncthing] stopped intentionally"));
  EXPECT_TRUE(Crashes().empty());
}

TEST_F(EngineProcessTest, GraceRunsOut) {
  hold_ = true;
  auto options = Fast();
  options.startup_grace = 200ms;
  auto p = Make(options);
  auto started = p->Start(ctx_);
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error().message(), "syncthing did not become ready within 200ms");
  EXPECT_TRUE(log_.Contains("[syncthing] startup grace: 200ms"));
  EXPECT_TRUE(NothingLeft());
  EXPECT_EQ(readies_, 0);
}

TEST_F(EngineProcessTest, ExitBeforeReadinessCountsAsARestart) {
  hold_ = true;
  Touch("exit-early");
  auto p = Make();
  // The first launch too: Start leaves it to supervision instead of failing.
  ASSERT_TRUE(p->Start(ctx_).ok());
  EXPECT_FALSE(p->IsRunning());
  ASSERT_TRUE(log_.WaitFor("[syncthing] exited unexpectedly (restart #2), waiting 10ms"));
  ASSERT_EQ(std::remove(dir_.Join("exit-early").c_str()), 0);
  hold_ = false;
  ASSERT_TRUE(Eventually([&] { return p->IsRunning() && readies_ == 1; }));
  EXPECT_GE(log_.Count("[syncthing] exited during startup: exit status 1"), 2);
  EXPECT_EQ(log_.Count("[syncthing] exited during startup"), log_.Count("exited unexpectedly"));
  EXPECT_FALSE(log_.Contains("restart failed"));
  EXPECT_TRUE(Crashes().empty());

  // An engine that never gets up uses up the restarts like any other, then supervision gives up.
  hold_ = true;
  Touch("exit-early");
  Crash();
  ASSERT_TRUE(log_.WaitFor("[syncthing] exceeded max restarts (10), giving up"));
  ASSERT_TRUE(Eventually([&] { return !Crashes().empty(); }));
  p.reset();
  EXPECT_EQ(Crashes(), std::vector<std::string>{"exceeded 10 restarts"});
  for (int i = 1; i <= 10; ++i) {
    EXPECT_EQ(log_.Count(fmt::format("[syncthing] exited unexpectedly (restart #{}), waiting 10ms", i)), 1) << i;
  }
  EXPECT_EQ(LaunchCount(), 1u);
  EXPECT_TRUE(NothingLeft());
}

TEST_F(EngineProcessTest, CancellationKillsTheEngineAtAnyMoment) {
  {
    SCOPED_TRACE("while starting");
    hold_ = true;
    auto ctx = base::WithCancel(ctx_);
    auto p = Make();
    std::thread canceller([&] {
      Eventually([&] { return LaunchCount() == 1; });
      ctx->Cancel();
    });
    auto started = p->Start(ctx);
    canceller.join();
    ASSERT_FALSE(started.ok());
    EXPECT_EQ(started.error().message(), "context canceled");
    EXPECT_TRUE(NothingLeft());
  }
  {
    SCOPED_TRACE("while running");
    hold_ = false;
    auto ctx = base::WithCancel(ctx_);
    auto p = Make();
    ASSERT_TRUE(p->Start(ctx).ok());
    ctx->Cancel();
    EXPECT_TRUE(NothingLeft());
    p.reset();
    EXPECT_EQ(LaunchCount(), 2u);
    EXPECT_TRUE(Crashes().empty());
  }
}

TEST_F(EngineProcessTest, LaunchFailures) {
  {
    WriteFile(dir_.Join("data"), "a file where the home's parent should be", 0600);
    auto p = Make();
    auto started = p->Start(ctx_);
    ASSERT_FALSE(started.ok());
    EXPECT_THAT(started.error().message(), StartsWith("create syncthing data dir: mkdir " + dir_.Join("data")));
    ASSERT_EQ(std::remove(dir_.Join("data").c_str()), 0);
  }
  {
    ASSERT_EQ(mkdir(dir_.Join("data").c_str(), 0700), 0);
    ASSERT_EQ(mkdir(Home().c_str(), 0700), 0);
    ASSERT_EQ(mkdir((Home() + "/syncthing.log").c_str(), 0700), 0);
    auto p = Make();
    auto started = p->Start(ctx_);
    ASSERT_FALSE(started.ok());
    EXPECT_EQ(started.error().message(), "open syncthing log: open " + Home() + "/syncthing.log: Is a directory");
    ASSERT_EQ(rmdir((Home() + "/syncthing.log").c_str()), 0);
  }
  {
    auto p = Make(Fast(), dir_.Join("missing-engine"));
    auto started = p->Start(ctx_);
    ASSERT_FALSE(started.ok());
    EXPECT_THAT(started.error().message(), StartsWith("start syncthing: "));
    EXPECT_THAT(started.error().message(), HasSubstr("missing-engine"));
  }
  EXPECT_EQ(LaunchCount(), 0u);
}

TEST_F(EngineProcessTest, FailedRestartEndsSupervision) {
  auto p = Make();
  ASSERT_TRUE(p->Start(ctx_).ok());
  ASSERT_EQ(chmod(Bin().c_str(), 0644), 0);
  Crash();
  ASSERT_TRUE(log_.WaitFor("[syncthing] restart failed: start syncthing: "));
  ASSERT_TRUE(Eventually([&] { return !Crashes().empty(); }));
  p.reset();
  ASSERT_EQ(Crashes().size(), 1u);
  EXPECT_THAT(Crashes()[0], StartsWith("start syncthing: "));
  EXPECT_EQ(LaunchCount(), 1u);
}

class LeftoverEngineTest : public EngineProcessTest {
 protected:
  // Nothing supervises the stand-ins launched here: whatever the outcome, none outlives the test.
  ~LeftoverEngineTest() override {
    for (pid_t pid : testing::ProcessesMentioning(dir_.path())) ::kill(pid, SIGKILL);
  }

  std::string Record() const { return dir_.Join("data/st_engine.json"); }

  // The stand-in launched as the supervisor launches it, by an agent that has since crashed:
  // nothing supervises it. Returns the monitor and the inner engine once both are up.
  Launch Orphan(const std::string& home) {
    size_t before = LaunchCount();
    base::SubprocessOptions o;
    o.program = Bin();
    o.args = {"serve", "--home=" + home, "--gui-address=127.0.0.1:1", "--no-browser", "--no-restart"};
    o.env = {{"STGUIAPIKEY", "k"}};
    o.output = base::OutputMode::kDiscard;
    o.detached = true;
    auto started = base::Subprocess::Start(o);
    EXPECT_TRUE(started.ok());
    if (!started.ok()) return {};
    orphans_.push_back(*started);
    EXPECT_TRUE(Eventually([&] { return LaunchCount() == before + 1; }));
    return Launches().back();
  }

  ProcessOptions WithRecord(base::Duration stop_grace = 5s) const {
    auto o = Fast();
    o.record_path = Record();
    o.stop_grace = stop_grace;
    return o;
  }

  std::vector<std::shared_ptr<base::Subprocess>> orphans_;
};

TEST_F(LeftoverEngineTest, EachLaunchIsRecordedPrivately) {
  auto p = Make(WithRecord());
  ASSERT_TRUE(p->Start(ctx_).ok());
  auto monitor = Launches().at(0).monitor;
  auto self = LookupProcess(monitor);
  ASSERT_TRUE(self);
  EXPECT_EQ(ReadFile(Record()), fmt::format("{{\n  \"pid\": {},\n  \"start_time\": {}\n}}", monitor, self->start_time));
  EXPECT_EQ(FileMode(Record()), 0600);

  Crash();
  ASSERT_TRUE(Eventually([&] { return LaunchCount() == 2 && p->IsRunning(); }));
  EXPECT_THAT(ReadFile(Record()), HasSubstr(fmt::format("\"pid\": {},", Launches().at(1).monitor)));
}

TEST_F(LeftoverEngineTest, EndsOnlyTheEngineOfAnEarlierRunWithOurHome) {
  struct Case {
    std::string name;
    bool other_home = false;
    bool pid_reused = false;      // the recorded PID now names another process
    bool monitor_killed = false;  // only the inner engine is left
    bool ignores_interrupt = false;
    bool ended = true;
  } cases[] = {
      {"ours"},
      {"inner engine left by a killed monitor", false, false, true},
      {"ours, deaf to the interrupt", false, false, false, true},
      {"another home", true, false, false, false, false},
      {"reused PID", false, true, false, false, false},
  };
  ASSERT_EQ(mkdir(dir_.Join("data").c_str(), 0700), 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    std::remove(dir_.Join("ignore-int").c_str());
    if (c.ignores_interrupt) Touch("ignore-int");
    Launch left = Orphan(c.other_home ? dir_.Join("data/other") : Home());
    ASSERT_TRUE(RecordEngine(Record(), left.monitor).ok());
    if (c.pid_reused) {
      auto self = LookupProcess(left.monitor);
      ASSERT_TRUE(self);
      WriteFile(Record(), fmt::format(R"({{"pid": {}, "start_time": {}}})", left.monitor, self->start_time - 7), 0600);
    }
    if (c.monitor_killed) {
      ASSERT_EQ(::kill(left.monitor, SIGKILL), 0);
      ASSERT_TRUE(Eventually([&] { return !testing::ProcessAlive(left.monitor); }));
    }

    auto p = Make(WithRecord(300ms));
    auto before = std::chrono::steady_clock::now();
    p->EndLeftover(ctx_);
    auto took = std::chrono::steady_clock::now() - before;
    if (c.ended) {
      EXPECT_FALSE(testing::ProcessAlive(left.monitor));
      EXPECT_FALSE(testing::ProcessAlive(left.inner));
      EXPECT_TRUE(log.Contains("[syncthing] engine of an earlier run still running (PID "));
      EXPECT_EQ(log.Contains("[syncthing] engine of an earlier run did not stop within 300ms, killing it"),
                c.ignores_interrupt);
      EXPECT_LT(took, 10s);
    } else {
      EXPECT_TRUE(testing::ProcessAlive(left.monitor));
      EXPECT_TRUE(testing::ProcessAlive(left.inner));
      EXPECT_FALSE(log.Contains("engine of an earlier run"));
      ::kill(left.monitor, SIGKILL);
      ::kill(left.inner, SIGKILL);
    }
  }
}

}  // namespace
}  // namespace tavrin::syncthing
