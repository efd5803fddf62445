// The agent process with the real engine against tavrin-server, the way a user meets them: sign in
// through the dashboard, the computer registers, folders made on the dashboard or at the account
// server end up in the engine, and a folder gone from the account leaves it. Each test runs in a
// network namespace of its own (netns-run): ports 8080, 8384 and 18080 are its own.

#include <signal.h>

#include <chrono>
#include <functional>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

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
using Json = nlohmann::json;

constexpr char kDashboard[] = "http://127.0.0.1:18080";
constexpr char kServer[] = "http://127.0.0.1:8080";

std::shared_ptr<base::Subprocess> Start(const std::string& program, std::vector<std::string> args,
                                        std::vector<std::pair<std::string, std::string>> env) {
  base::SubprocessOptions opts;
  opts.program = program;
  opts.args = std::move(args);
  opts.env = testing::ChildEnv(std::move(env));
  opts.inherit_env = false;
  opts.output = base::OutputMode::kCapture;
  opts.new_process_group = true;
  auto child = base::Subprocess::Start(opts);
  EXPECT_TRUE(child.ok()) << (child.ok() ? "" : child.error().message());
  return child.ok() ? *child : nullptr;
}

using Answer = testing::JsonAnswer;
using testing::Eventually;

// To the dashboard as the page calls it, with its token; to anything else with the bearer token.
Answer Call(const std::string& method, const std::string& url, const Json& body = nullptr,
            const std::string& token = "") {
  if (url.rfind(kDashboard, 0) == 0) return testing::DashboardCall(method, url, body);
  return testing::JsonCall(method, url, body, token);
}

// The engine's folders by ID, read through the dashboard's engine relay.
std::map<std::string, Json> EngineFolders() {
  std::map<std::string, Json> out;
  Answer cfg = Call("GET", std::string(kDashboard) + "/ui/syncthing/rest/config");
  if (cfg.status != 200 || !cfg.body.is_object()) return out;
  for (const auto& f : cfg.body.value("folders", Json::array())) out[f.value("id", "")] = f;
  return out;
}

class AgentWithServer : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = Start(testing::kServerPath, {"--listen", "127.0.0.1:8080", "--data", data_.Join("server")}, {});
    ASSERT_NE(server_, nullptr);
    ASSERT_TRUE(Eventually(
        [] { return Call("POST", std::string(kServer) + "/auth/login", Json::object()).status == 400; }, 60s))
        << server_->Output();

    agent_ = Start(testing::kAgentPath, {},
                   {{"HOME", home_.path()}, {"PATH", "/usr/bin:/bin"}, {"WENDRAKE_SERVER_URL", kServer}});
    ASSERT_NE(agent_, nullptr);
    ASSERT_TRUE(Eventually(
        [&] {
          Answer s = Call("GET", std::string(kDashboard) + "/ui/status");
          device_id_ = s.status == 200 ? s.body.value("device_id", "") : "";
          return !device_id_.empty();
        },
        60s))
        << "engine never became ready:\n"
        << AgentLog();

    Answer reg = Call("POST", std::string(kServer) + "/auth/register",
                      {{"email", "ann@example.org"}, {"password", "correct horse"}, {"display_name", "Ann"}});
    ASSERT_EQ(reg.status, 201) << reg.body;
    Answer login = Call("POST", std::string(kServer) + "/auth/login",
                        {{"email", "ann@example.org"}, {"password", "correct horse"}});
    ASSERT_EQ(login.status, 200) << login.body;
    token_ = login.body.value("access_token", "");
  }

  void TearDown() override {
    for (auto* p : {&agent_, &server_}) {
      if (*p == nullptr) continue;
      (void)(*p)->Signal(SIGCONT);  // a test may have stopped it
      (void)(*p)->Signal(SIGTERM);
      if (!(*p)->WaitFor(30s)) (void)(*p)->Signal(SIGKILL);
      (void)(*p)->WaitFor(30s);
    }
  }

  // Signs in through the dashboard and waits until the account lists this computer.
  void SignInAndRegister() {
    Answer in = Call("POST", std::string(kDashboard) + "/ui/login",
                     {{"email", "ann@example.org"}, {"password", "correct horse"}});
    ASSERT_EQ(in.status, 200) << in.body;
    Json proven_at;
    ASSERT_TRUE(Eventually(
        [&] {
          Answer devices = Call("GET", std::string(kServer) + "/devices", nullptr, token_);
          for (const auto& d : devices.body.value("devices", Json::array())) {
            if (d.value("syncthing_device_id", "") == device_id_) {
              server_device_id_ = d.value("id", "");
              proven_at = d.value("proven_at", Json());
            }
          }
          return !server_device_id_.empty();
        },
        60s))
        << AgentLog();
    // Registered with proof made with the engine's own key, which the server checked.
    EXPECT_TRUE(proven_at.is_string()) << proven_at;
  }

  // The agent logs to its file, not to its output.
  std::string AgentLog() const { return testing::ReadFile(home_.Join("Library/Logs/Tavrin/agent.log")); }

  testing::TempHome home_;
  testing::TempDir data_;
  std::shared_ptr<base::Subprocess> server_;
  std::shared_ptr<base::Subprocess> agent_;
  std::string device_id_, server_device_id_, token_;
};

TEST_F(AgentWithServer, FoldersFromDashboardAndAccountReachTheEngine) {
  SignInAndRegister();
  ASSERT_FALSE(HasFatalFailure());

  // Made on the dashboard: the engine holds it at once, under ~/Tavrin.
  Answer made = Call("POST", std::string(kDashboard) + "/ui/folders", {{"label", "Photos"}});
  ASSERT_EQ(made.status, 200) << made.body;
  std::string photos = made.body.value("syncthing_id", "");
  ASSERT_FALSE(photos.empty());
  ASSERT_TRUE(Eventually([&] { return EngineFolders().count(photos) == 1; }, 60s));
  EXPECT_EQ(EngineFolders()[photos].value("path", ""), home_.Join("Tavrin/Photos"));
  // ...and the account learns where it lives on this computer.
  ASSERT_TRUE(Eventually(
      [&] {
        Answer f = Call("GET", std::string(kServer) + "/folders/" + made.body.value("id", ""), nullptr, token_);
        auto paths = f.body.value("device_paths", Json::array());
        return paths.size() == 1 && paths[0].value("local_path", "") == home_.Join("Tavrin/Photos");
      },
      60s));

  // Made at the account server with a path for this computer, and one that then goes away.
  Answer docs = Call("POST", std::string(kServer) + "/folders", {{"label", "Docs"}}, token_);
  ASSERT_EQ(docs.status, 201) << docs.body;
  std::string docs_path = home_.Join("elsewhere/docs");
  ASSERT_EQ(Call("PUT", std::string(kServer) + "/folder-paths/" + docs.body.value("id", "") + "/" + server_device_id_,
                 {{"local_path", docs_path}}, token_)
                .status,
            200);
  Answer old = Call("POST", std::string(kDashboard) + "/ui/folders", {{"label", "Old"}});
  ASSERT_EQ(old.status, 200);
  std::string old_id = old.body.value("syncthing_id", "");
  ASSERT_TRUE(Eventually([&] { return EngineFolders().count(old_id) == 1; }, 60s));
  ASSERT_EQ(Call("DELETE", std::string(kServer) + "/folders/" + old.body.value("id", ""), nullptr, token_).status, 204);

  // A new sign-in registers again, which runs a folder pass at once.
  ASSERT_EQ(Call("POST", std::string(kDashboard) + "/ui/logout", Json::object()).status, 204);
  server_device_id_.clear();
  SignInAndRegister();
  std::string docs_id = docs.body.value("syncthing_id", "");
  ASSERT_TRUE(Eventually(
      [&] {
        auto folders = EngineFolders();
        return folders.count(docs_id) == 1 && folders.count(old_id) == 0;
      },
      60s))
      << AgentLog();
  auto folders = EngineFolders();
  EXPECT_EQ(folders[docs_id].value("path", ""), docs_path);
  EXPECT_EQ(folders[docs_id].value("label", ""), "Docs");
  EXPECT_EQ(folders.count(photos), 1u);             // still wanted
  EXPECT_EQ(folders.count("wendrake-shared"), 1u);  // never removed
}

// A hanging account server (stopped: its connections open, nothing answers) holds neither status
// answer: both come from what the agent knows.
TEST_F(AgentWithServer, StatusAnswersWhileTheServerHangs) {
  SignInAndRegister();
  ASSERT_FALSE(HasFatalFailure());
  const std::string status = std::string(kDashboard) + "/ui/status";
  ASSERT_TRUE(Eventually([&] { return Call("GET", status).body.value("online_devices", 0) == 1; }, 90s)) << AgentLog();

  ASSERT_TRUE(server_->Signal(SIGSTOP).ok());
  for (const char* path : {"/ui/status", "/ui/tray-status"}) {
    SCOPED_TRACE(path);
    auto start = std::chrono::steady_clock::now();
    Answer a = Call("GET", std::string(kDashboard) + path);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(a.status, 200);
    EXPECT_LT(took, 2s);  // asking the server takes its 5 s bound for each list
    EXPECT_EQ(a.body.value("online_devices", 0), 1);
    EXPECT_TRUE(a.body.value("logged_in", false));
  }
  ASSERT_TRUE(server_->Signal(SIGCONT).ok());
}

}  // namespace
}  // namespace tavrin
