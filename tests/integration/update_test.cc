// A real self-update: tavrin-server publishes a newer build of the agent, the running agent (started
// from a directory of its own) downloads it, renames it over itself and becomes it: the same
// process, still the child its starter watches, now the new version behind the dashboard. Runs in a
// network namespace of its own (netns-run), so port 18080 is this test's.

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <regex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/build_info.h"
#include "base/context.h"
#include "base/http_client.h"
#include "base/subprocess.h"
#include "testing/build_paths.h"
#include "testing/eventually.h"
#include "testing/json_call.h"
#include "testing/temp_dir.h"

namespace tavrin {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::Each;
using testing::Eventually;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

constexpr char kDashboard[] = "http://127.0.0.1:18080";

base::Result<base::HttpResponse> Fetch(const std::string& method, const std::string& path) {
  base::HttpClient::Options o;
  o.proxy_from_environment = false;
  o.timeout = 5s;
  base::HttpClient client(o);
  base::HttpRequest req;
  req.method = method;
  req.url = std::string(kDashboard) + path;
  if (method != "GET") req.headers.Add("X-Tavrin-Token", testing::DashboardToken(kDashboard));
  return client.Do(*base::Context::Background(), req);
}

std::string StatusVersion() {
  auto r = Fetch("GET", "/ui/status");
  if (!r.ok() || r->status != 200) return "";
  std::smatch m;
  static const std::regex kVersion(R"re("version":"([^"]*)")re");
  return std::regex_search(r->body, m, kVersion) ? m[1].str() : "";
}

bool EngineRunning() {
  auto r = Fetch("GET", "/ui/status");
  return r.ok() && r->body.find("\"syncthing_running\":true") != std::string::npos;
}

// The live processes whose executable is the file at path (the agent it started is no child of ours),
// or, with argument, those among them that were given it.
std::vector<pid_t> ProcessesRunning(const std::string& path, const std::string& argument = "") {
  std::vector<pid_t> out;
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return out;
  while (dirent* e = ::readdir(dir)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    std::string stat = testing::ReadFile(fmt::format("/proc/{}/stat", pid));
    auto paren = stat.rfind(')');
    if (paren == std::string::npos || stat.substr(paren + 2, 1) == "Z") continue;
    char target[4096];
    ssize_t n = ::readlink(fmt::format("/proc/{}/exe", pid).c_str(), target, sizeof target);
    if (n <= 0 || std::string(target, static_cast<size_t>(n)) != path) continue;
    if (!argument.empty() &&
        testing::ReadFile(fmt::format("/proc/{}/cmdline", pid)).find(argument) == std::string::npos) {
      continue;
    }
    out.push_back(static_cast<pid_t>(pid));
  }
  ::closedir(dir);
  return out;
}

// The NUL-separated "NAME=value" entries, as /proc/<pid>/environ has them.
std::string Environ(const testing::EnvVars& vars) {
  std::string out;
  for (const auto& [k, v] : vars) out += k + "=" + v + '\0';
  return out;
}

// How many of the process's descriptors are open on the file at path.
int OpenDescriptorsOf(pid_t pid, const std::string& path) {
  int n = 0;
  std::string dir_path = fmt::format("/proc/{}/fd", pid);
  DIR* dir = ::opendir(dir_path.c_str());
  if (dir == nullptr) return -1;
  while (dirent* e = ::readdir(dir)) {
    char target[4096];
    ssize_t len = ::readlink((dir_path + "/" + e->d_name).c_str(), target, sizeof target);
    if (len > 0 && std::string(target, static_cast<size_t>(len)) == path) n++;
  }
  ::closedir(dir);
  return n;
}

// The downloads server publishing the newer build, and the agent started from a copy of its own.
struct UpdateRun {
  UpdateRun() : bin(work.Join("bin/tavrin-agent")), reaper{bin, home.path()} {
    testing::WriteFile(bin, testing::ReadFile(testing::kAgentPath), 0755);
    // Read at every start, and added to the process's environment: a restart must not pass it on.
    testing::WriteFile(work.Join("bin/wendrake.env"), "TAVRIN_TEST_FROM_ENV_FILE=1\n");
  }
  ~UpdateRun() {
    if (server) {
      (void)server->Signal(SIGTERM);
      server->WaitFor(30s);
    }
  }

  void Publish() {
    // The downloads server on a port of its own choosing.
    base::SubprocessOptions so;
    so.program = testing::kServerPath;
    so.args = {"--listen", "127.0.0.1:0", "--data", work.Join("server-data"), "--releases", work.Join("releases")};
    so.output = base::OutputMode::kCapture;
    auto started = base::Subprocess::Start(so);
    ASSERT_TRUE(started.ok()) << started.error().message();
    server = *started;
    ASSERT_TRUE(Eventually(
        [&] {
          std::smatch m;
          std::string out = server->Output();
          if (!std::regex_search(out, m, std::regex(R"(listening on (http://127\.0\.0\.1:\d+))"))) return false;
          base_url = m[1].str();
          return true;
        },
        60s))
        << server->Output();

    base::SubprocessOptions release;
    release.program = testing::kServerPath;
    release.args = {"release",
                    "--key",
                    work.Join("keys"),
                    "--out",
                    work.Join("releases"),
                    "--version",
                    TAVRIN_NEXT_VERSION,
                    "--url-base",
                    base_url + "/releases",
                    fmt::format("{}/{}={}", base::kOS, base::kArch, testing::kAgentNextShippedPath)};
    auto published = base::Run(*base::Context::Background(), release);
    ASSERT_TRUE(published.ok()) << published.error().message();
    ASSERT_TRUE(published->status.Success()) << published->output;
  }

  // with_engine: the agent runs the real engine, which the new version must take over.
  void StartAgent(bool with_engine, const testing::EnvVars& more = {}) {
    base::SubprocessOptions ao;
    ao.program = bin;
    ao.args = {"--from-test", "two words"};
    ao.inherit_env = false;
    ao.env = testing::ChildEnv({{"HOME", home.path()}, {"WENDRAKE_DOWNLOADS_URL", base_url}});
    if (with_engine) {
      ao.env.emplace_back("PATH", "/usr/bin:/bin");
    } else {
      // No engine: the agent runs without file sync; the updater and the dashboard run as usual.
      ao.env.emplace_back("SYNCTHING_BIN", "/nonexistent/syncthing");
      ao.env.emplace_back("PATH", "/nonexistent");
    }
    ao.env.insert(ao.env.end(), more.begin(), more.end());
    env = ao.env;
    ao.output = base::OutputMode::kCapture;
    auto started = base::Subprocess::Start(ao);
    ASSERT_TRUE(started.ok()) << started.error().message();
    agent = *started;
    ASSERT_TRUE(Eventually([&] { return StatusVersion() == base::kVersion || agent->Exited(); }, 60s));
    ASSERT_EQ(StatusVersion(), base::kVersion) << agent->Output();
    // The old version holds the engine when the update starts.
    if (with_engine) {
      ASSERT_TRUE(Eventually([&] { return EngineRunning(); }, 120s)) << agent->Output();
    }
  }

  void Trigger() {
    auto triggered = Fetch("POST", "/ui/update");
    ASSERT_TRUE(triggered.ok());
    EXPECT_EQ(triggered->body, "{\"triggered\":true}\n");
  }

  // The new version stops like any agent, and its starter sees it end.
  void Stop() {
    ASSERT_TRUE(agent->Signal(SIGTERM).ok());
    auto exit = agent->WaitFor(60s);
    ASSERT_TRUE(exit.has_value());
    EXPECT_EQ(exit->String(), "exit status 0");
    EXPECT_TRUE(ProcessesRunning(bin).empty());
    EXPECT_FALSE(Fetch("GET", "/ui/status").ok());
  }

  std::vector<pid_t> Engines() const { return ProcessesRunning("/usr/bin/syncthing", home.path()); }
  std::string LogPath() const { return home.Join("Library/Logs/Tavrin/agent.log"); }
  std::string Log() const { return testing::ReadFile(LogPath()); }

  testing::TempHome home;
  testing::TempDir work;
  const std::string bin;
  // Whatever happens, no agent of this test outlives it.
  struct Reaper {
    std::string path;
    std::string home;
    ~Reaper() {
      for (pid_t pid : ProcessesRunning(path)) ::kill(pid, SIGKILL);
      for (pid_t pid : ProcessesRunning("/usr/bin/syncthing", home)) ::kill(pid, SIGKILL);
    }
  } reaper;
  std::shared_ptr<base::Subprocess> server;
  std::string base_url;
  std::shared_ptr<base::Subprocess> agent;
  testing::EnvVars env;
};

void SelfUpdate(bool with_engine) {
  UpdateRun run;
  const std::string newer = testing::ReadFile(testing::kAgentNextShippedPath);
  ASSERT_FALSE(newer.empty());
  run.Publish();
  if (::testing::Test::HasFatalFailure()) return;
  run.StartAgent(with_engine);
  if (::testing::Test::HasFatalFailure()) return;
  const pid_t pid = run.agent->pid();
  const std::vector<pid_t> engines = run.Engines();
  run.Trigger();

  // The process stays: our child, the same pid, now answering as the new version.
  ASSERT_TRUE(Eventually([&] { return StatusVersion() == TAVRIN_NEXT_VERSION || run.agent->Exited(); }, 120s))
      << run.Log();
  ASSERT_FALSE(run.agent->Exited()) << run.agent->Output();
  ASSERT_EQ(StatusVersion(), TAVRIN_NEXT_VERSION);
  EXPECT_EQ(run.agent->pid(), pid);
  EXPECT_EQ(ProcessesRunning(run.bin), std::vector<pid_t>{pid});
  auto state = Fetch("GET", "/ui/update");
  ASSERT_TRUE(state.ok());
  EXPECT_EQ(state->body, fmt::format("{{\"status\":\"idle\",\"current_version\":\"{}\",\"download_pct\":0}}\n",
                                     TAVRIN_NEXT_VERSION));

  EXPECT_TRUE(testing::ReadFile(run.bin) == newer);
  EXPECT_EQ(testing::FileMode(run.bin), 0755);
  EXPECT_THAT(testing::FileNames(run.work.Join("bin")), Each(Not(StartsWith("tavrin_update_tmp"))));

  using namespace std::string_literals;
  EXPECT_EQ(testing::ReadFile(fmt::format("/proc/{}/cmdline", pid)), run.bin + "\0--from-test\0two words\0"s);
  // The environment it was started with, not what the env file added to it since.
  EXPECT_EQ(testing::ReadFile(fmt::format("/proc/{}/environ", pid)), Environ(run.env));
  // Nothing of the old image's descriptors came along: one log file open, its own.
  EXPECT_EQ(OpenDescriptorsOf(pid, run.LogPath()), 1);

  std::string log = run.Log();
  EXPECT_THAT(log,
              HasSubstr(fmt::format("[updater] update available: v{} → v{}", base::kVersion, TAVRIN_NEXT_VERSION)));
  EXPECT_THAT(log, HasSubstr(fmt::format("[updater] the new executable starts: v{}", TAVRIN_NEXT_VERSION)));
  EXPECT_THAT(log, HasSubstr("[updater] shutting down app before restart..."));
  EXPECT_THAT(log, HasSubstr("[updater] replacing this process with \"" + run.bin + "\""));
  EXPECT_THAT(log, HasSubstr(fmt::format("[main] Tavrin v{} (", TAVRIN_NEXT_VERSION)));
  if (with_engine) {
    // The old version's engine was stopped, and the new version runs one of its own.
    ASSERT_FALSE(engines.empty());
    EXPECT_TRUE(Eventually([&] { return EngineRunning(); }, 120s)) << run.Log();
    std::vector<pid_t> now = run.Engines();
    for (pid_t old_engine : engines) EXPECT_THAT(now, Not(Contains(old_engine)));
    EXPECT_EQ(now.size(), engines.size());
  }
  run.Stop();
}

TEST(SelfUpdate, AgentReplacesItselfWithThePublishedRelease) { SelfUpdate(false); }

TEST(SelfUpdate, NewProcessTakesOverTheEngine) { SelfUpdate(true); }

// The restart's exec fails (here because it is made to, through LD_PRELOAD): the old version keeps
// running in the same process, and the new executable waits on disk for the next start.
TEST(SelfUpdate, FailedRestartLeavesTheOldVersionRunning) {
  UpdateRun run;
  run.Publish();
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  run.StartAgent(false, {{"LD_PRELOAD", TAVRIN_EXEC_FAILS_LIBRARY}});
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  run.Trigger();

  ASSERT_TRUE(Eventually([&] { return run.Log().find("[updater] restart failed") != std::string::npos; }, 120s))
      << run.Log();
  EXPECT_THAT(run.Log(), HasSubstr("[updater] restart failed: exec " + run.bin +
                                   ": Permission denied — carrying on with v" + base::kVersion));
  // The application runs again: the dashboard answers, as the old version.
  ASSERT_TRUE(Eventually([&] { return StatusVersion() == base::kVersion || run.agent->Exited(); }, 60s)) << run.Log();
  EXPECT_FALSE(run.agent->Exited()) << run.agent->Output();
  EXPECT_TRUE(testing::ReadFile(run.bin) == testing::ReadFile(testing::kAgentNextShippedPath));
  // Started twice in this process: the first time, and again after the failure.
  std::string log = run.Log();
  std::string banner = fmt::format("[main] Tavrin v{} (", base::kVersion);
  size_t first = log.find(banner);
  ASSERT_NE(first, std::string::npos);
  EXPECT_NE(log.find(banner, first + 1), std::string::npos);
  EXPECT_EQ(log.find(fmt::format("[main] Tavrin v{} (", TAVRIN_NEXT_VERSION)), std::string::npos);
  run.Stop();
}

}  // namespace
}  // namespace tavrin
