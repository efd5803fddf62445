// A real self-update: tavrin-server publishes a newer build of the agent, the running agent (started
// from a directory of its own) downloads it, renames it over itself and starts it, and the new
// process takes over the dashboard. Runs in a network namespace of its own (netns-run), so port
// 18080 is this test's.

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

// with_engine: the agent runs the real engine, which the new process must take over.
void SelfUpdate(bool with_engine) {
  testing::TempHome home;
  testing::TempDir work;
  const std::string bin = work.Join("bin/tavrin-agent");
  testing::WriteFile(bin, testing::ReadFile(testing::kAgentPath), 0755);
  const std::string newer = testing::ReadFile(testing::kAgentNextShippedPath);
  // Whatever happens below, no agent of this test outlives it.
  struct Reaper {
    std::string path;
    std::string home;
    ~Reaper() {
      for (pid_t pid : ProcessesRunning(path)) ::kill(pid, SIGKILL);
      for (pid_t pid : ProcessesRunning("/usr/bin/syncthing", home)) ::kill(pid, SIGKILL);
    }
  } reaper{bin, home.path()};
  ASSERT_FALSE(newer.empty());

  // The downloads server on a port of its own choosing.
  base::SubprocessOptions so;
  so.program = testing::kServerPath;
  so.args = {"--listen", "127.0.0.1:0", "--data", work.Join("server-data"), "--releases", work.Join("releases")};
  so.output = base::OutputMode::kCapture;
  auto server = base::Subprocess::Start(so);
  ASSERT_TRUE(server.ok()) << server.error().message();
  std::string base;
  ASSERT_TRUE(Eventually(
      [&] {
        std::smatch m;
        std::string out = (*server)->Output();
        if (!std::regex_search(out, m, std::regex(R"(listening on (http://127\.0\.0\.1:\d+))"))) return false;
        base = m[1].str();
        return true;
      },
      60s))
      << (*server)->Output();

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
                  base + "/releases",
                  fmt::format("{}/{}={}", base::kOS, base::kArch, testing::kAgentNextShippedPath)};
  auto published = base::Run(*base::Context::Background(), release);
  ASSERT_TRUE(published.ok()) << published.error().message();
  ASSERT_TRUE(published->status.Success()) << published->output;

  base::SubprocessOptions ao;
  ao.program = bin;
  ao.args = {"--from-test", "two words"};
  ao.inherit_env = false;
  ao.env = testing::ChildEnv({{"HOME", home.path()}, {"WENDRAKE_DOWNLOADS_URL", base}});
  if (with_engine) {
    ao.env.emplace_back("PATH", "/usr/bin:/bin");
  } else {
    // No engine: the agent runs without file sync; the updater and the dashboard run as usual.
    ao.env.emplace_back("SYNCTHING_BIN", "/nonexistent/syncthing");
    ao.env.emplace_back("PATH", "/nonexistent");
  }
  ao.output = base::OutputMode::kCapture;
  auto old = base::Subprocess::Start(ao);
  ASSERT_TRUE(old.ok()) << old.error().message();
  ASSERT_TRUE(Eventually([&] { return StatusVersion() == base::kVersion || (*old)->Exited(); }, 60s));
  ASSERT_EQ(StatusVersion(), base::kVersion) << (*old)->Output();
  // The old process holds the engine when the update starts.
  if (with_engine) {
    ASSERT_TRUE(Eventually([&] { return EngineRunning(); }, 120s)) << (*old)->Output();
  }

  auto triggered = Fetch("POST", "/ui/update");
  ASSERT_TRUE(triggered.ok());
  EXPECT_EQ(triggered->body, "{\"triggered\":true}\n");

  // The old process ends by itself, with status 0, once the new one has been started.
  auto exit = (*old)->WaitFor(60s);
  ASSERT_TRUE(exit.has_value()) << "still running; update state: " << Fetch("GET", "/ui/update")->body;
  EXPECT_EQ(exit->String(), "exit status 0");

  ASSERT_TRUE(Eventually([&] { return StatusVersion() == TAVRIN_NEXT_VERSION; }, 60s))
      << testing::ReadFile(home.Join("Library/Logs/Tavrin/agent.log"));
  auto state = Fetch("GET", "/ui/update");
  ASSERT_TRUE(state.ok());
  EXPECT_EQ(state->body, fmt::format("{{\"status\":\"idle\",\"current_version\":\"{}\",\"download_pct\":0}}\n",
                                     TAVRIN_NEXT_VERSION));

  EXPECT_TRUE(testing::ReadFile(bin) == newer);
  EXPECT_EQ(testing::FileMode(bin), 0755);
  EXPECT_THAT(testing::FileNames(work.Join("bin")), Each(Not(StartsWith("tavrin_update_tmp"))));

  auto running = ProcessesRunning(bin);
  ASSERT_EQ(running.size(), 1u);
  using namespace std::string_literals;
  EXPECT_EQ(testing::ReadFile(fmt::format("/proc/{}/cmdline", running[0])), bin + "\0--from-test\0two words\0"s);

  std::string log = testing::ReadFile(home.Join("Library/Logs/Tavrin/agent.log"));
  EXPECT_THAT(log,
              HasSubstr(fmt::format("[updater] update available: v{} → v{}", base::kVersion, TAVRIN_NEXT_VERSION)));
  EXPECT_THAT(log, HasSubstr("[updater] launching new binary and exiting"));
  EXPECT_THAT(log, HasSubstr("[updater] shutting down app before restart..."));
  EXPECT_THAT(log, HasSubstr(fmt::format("[main] Tavrin v{} (", TAVRIN_NEXT_VERSION)));
  if (with_engine) {
    EXPECT_TRUE(Eventually([&] { return EngineRunning(); }, 120s))
        << testing::ReadFile(home.Join("Library/Logs/Tavrin/agent.log"));
  }

  // The new process stops like any agent.
  ASSERT_EQ(::kill(running[0], SIGTERM), 0);
  EXPECT_TRUE(Eventually([&] { return ProcessesRunning(bin).empty(); }, 60s));
  EXPECT_FALSE(Fetch("GET", "/ui/status").ok());
  (void)(*server)->Signal(SIGTERM);
  (*server)->WaitFor(30s);
}

TEST(SelfUpdate, AgentReplacesItselfWithThePublishedRelease) { SelfUpdate(false); }

TEST(SelfUpdate, NewProcessTakesOverTheEngine) { SelfUpdate(true); }

}  // namespace
}  // namespace tavrin
