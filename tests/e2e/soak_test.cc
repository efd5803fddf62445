// One agent under a steady dashboard load for minutes while its engine is killed and tavrin-server
// goes away and comes back. Afterwards it must be whole again: no growth in memory, threads or
// descriptors, the session and state files as they were, and no secret in anything it wrote or
// answered. TAVRIN_SOAK_SECONDS makes the run longer by hand.

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/http_client.h"
#include "base/mutex.h"
#include "base/subprocess.h"
#include "e2e/host_tools.h"
#include "e2e/network.h"
#include "testing/build_paths.h"
#include "testing/json_call.h"
#include "testing/temp_dir.h"

namespace tavrin::e2e {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr char kEmail[] = "soak@example.org";
constexpr char kPassword[] = "soak-Wr4ngle-7c1f9e";
constexpr char kDashboard[] = "http://127.0.0.1:18080";
constexpr int kClients = 64;
// The engine's supervisor gives up after ten exits over its life, by design: a longer run stops
// killing there.
constexpr int kMaxEngineKills = 10;

// Within these of the baseline once the load has gone. A per-request or per-restart leak over
// hundreds of thousands of requests and several restarts goes far beyond them.
constexpr long kThreadSlack = 2;
constexpr long kFdSlack = 8;
constexpr long kRssSlackKiB = 8 * 1024;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + what.size())) n++;
  return n;
}

// What the kernel says of a process; zeros once it is gone.
struct Usage {
  long rss_ki_b = 0;
  long peak_ki_b = 0;
  long threads = 0;
  long fds = 0;
};

Usage Measure(int pid) {
  Usage u;
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  for (std::string line; std::getline(status, line);) {
    std::istringstream fields(line);
    std::string key;
    long value = 0;
    fields >> key >> value;
    if (key == "VmRSS:") u.rss_ki_b = value;
    if (key == "VmHWM:") u.peak_ki_b = value;
    if (key == "Threads:") u.threads = value;
  }
  std::error_code ec;
  for (std::filesystem::directory_iterator it(fmt::format("/proc/{}/fd", pid), ec), end; !ec && it != end;
       it.increment(ec)) {
    u.fds++;
  }
  return u;
}

// The dashboard's read traffic from many clients at once, each with connections of its own, and
// what went wrong by kind.
class DashboardLoad {
 public:
  struct Figures {
    long requests = 0;
    long answered = 0;                     // got an HTTP answer, whatever its status
    std::map<std::string, long> failures;  // "path status" or "path no answer" -> count
    std::set<std::string> error_texts;     // bodies of error answers, client-side errors
  };

  DashboardLoad(const Host& host, int clients) {
    for (int i = 0; i < clients; i++) {
      threads_.emplace_back([this, host, i] {
        auto st = Network::RunIn(host, [&] { RunClient(i); });
        if (!st.ok()) {
          base::MutexLock lock(mu_);
          total_.failures["enter namespace: " + st.error().message()]++;
        }
      });
    }
  }
  ~DashboardLoad() { Stop(); }

  // Ends the load and returns its figures; the clients' connections are closed by then.
  Figures Stop() {
    ctx_->Cancel();
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
    base::MutexLock lock(mu_);
    return total_;
  }

 private:
  void RunClient(int index) {
    static const char* const kExtras[] = {
        "/ui/auth",    "/ui/me",    "/ui/devices",        "/ui/contacts",
        "/ui/folders", "/ui/nas",   "/ui/folder-invites", "/ui/tray-status",
        "/ui/update",  "/ui/files", "/ui/latest-version", "/ui/syncthing/rest/system/status"};
    constexpr size_t kExtraCount = sizeof kExtras / sizeof kExtras[0];
    base::HttpClient::Options o;
    o.proxy_from_environment = false;
    o.timeout = 30s;
    Figures mine;
    {
      base::HttpClient http(o);
      for (size_t round = index; !ctx_->Done(); round++) {
        for (const char* path : {"/ui/status", "/ui/logs", "/", kExtras[round % kExtraCount]}) {
          base::HttpRequest req;
          req.url = std::string(kDashboard) + path;
          auto answer = http.Do(*ctx_, req);
          if (ctx_->Done()) break;  // cut short by Stop: no failure of the agent's
          mine.requests++;
          if (!answer.ok()) {
            mine.failures[std::string(path) + " no answer"]++;
            mine.error_texts.insert(answer.error().message());
            continue;
          }
          mine.answered++;
          if (answer->status >= 400) {
            mine.failures[fmt::format("{} {}", path, answer->status)]++;
            mine.error_texts.insert(answer->body);
          }
        }
      }
    }
    base::MutexLock lock(mu_);
    total_.requests += mine.requests;
    total_.answered += mine.answered;
    for (const auto& [kind, n] : mine.failures) total_.failures[kind] += n;
    total_.error_texts.merge(mine.error_texts);
  }

  base::ContextPtr ctx_ = base::WithCancel(base::Context::Background());
  std::vector<std::thread> threads_;
  base::Mutex mu_;
  Figures total_ GUARDED_BY(mu_);
};

// A fault and how long the agent took to get over it, judged by a line it logs afterwards.
struct Recovery {
  std::string what;
  size_t log_from;         // the log's length when the fault began
  std::string line;        // logged once it has recovered
  Clock::time_point from;  // when recovery could begin
  std::optional<double> seconds;
};

class Soak : public ::testing::Test {
 protected:
  void SetUp() override {
    auto net = Network::New();
    ASSERT_TRUE(net.ok()) << net.error().message();
    net_ = std::move(*net);
    for (auto [host, label] : {std::pair{&srv_, "s"}, std::pair{&agent_host_, "a"}}) {
      auto added = net_->AddHost(label);
      ASSERT_TRUE(added.ok()) << added.error().message();
      *host = *added;
    }
    server_url_ = "http://" + srv_.address + ":8080";
    ASSERT_TRUE(StartServer());
    agent_ = net_->Start(agent_host_, testing::kAgentPath, {},
                         {{"HOME", home_.path()},
                          {"PATH", "/usr/bin:/bin"},
                          {"WENDRAKE_SERVER_URL", server_url_},
                          {"WENDRAKE_DOWNLOADS_URL", server_url_}});
    ASSERT_NE(agent_, nullptr);
  }

  void TearDown() override {
    if (agent_ && !agent_->Exited()) {
      (void)agent_->Signal(SIGTERM);
      if (!agent_->WaitFor(60s)) (void)agent_->Signal(SIGKILL);
    }
    for (int pid : EnginePids()) ::kill(pid, SIGKILL);
    net_.reset();
  }

  // tavrin-server on its fixed address and data directory, so a restart keeps accounts and sessions.
  bool StartServer() {
    server_ = net_->Start(srv_, testing::kServerPath,
                          {"--listen", srv_.address + ":8080", "--data", data_.Join("server")}, {});
    return server_ != nullptr &&
           Eventually([&] { return Call(srv_, "POST", server_url_ + "/auth/login", Json::object()).status == 400; },
                      30s);
  }

  testing::JsonAnswer Ui(const std::string& method, const std::string& path, const Json& body = nullptr) const {
    return UiCall(agent_host_, method, kDashboard + path, body);
  }

  std::string DataDir() const { return home_.Join("Library/Application Support/Tavrin"); }
  std::string LogPath() const { return home_.Join("Library/Logs/Tavrin/agent.log"); }
  std::string Log() const { return testing::ReadFile(LogPath()); }
  size_t LogSize() const {
    std::error_code ec;
    auto n = std::filesystem::file_size(LogPath(), ec);
    return ec ? 0 : n;
  }
  std::vector<int> EnginePids() const { return Pids("--home=" + DataDir() + "/syncthing"); }

  // Marks the recoveries whose line the log now holds.
  void PollRecoveries() {
    std::string log = Log();
    for (auto& r : recoveries_) {
      if (!r.seconds && log.find(r.line, r.log_from) != std::string::npos) r.seconds = Seconds(Clock::now() - r.from);
    }
  }
  bool Recovered() const {
    for (const auto& r : recoveries_) {
      if (!r.seconds) return false;
    }
    return true;
  }

  // The agent's threads and descriptors unchanged for ten seconds; false if they never were.
  bool Steady(int pid, Usage* usage) {
    *usage = Measure(pid);
    auto since = Clock::now();
    return Eventually(
        [&] {
          Usage now = Measure(pid);
          if (now.threads != usage->threads || now.fds != usage->fds) since = Clock::now();
          *usage = now;
          return Clock::now() - since > 10s;
        },
        120s);
  }

  // No new log line for a few seconds.
  bool Quiet() {
    size_t size = LogSize();
    auto since = Clock::now();
    return Eventually(
        [&] {
          if (LogSize() != size) {
            size = LogSize();
            since = Clock::now();
          }
          return Clock::now() - since > 5s;
        },
        120s);
  }

  testing::TempDir data_;
  testing::TempDir home_;
  std::unique_ptr<Network> net_;
  Host srv_, agent_host_;
  std::string server_url_;
  std::shared_ptr<base::Subprocess> server_, agent_;
  std::vector<Recovery> recoveries_;
};

TEST_F(Soak, AgentStaysWholeUnderDashboardLoadEngineKillsAndServerOutages) {
  const char* seconds_env = std::getenv("TAVRIN_SOAK_SECONDS");
  const auto duration =
      std::chrono::seconds(seconds_env != nullptr && std::atoi(seconds_env) > 0 ? std::atoi(seconds_env) : 180);
  const int pid = agent_->pid();

  ASSERT_TRUE(Eventually([&] { return !Ui("GET", "/ui/status").body.value("device_id", "").empty(); }, 60s)) << Log();
  auto reg = Call(srv_, "POST", server_url_ + "/auth/register",
                  {{"email", kEmail}, {"password", kPassword}, {"display_name", "soak"}});
  ASSERT_EQ(reg.status, 201) << reg.body;
  auto login = Ui("POST", "/ui/login", {{"email", kEmail}, {"password", kPassword}});
  ASSERT_EQ(login.status, 200) << login.body;
  ASSERT_TRUE(Eventually(
      [&] {
        Json s = Ui("GET", "/ui/status").body;
        return s.value("logged_in", false) && s.value("syncthing_running", false) &&
               Log().find("[ws] connected to pairing broker") != std::string::npos;
      },
      120s))
      << Log();

  // The secrets, as saved at sign-in.
  Json tokens = Json::parse(testing::ReadFile(DataDir() + "/tokens.json"), nullptr, false);
  Json state = Json::parse(testing::ReadFile(DataDir() + "/st_state.json"), nullptr, false);
  ASSERT_TRUE(tokens.is_object() && state.is_object()) << tokens << state;
  const std::string access = tokens.value("access", ""), refresh = tokens.value("refresh", "");
  const std::string api_key = state.value("api_key", "");
  ASSERT_GE(access.size(), 16u);
  ASSERT_GE(refresh.size(), 16u);
  ASSERT_GE(api_key.size(), 16u);

  // A short load first: kept-alive connection pools and allocator arenas fill to their bounds
  // under it, so that the baseline already holds them and growth beyond it is growth.
  {
    DashboardLoad warm_up(agent_host_, kClients);
    std::this_thread::sleep_for(15s);  // how long it runs
    warm_up.Stop();
  }
  ASSERT_TRUE(Quiet()) << "the agent's log never went quiet";
  Usage base;
  ASSERT_TRUE(Steady(pid, &base)) << "threads or descriptors kept changing with no load";
  ASSERT_GT(base.threads, 0);

  // The soak: the load throughout; the engine killed every 30 s (once it is back from the last
  // kill); the server stopped for 20 s every minute.
  DashboardLoad load(agent_host_, kClients);
  const auto start = Clock::now(), end = start + duration;
  int kills = 0, outages = 0;
  auto next_kill = start + 15s, next_outage = start + 30s;
  std::optional<size_t> last_kill;  // its index in recoveries_
  bool server_down = false;
  Clock::time_point server_down_until;
  size_t outage_log_from = 0;
  long peak_ki_b = base.rss_ki_b;
  for (auto now = start; now < end; now = Clock::now()) {
    PollRecoveries();
    peak_ki_b = std::max(peak_ki_b, Measure(pid).rss_ki_b);
    bool engine_back = !last_kill || recoveries_[*last_kill].seconds.has_value();
    if (kills < kMaxEngineKills && now >= next_kill && now + 10s < end && engine_back) {
      size_t from = LogSize();
      auto pids = EnginePids();
      ASSERT_FALSE(pids.empty()) << "the engine is said to be back but runs no process";
      for (int p : pids) ::kill(p, SIGKILL);
      recoveries_.push_back({fmt::format("engine kill {}", ++kills), from, "[syncthing] REST API ready", now, {}});
      last_kill = recoveries_.size() - 1;
      next_kill = now + 30s;
    }
    if (!server_down && now >= next_outage && now + 20s < end) {
      outage_log_from = LogSize();
      ASSERT_TRUE(server_->Signal(SIGTERM).ok());
      ASSERT_TRUE(server_->WaitFor(30s).has_value()) << server_->Output();
      server_down = true;
      server_down_until = now + 20s;
      outages++;
      next_outage += 60s;
    }
    if (server_down && now >= server_down_until) {
      ASSERT_TRUE(StartServer()) << server_->Output();
      recoveries_.push_back({fmt::format("server outage {}", outages),
                             outage_log_from,
                             "[ws] connected to pairing broker",
                             Clock::now(),
                             {}});
      server_down = false;
    }
    std::this_thread::sleep_for(200ms);
  }
  const DashboardLoad::Figures figures = load.Stop();

  // Back to normal: engine up (monitor and inner engine, nothing orphaned), broker connected
  // again after each outage, then the process's resources back near the baseline.
  bool recovered = Eventually(
      [&] {
        PollRecoveries();
        return Recovered() && Ui("GET", "/ui/status").body.value("syncthing_running", false) &&
               EnginePids().size() == 2;
      },
      180s);
  Usage after;
  bool steady = Steady(pid, &after);

  std::printf("soak: %.0f s, %d dashboard clients, %d engine kills, %d server outages of 20 s\n", Seconds(duration),
              kClients, kills, outages);
  std::printf("baseline: RSS %ld KiB, threads %ld, fds %ld\n", base.rss_ki_b, base.threads, base.fds);
  std::printf("after:    RSS %ld KiB, threads %ld, fds %ld\n", after.rss_ki_b, after.threads, after.fds);
  std::printf("peak RSS during the soak %ld KiB (VmHWM %ld KiB)\n", peak_ki_b, after.peak_ki_b);
  std::printf("requests %ld, answered %ld (%.3f%%), %.0f/s\n", figures.requests, figures.answered,
              figures.requests > 0 ? 100.0 * figures.answered / figures.requests : 0.0,
              figures.requests / Seconds(duration));
  for (const auto& [kind, n] : figures.failures) std::printf("  failed: %s x%ld\n", kind.c_str(), n);
  for (const auto& r : recoveries_) {
    std::printf("recovery: %s %s\n", r.what.c_str(), r.seconds ? fmt::format("{:.1f} s", *r.seconds).c_str() : "never");
  }
  RecordProperty("requests", std::to_string(figures.requests));
  RecordProperty("peak_rss_kib", std::to_string(peak_ki_b));

  ASSERT_TRUE(recovered) << Log();
  EXPECT_TRUE(steady) << "threads or descriptors kept changing after the load";
  EXPECT_LE(after.threads, base.threads + kThreadSlack);
  EXPECT_LE(after.fds, base.fds + kFdSlack);
  EXPECT_LE(after.rss_ki_b, base.rss_ki_b + kRssSlackKiB);
  EXPECT_GT(figures.requests, 0);
  EXPECT_GE(kills, 1);
  EXPECT_GE(outages, 1);

  // The session survived, and the state files hold what they held.
  Json status = Ui("GET", "/ui/status").body;
  EXPECT_TRUE(status.value("logged_in", false)) << status;
  EXPECT_EQ(Ui("GET", "/ui/me").status, 200);
  std::string log = Log();
  tokens = Json::parse(testing::ReadFile(DataDir() + "/tokens.json"), nullptr, false);
  state = Json::parse(testing::ReadFile(DataDir() + "/st_state.json"), nullptr, false);
  ASSERT_TRUE(tokens.is_object() && state.is_object()) << tokens << state;
  EXPECT_EQ(state.value("api_key", ""), api_key);
  std::vector<std::string> secrets = {kPassword, access, refresh, api_key};
  if (log.find("[agent] session token refreshed") == std::string::npos) {
    EXPECT_EQ(tokens.value("access", ""), access);
    EXPECT_EQ(tokens.value("refresh", ""), refresh);
  } else {  // a long run outlives the access token: a new pair, and new secrets
    EXPECT_FALSE(tokens.value("access", "").empty());
    EXPECT_FALSE(tokens.value("refresh", "").empty());
    secrets.push_back(tokens.value("access", ""));
    secrets.push_back(tokens.value("refresh", ""));
  }

  // Each fault shows in the log as handled.
  EXPECT_EQ(Count(log, "[syncthing] exited unexpectedly (restart #"), static_cast<size_t>(kills));
  EXPECT_GE(Count(log, "[ws] disconnected — reconnecting..."), static_cast<size_t>(outages));
  EXPECT_GE(Count(log, "[ws] connect failed: "), static_cast<size_t>(outages));
  EXPECT_GE(Count(log, "[ws] connected to pairing broker"), static_cast<size_t>(outages + 1));
  for (const char* bad :
       {"[syncthing] restart failed", "[syncthing] exceeded max restarts", "[agent] session expired"}) {
    EXPECT_EQ(log.find(bad), std::string::npos) << bad;
  }

  // No secret anywhere the agent writes or answers, nor in any command line while it runs.
  std::string processes = ProcessList();
  EXPECT_NE(processes.find("syncthing serve --home=" + home_.path()), std::string::npos) << "the engine is not listed";
  std::string errors;
  for (const auto& text : figures.error_texts) errors += text + "\n";
  std::string buffer = Ui("GET", "/ui/logs").body.dump();
  EXPECT_NE(buffer.find("[ws] connected to pairing broker"), std::string::npos) << "no dashboard log buffer";
  const std::pair<const char*, std::string> places[] = {
      {"agent.log", log + testing::ReadFile(LogPath() + ".old")},
      {"dashboard log buffer", buffer},
      {"dashboard error answers", errors},
      {"agent output", agent_->Output()},
      {"process list", processes},
  };
  for (const auto& [place, text] : places) {
    for (size_t i = 0; i < secrets.size(); i++) {
      EXPECT_EQ(text.find(secrets[i]), std::string::npos) << place << " holds secret #" << i;
    }
  }
}

}  // namespace
}  // namespace tavrin::e2e
