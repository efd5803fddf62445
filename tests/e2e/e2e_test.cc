// Two computers, each an agent with its own engine, HOME and network namespace, and tavrin-server
// on a third host: files move between them because of what the agents did. The agents are driven
// through their dashboards, as the page drives them; only the results are read from disk.

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/build_info.h"
#include "base/context.h"
#include "base/fs.h"
#include "base/http_client.h"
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

using Answer = testing::JsonAnswer;

// One computer: an agent in its own namespace with its own HOME.
struct Computer {
  Host host;
  testing::TempDir home;
  std::shared_ptr<base::Subprocess> agent;
  std::string engine_id;      // the engine's device ID
  std::string server_id;      // the account server's ID for this computer
  Clock::time_point started;  // when its agent was last started

  std::string Dashboard(const std::string& path) const { return "http://127.0.0.1:18080" + path; }
  Answer Ui(const std::string& method, const std::string& path, const Json& body = nullptr) const {
    return UiCall(host, method, Dashboard(path), body);
  }
  std::string Log() const { return testing::ReadFile(home.Join("Library/Logs/Tavrin/agent.log")); }
  // Whether the log holds the text at or after the offset (an earlier length of the log).
  bool Logged(const std::string& text, size_t from = 0) const { return Log().find(text, from) != std::string::npos; }
};

class TwoComputers : public ::testing::Test {
 protected:
  void SetUp() override {
    auto net = Network::New();
    ASSERT_TRUE(net.ok()) << net.error().message();
    net_ = std::move(*net);
    auto srv = net_->AddHost("s");
    ASSERT_TRUE(srv.ok()) << srv.error().message();
    srv_ = *srv;
    server_url_ = "http://" + srv_.address + ":8080";
    // Releases are served from here; nothing is published until a test does.
    ASSERT_TRUE(base::MkdirAll(data_.Join("releases"), 0755).ok());
    StartServer();
    if (HasFatalFailure()) return;
    for (auto* c : {&a_, &b_}) StartComputer(*c, c == &a_ ? "a" : "b");
  }

  // tavrin-server on its fixed address and data directory, so that a restart keeps accounts and sessions.
  void StartServer() {
    server_ = net_->Start(
        srv_, testing::kServerPath,
        {"--listen", srv_.address + ":8080", "--data", data_.Join("server"), "--releases", data_.Join("releases")}, {});
    ASSERT_NE(server_, nullptr);
    ASSERT_TRUE(
        Eventually([&] { return Call(srv_, "POST", server_url_ + "/auth/login", Json::object()).status == 400; }, 30s))
        << server_->Output();
  }

  void StartComputer(Computer& c, const std::string& label) {
    auto host = net_->AddHost(label);
    ASSERT_TRUE(host.ok()) << host.error().message();
    c.host = *host;
    StartAgent(c);
  }

  void StartAgent(Computer& c) {
    // Each computer runs its own copy, which a self-update replaces.
    std::string binary = c.home.Join("bin/tavrin-agent");
    if (testing::ReadFile(binary).empty()) testing::WriteFile(binary, testing::ReadFile(testing::kAgentPath), 0755);
    c.started = Clock::now();
    c.agent = net_->Start(c.host, binary, {},
                          {{"HOME", c.home.path()},
                           {"PATH", "/usr/bin:/bin"},
                           {"WENDRAKE_SERVER_URL", server_url_},
                           {"WENDRAKE_DOWNLOADS_URL", kMirrorUrl}});
    ASSERT_NE(c.agent, nullptr);
    ASSERT_TRUE(Eventually(
        [&] {
          Answer s = c.Ui("GET", "/ui/status");
          c.engine_id = s.status == 200 ? s.body.value("device_id", "") : "";
          return !c.engine_id.empty();
        },
        60s))
        << c.Log();
  }

  // The engine processes (monitor and inner engine) running for the computer's HOME.
  static std::vector<int> EnginePids(const Computer& c) { return Pids("syncthing serve --home=" + c.home.path()); }

  void TearDown() override {
    for (auto* c : {&a_, &b_}) {
      if (c->agent && !c->agent->Exited()) {
        (void)c->agent->Signal(SIGTERM);
        if (!c->agent->WaitFor(60s)) (void)c->agent->Signal(SIGKILL);
      }
      // Whatever else runs the agent's executable (none should: a self-update keeps the process).
      for (int pid : Pids(c->home.Join("bin/tavrin-agent"))) ::kill(pid, SIGTERM);
      Eventually([&] { return Pids(c->home.Join("bin/tavrin-agent")).empty(); }, 60s);
      for (int pid : Pids(c->home.Join("bin/tavrin-agent"))) ::kill(pid, SIGKILL);
      for (int pid : EnginePids(*c)) ::kill(pid, SIGKILL);
    }
    net_.reset();
  }

  // Updates are taken only over https or from loopback, and the test network has no certificate
  // authority the agents trust: each computer reads the releases from a downloads server on its own
  // loopback, serving the one releases folder.
  static constexpr char kMirrorUrl[] = "http://127.0.0.1:8081";

  void StartDownloadsMirror(const Computer& c) {
    auto mirror = net_->Start(
        c.host, testing::kServerPath,
        {"--listen", "127.0.0.1:8081", "--data", c.home.Join("mirror"), "--releases", data_.Join("releases")}, {});
    ASSERT_NE(mirror, nullptr);
    ASSERT_TRUE(Eventually(
        [&] { return Call(c.host, "GET", std::string(kMirrorUrl) + "/releases/version.json").status == 200; }, 30s))
        << mirror->Output();
  }

  // Publishes the newer build in the releases folder, where the agents' update checks find it.
  void PublishNewerBuild() {
    base::SubprocessOptions release;
    release.program = testing::kServerPath;
    release.args = {"release",
                    "--key",
                    data_.Join("keys"),
                    "--out",
                    data_.Join("releases"),
                    "--version",
                    TAVRIN_NEXT_VERSION,
                    "--url-base",
                    std::string(kMirrorUrl) + "/releases",
                    std::string(base::kOS) + "/" + base::kArch + "=" + testing::kAgentNextShippedPath};
    release.output = base::OutputMode::kCapture;
    auto published = base::Run(*base::Context::Background(), release);
    ASSERT_TRUE(published.ok() && published->status.Success()) << (published.ok() ? published->output : "");
  }

  // Registers the account at the server and returns its access token there.
  std::string CreateAccount(const std::string& email) {
    Answer reg = Call(srv_, "POST", server_url_ + "/auth/register",
                      {{"email", email}, {"password", "correct horse"}, {"display_name", email.substr(0, 3)}});
    EXPECT_EQ(reg.status, 201) << reg.body;
    Answer login = Call(srv_, "POST", server_url_ + "/auth/login", {{"email", email}, {"password", "correct horse"}});
    EXPECT_EQ(login.status, 200) << login.body;
    return login.body.value("access_token", "");
  }

  // Signs the computer in through its dashboard and waits until the account lists it.
  void SignIn(Computer& c, const std::string& email, const std::string& token) {
    Answer in = c.Ui("POST", "/ui/login", {{"email", email}, {"password", "correct horse"}});
    ASSERT_EQ(in.status, 200) << in.body;
    ASSERT_TRUE(Eventually(
        [&] {
          for (const auto& d :
               Call(srv_, "GET", server_url_ + "/devices", nullptr, token).body.value("devices", Json::array())) {
            if (d.value("syncthing_device_id", "") == c.engine_id) c.server_id = d.value("id", "");
          }
          return !c.server_id.empty();
        },
        60s))
        << c.Log();
  }

  // Ann's account, signed in on both computers; its token at the server.
  std::string AnnOnBoth() {
    std::string token = CreateAccount("ann@example.org");
    SignIn(a_, "ann@example.org", token);
    SignIn(b_, "ann@example.org", token);
    return token;
  }

  // Two users, ann signed in on A and bob on B; bob's token at the server.
  std::string AnnOnABobOnB() {
    SignIn(a_, "ann@example.org", CreateAccount("ann@example.org"));
    std::string bob_token = CreateAccount("bob@example.org");
    SignIn(b_, "bob@example.org", bob_token);
    return bob_token;
  }

  // A folder made on A's dashboard and given a path on B with "+ Sync here", as the page does;
  // its path on B, or empty on failure.
  std::string FolderOnBoth(const std::string& label) {
    Answer made = a_.Ui("POST", "/ui/folders", {{"label", label}});
    EXPECT_EQ(made.status, 200) << made.body;
    std::string folder = made.body.value("id", "");
    if (folder.empty()) return "";
    std::string path_b = b_.home.Join("Tavrin/" + label);
    Answer here = b_.Ui("PUT", "/ui/folders/" + folder + "/paths/" + b_.server_id, {{"local_path", path_b}});
    EXPECT_LT(here.status, 300) << here.body;
    return here.status < 300 ? path_b : "";
  }

  // The computer's last heartbeat as the server recorded it; empty before the first.
  std::string LastSeen(const Computer& c, const std::string& token) {
    for (const auto& d :
         Call(srv_, "GET", server_url_ + "/devices", nullptr, token).body.value("devices", Json::array())) {
      auto seen = d.find("last_seen_at");
      if (d.value("id", "") == c.server_id && seen != d.end() && seen->is_string()) return seen->get<std::string>();
    }
    return "";
  }

  // Waits until the file holds exactly the text; how long that took.
  static std::optional<Clock::duration> Arrives(const std::string& path, const std::string& text,
                                                std::chrono::seconds timeout) {
    auto start = Clock::now();
    if (!Eventually([&] { return testing::ReadFile(path) == text; }, timeout)) return std::nullopt;
    return Clock::now() - start;
  }

  // The share ID of the pending invitation to the folder, once B's dashboard lists it; empty if it never does.
  std::string PendingOnB(const std::string& label) {
    std::string share;
    Eventually(
        [&] {
          for (const auto& inv : b_.Ui("GET", "/ui/folder-invites").body.value("invites", Json::array())) {
            if (inv.value("folder_label", "") == label && inv.value("status", "") == "pending") {
              share = inv.value("share_id", "");
            }
          }
          return !share.empty();
        },
        60s);
    return share;
  }

  // Waits for the invitation to the folder on B and accepts it there; false on failure.
  bool AcceptOnB(const std::string& label) {
    std::string share = PendingOnB(label);
    return !share.empty() && b_.Ui("POST", "/ui/folder-invites/" + share + "/accept").status == 204;
  }

  testing::TempDir data_;
  std::unique_ptr<Network> net_;
  Host srv_;
  std::string server_url_;
  std::shared_ptr<base::Subprocess> server_;
  Computer a_, b_;
};

std::vector<std::string> ListTree(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec); !ec && it != decltype(it)();
       it.increment(ec)) {
    out.push_back(it->path().string().substr(dir.size()));
  }
  return out;
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

TEST_F(TwoComputers, OneUserFolderSyncsBothWays) {
  AnnOnBoth();
  ASSERT_FALSE(HasFatalFailure());

  std::string path_b = FolderOnBoth("Photos");
  ASSERT_FALSE(path_b.empty());

  // The first file goes once the reconciliation passes on both sides have run (minutes at most).
  testing::WriteFile(a_.home.Join("Tavrin/Photos/first.txt"), "hello from A\n");
  auto first = Arrives(path_b + "/first.txt", "hello from A\n", 300s);
  ASSERT_TRUE(first.has_value()) << "A:\n" << a_.Log() << "\nB:\n" << b_.Log();

  // Once both sides are set up, a change travels in seconds.
  testing::WriteFile(path_b + "/reply.txt", "hello from B\n");
  auto back = Arrives(a_.home.Join("Tavrin/Photos/reply.txt"), "hello from B\n", 120s);
  ASSERT_TRUE(back.has_value());
  testing::WriteFile(a_.home.Join("Tavrin/Photos/second.txt"), std::string(1 << 20, 'x'));
  auto second = Arrives(path_b + "/second.txt", std::string(1 << 20, 'x'), 120s);
  ASSERT_TRUE(second.has_value());

  // The engine killed outright: the agent starts it again and sync resumes.
  auto engine = EnginePids(b_);
  ASSERT_FALSE(engine.empty());
  for (int pid : engine) ::kill(pid, SIGKILL);
  testing::WriteFile(a_.home.Join("Tavrin/Photos/after-kill.txt"), "still here\n");
  ASSERT_TRUE(Arrives(path_b + "/after-kill.txt", "still here\n", 180s).has_value()) << b_.Log();
  EXPECT_THAT(b_.Log(), ::testing::HasSubstr("[syncthing] exited unexpectedly (restart #1)"));

  // The agent stopped mid-sync: no engine is left behind, and a new start picks up where it was.
  testing::WriteFile(a_.home.Join("Tavrin/Photos/big.bin"), std::string(32 << 20, 'y'));
  ASSERT_TRUE(b_.agent->Signal(SIGTERM).ok());
  auto exit = b_.agent->WaitFor(60s);
  ASSERT_TRUE(exit.has_value());
  EXPECT_TRUE(exit->Success());
  EXPECT_TRUE(EnginePids(b_).empty());
  StartAgent(b_);
  ASSERT_TRUE(Arrives(path_b + "/big.bin", std::string(32 << 20, 'y'), 180s).has_value()) << b_.Log();
  EXPECT_EQ(testing::ReadFile(path_b + "/first.txt"), "hello from A\n");

  std::printf("sync times: first file (folder just set up) %.1f s; B->A %.1f s; 1 MiB A->B %.1f s\n", Seconds(*first),
              Seconds(*back), Seconds(*second));
  RecordProperty("first_file_seconds", std::to_string(Seconds(*first)));
  RecordProperty("steady_b_to_a_seconds", std::to_string(Seconds(*back)));
  RecordProperty("steady_1mib_a_to_b_seconds", std::to_string(Seconds(*second)));
}

TEST_F(TwoComputers, MutualContactsPairThroughTheBrokerAndShareTheCommonFolder) {
  std::string bob_token = AnnOnABobOnB();
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_EQ(a_.Ui("POST", "/ui/contacts", {{"email", "bob@example.org"}}).status / 100, 2);
  ASSERT_EQ(b_.Ui("POST", "/ui/contacts", {{"email", "ann@example.org"}}).status / 100, 2);
  std::string bob_id = Call(srv_, "GET", server_url_ + "/me", nullptr, bob_token).body.value("id", "");
  ASSERT_FALSE(bob_id.empty());

  // Both sides must hold a broker connection under their new sign-in before the invitation goes.
  for (const Computer* c : {&a_, &b_}) {
    ASSERT_TRUE(Eventually([&] { return c->Log().find("[ws] connected to pairing broker") != std::string::npos; }, 60s))
        << c->Log();
  }
  Answer pair = a_.Ui("POST", "/ui/pair", {{"contact_user_id", bob_id}});
  ASSERT_EQ(pair.status, 202) << pair.body;

  auto start = Clock::now();
  testing::WriteFile(a_.home.Join("Tavrin/syncthing/from-ann.txt"), "paired\n");
  auto arrived = Arrives(b_.home.Join("Tavrin/syncthing/from-ann.txt"), "paired\n", 300s);
  ASSERT_TRUE(arrived.has_value()) << "A:\n" << a_.Log() << "\nB:\n" << b_.Log();
  std::printf("pairing: invitation to the first file in the common folder %.1f s\n", Seconds(Clock::now() - start));
}

TEST_F(TwoComputers, RemoteUpgradeReplacesTheOtherComputersAgent) {
  AnnOnBoth();
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_EQ(b_.Ui("GET", "/ui/status").body.value("version", ""), base::kVersion);

  // Published once B's own first check (30 s after its start) has found nothing, so that only the
  // command can start the upgrade.
  ASSERT_TRUE(Eventually([&] { return b_.Log().find("[updater] manifest fetch failed") != std::string::npos; }, 120s))
      << b_.Log();
  PublishNewerBuild();
  ASSERT_FALSE(HasFatalFailure());
  StartDownloadsMirror(b_);
  ASSERT_FALSE(HasFatalFailure());

  // B's agent: the process the update must keep, so that whoever started it still watches it.
  const std::vector<int> agent_pids = Pids(b_.home.Join("bin/tavrin-agent"));
  ASSERT_FALSE(agent_pids.empty());

  // Sent from A's dashboard; B picks it up at its next command poll (every two minutes).
  Answer sent = a_.Ui("POST", "/ui/device-command/" + b_.server_id, {{"command", "upgrade"}});
  ASSERT_LT(sent.status, 300) << sent.body;
  auto start = Clock::now();
  ASSERT_TRUE(
      Eventually([&] { return b_.Ui("GET", "/ui/status").body.value("version", "") == TAVRIN_NEXT_VERSION; }, 300s))
      << b_.Log();
  std::printf("remote upgrade: command to new version answering in %.1f s\n", Seconds(Clock::now() - start));
  EXPECT_THAT(b_.Log(), ::testing::HasSubstr("[agent] remote upgrade command received"));
  // The new version runs in the same process: never ended, same pid.
  EXPECT_FALSE(b_.agent->Exited()) << b_.agent->Output();
  EXPECT_EQ(Pids(b_.home.Join("bin/tavrin-agent")), agent_pids);
  EXPECT_EQ(testing::ReadFile(b_.home.Join("bin/tavrin-agent")), testing::ReadFile(testing::kAgentNextShippedPath));
  EXPECT_EQ(a_.Ui("GET", "/ui/status").body.value("version", ""), base::kVersion);  // A untouched
  // The new process signs in from the saved session and keeps the computer registered.
  EXPECT_TRUE(Eventually([&] { return b_.Ui("GET", "/ui/status").body.value("logged_in", false); }, 60s));
}

TEST_F(TwoComputers, FolderSharedByEmailIsAcceptedIntoTheInviteesEngine) {
  std::string bob_token = AnnOnABobOnB();
  ASSERT_FALSE(HasFatalFailure());

  Answer made = a_.Ui("POST", "/ui/folders", {{"label", "Photos"}});
  ASSERT_EQ(made.status, 200) << made.body;
  std::string folder = made.body.value("id", "");
  std::string engine_folder = made.body.value("syncthing_id", "");
  ASSERT_FALSE(engine_folder.empty()) << made.body;
  Answer shared =
      a_.Ui("POST", "/ui/folders/" + folder + "/shares", {{"email", "bob@example.org"}, {"permission", "readwrite"}});
  ASSERT_EQ(shared.status, 200) << shared.body;

  // Bob's Sync Folders view lists the pending invitation; he accepts it.
  std::string share = PendingOnB("Photos");
  ASSERT_FALSE(share.empty());
  Answer accepted = b_.Ui("POST", "/ui/folder-invites/" + share + "/accept");
  ASSERT_EQ(accepted.status, 204) << accepted.body;

  // Accepting puts the folder, under Ann's engine folder ID, into Bob's engine in his Tavrin folder,
  // and records that path as his computer's path at the server.
  std::string path_b = b_.home.Join("Tavrin/Photos");
  Answer in_engine;
  ASSERT_TRUE(Eventually(
      [&] {
        in_engine = b_.Ui("GET", "/ui/syncthing/rest/config/folders/" + engine_folder);
        return in_engine.status == 200 && in_engine.body.value("path", "") == path_b;
      },
      60s))
      << in_engine.status << " " << in_engine.body << "\n"
      << b_.Log();
  EXPECT_TRUE(std::filesystem::is_directory(path_b));
  auto path_at_server = [&] {
    for (const auto& f : b_.Ui("GET", "/ui/folders").body.value("folders", Json::array())) {
      if (f.value("id", "") != folder) continue;
      for (const auto& p : f.value("device_paths", Json::array())) {
        if (p.value("device_id", "") == b_.server_id) return p.value("local_path", "");
      }
    }
    return std::string();
  };
  ASSERT_TRUE(Eventually([&] { return path_at_server() == path_b; }, 60s)) << path_at_server();
  // Ann's card for the folder shows the share as accepted.
  Answer shares = a_.Ui("GET", "/ui/folders/" + folder + "/shares");
  ASSERT_EQ(shares.status, 200) << shares.body;
  EXPECT_THAT(shares.body.dump(), ::testing::HasSubstr("\"accepted\"")) << shares.body;
}

// Ann shares folders with Bob, who accepts them on B: the files move between two people's engines
// and nothing else of Ann's reaches Bob's. A read-only share sends nothing back; a revoked one sends
// nothing more, and Bob keeps what he has.
TEST_F(TwoComputers, FolderSharedWithAnotherPersonDeliversItsFilesAndNothingElse) {
  AnnOnABobOnB();
  ASSERT_FALSE(HasFatalFailure());
  struct Made {
    std::string id;         // at the server
    std::string engine_id;  // in the engines
  };
  auto make = [&](const std::string& label) {
    Answer made = a_.Ui("POST", "/ui/folders", {{"label", label}});
    EXPECT_EQ(made.status, 200) << made.body;
    testing::WriteFile(a_.home.Join("Tavrin/" + label + "/first.txt"), label + " from A\n");
    return Made{made.body.value("id", ""), made.body.value("syncthing_id", "")};
  };
  Made photos = make("Photos");
  Made docs = make("Docs");
  Made own = make("Private");
  ASSERT_FALSE(photos.engine_id.empty() || docs.engine_id.empty() || own.engine_id.empty());
  testing::WriteFile(a_.home.Join("Tavrin/syncthing/common.txt"), "common folder of A\n");

  // Shares the folder with Bob, who accepts it on B; the share's ID and when he accepted.
  auto share = [&](const Made& f, const std::string& permission) -> std::pair<std::string, Clock::time_point> {
    Answer shared =
        a_.Ui("POST", "/ui/folders/" + f.id + "/shares", {{"email", "bob@example.org"}, {"permission", permission}});
    EXPECT_EQ(shared.status, 200) << shared.body;
    std::string id = shared.body.value("id", "");
    EXPECT_TRUE(Eventually(
        [&] {
          for (const auto& inv : b_.Ui("GET", "/ui/folder-invites").body.value("invites", Json::array())) {
            if (inv.value("share_id", "") == id && inv.value("status", "") == "pending") return true;
          }
          return false;
        },
        60s));
    auto at = Clock::now();
    EXPECT_EQ(b_.Ui("POST", "/ui/folder-invites/" + id + "/accept").status, 204);
    return {id, at};
  };
  auto engine_folder = [](const Computer& c, const std::string& id) {
    return c.Ui("GET", "/ui/syncthing/rest/config/folders/" + id);
  };
  auto shares_with = [&](const Computer& c, const std::string& folder, const std::string& device) {
    for (const auto& d : engine_folder(c, folder).body.value("devices", Json::array())) {
      if (d.value("deviceID", "") == device) return true;
    }
    return false;
  };

  auto [photos_share, accepted] = share(photos, "readwrite");
  const std::string photos_b = b_.home.Join("Tavrin/Photos");
  ASSERT_TRUE(Arrives(photos_b + "/first.txt", "Photos from A\n", 300s).has_value()) << "A:\n"
                                                                                     << a_.Log() << "\nB:\n"
                                                                                     << b_.Log();
  auto first = Clock::now() - accepted;
  testing::WriteFile(photos_b + "/reply.txt", "hello from B\n");
  auto back = Arrives(a_.home.Join("Tavrin/Photos/reply.txt"), "hello from B\n", 120s);
  ASSERT_TRUE(back.has_value()) << b_.Log();

  // Read-only: Ann's files arrive, Bob's stay with him.
  auto [docs_share, docs_accepted] = share(docs, "readonly");
  const std::string docs_b = b_.home.Join("Tavrin/Docs");
  ASSERT_TRUE(Arrives(docs_b + "/first.txt", "Docs from A\n", 300s).has_value()) << b_.Log();
  EXPECT_EQ(engine_folder(b_, docs.engine_id).body.value("type", ""), "receiveonly");
  EXPECT_EQ(engine_folder(a_, docs.engine_id).body.value("type", ""), "sendreceive");
  testing::WriteFile(docs_b + "/local.txt", "stays on B\n");
  ASSERT_TRUE(Eventually(
      [&] {
        Answer st = b_.Ui("GET", "/ui/syncthing/rest/db/status?folder=" + docs.engine_id);
        return st.body.value("receiveOnlyChangedFiles", 0) >= 1;
      },
      60s))
      << b_.Log();
  testing::WriteFile(a_.home.Join("Tavrin/Docs/later.txt"), "later from A\n");
  ASSERT_TRUE(Arrives(docs_b + "/later.txt", "later from A\n", 120s).has_value());
  EXPECT_TRUE(testing::ReadFile(a_.home.Join("Tavrin/Docs/local.txt")).empty());

  // Nothing else of Ann's was ever offered to Bob's engine: no folder waits for him to accept it,
  // and no device but Ann's computer knocked.
  EXPECT_FALSE(std::filesystem::exists(b_.home.Join("Tavrin/Private")));
  EXPECT_FALSE(std::filesystem::exists(b_.home.Join("Tavrin/syncthing/common.txt")));
  Answer pending_folders, pending_devices;
  EXPECT_TRUE(Eventually(
      [&] {
        pending_folders = b_.Ui("GET", "/ui/syncthing/rest/cluster/pending/folders");
        pending_devices = b_.Ui("GET", "/ui/syncthing/rest/cluster/pending/devices");
        return pending_folders.status == 200 && pending_folders.body.empty() && pending_devices.status == 200 &&
               pending_devices.body.empty();
      },
      60s))
      << pending_folders.body << " " << pending_devices.body;
  EXPECT_FALSE(shares_with(a_, own.engine_id, b_.engine_id));
  EXPECT_FALSE(shares_with(a_, "wendrake-shared", b_.engine_id));
  EXPECT_FALSE(shares_with(b_, "wendrake-shared", a_.engine_id));

  // Revoked: Bob's computer leaves Ann's folder, and her next file stays with her.
  ASSERT_EQ(a_.Ui("DELETE", "/ui/folders/" + photos.id + "/shares/" + photos_share).status / 100, 2);
  ASSERT_TRUE(Eventually([&] { return !shares_with(a_, photos.engine_id, b_.engine_id); }, 120s)) << a_.Log();
  testing::WriteFile(a_.home.Join("Tavrin/Photos/after.txt"), "after the revocation\n");
  ASSERT_TRUE(Eventually([&] { return engine_folder(b_, photos.engine_id).status == 404; }, 120s)) << b_.Log();
  EXPECT_TRUE(shares_with(a_, docs.engine_id, b_.engine_id));
  EXPECT_EQ(testing::ReadFile(photos_b + "/first.txt"), "Photos from A\n");
  EXPECT_EQ(testing::ReadFile(photos_b + "/reply.txt"), "hello from B\n");
  EXPECT_FALSE(std::filesystem::exists(photos_b + "/after.txt"));

  // The last share gone, neither engine keeps the other person's computer.
  auto knows = [](const Computer& c, const std::string& device) {
    return c.Ui("GET", "/ui/syncthing/rest/config/devices/" + device).status == 200;
  };
  ASSERT_TRUE(knows(a_, b_.engine_id) && knows(b_, a_.engine_id));
  ASSERT_EQ(a_.Ui("DELETE", "/ui/folders/" + docs.id + "/shares/" + docs_share).status / 100, 2);
  EXPECT_TRUE(Eventually([&] { return !knows(a_, b_.engine_id) && !knows(b_, a_.engine_id); }, 120s))
      << "A:\n"
      << a_.Log() << "\nB:\n"
      << b_.Log();
  EXPECT_EQ(testing::ReadFile(docs_b + "/first.txt"), "Docs from A\n");

  std::printf("share: acceptance to the first file on the invitee's computer %.1f s; B->A %.1f s\n", Seconds(first),
              Seconds(*back));
  RecordProperty("share_first_file_seconds", std::to_string(Seconds(first)));
}

// Bob may only read Ann's folder, but switches his engine's copy to send-receive through its REST
// API and overwrites a file: Ann's agent sees the change come from his computer and puts her file
// back from the folder's versions, and tells her once.
TEST_F(TwoComputers, ReadOnlyMembersChangeIsUndoneOnTheOwnersComputer) {
  AnnOnABobOnB();
  ASSERT_FALSE(HasFatalFailure());
  Answer made = a_.Ui("POST", "/ui/folders", {{"label", "Docs"}});
  ASSERT_EQ(made.status, 200) << made.body;
  const std::string folder = made.body.value("id", ""), engine_folder = made.body.value("syncthing_id", "");
  ASSERT_FALSE(engine_folder.empty()) << made.body;
  const std::string original = "Ann's report\n";
  const std::string report_a = a_.home.Join("Tavrin/Docs/report.docx");
  testing::WriteFile(report_a, original);
  // Versioning is switched on here explicitly: the undo restores from the folder's versions.
  Answer versioned = a_.Ui("PATCH", "/ui/syncthing/rest/config/folders/" + engine_folder,
                           {{"versioning", {{"type", "simple"}, {"params", {{"keep", "5"}}}}}});
  ASSERT_EQ(versioned.status, 200) << versioned.body;
  Answer shared =
      a_.Ui("POST", "/ui/folders/" + folder + "/shares", {{"email", "bob@example.org"}, {"permission", "readonly"}});
  ASSERT_EQ(shared.status, 200) << shared.body;
  ASSERT_TRUE(AcceptOnB("Docs"));
  const std::string report_b = b_.home.Join("Tavrin/Docs/report.docx");
  ASSERT_TRUE(Arrives(report_b, original, 300s).has_value()) << "A:\n" << a_.Log() << "\nB:\n" << b_.Log();
  ASSERT_EQ(b_.Ui("GET", "/ui/syncthing/rest/config/folders/" + engine_folder).body.value("type", ""), "receiveonly");

  // The attack: Bob's engine folder made send-receive behind his agent's back, then his write.
  Answer switched = b_.Ui("PATCH", "/ui/syncthing/rest/config/folders/" + engine_folder, {{"type", "sendreceive"}});
  ASSERT_EQ(switched.status, 200) << switched.body;
  ASSERT_TRUE(Eventually(
      [&] {
        Answer st = b_.Ui("GET", "/ui/syncthing/rest/db/status?folder=" + engine_folder);
        return b_.Ui("GET", "/ui/syncthing/rest/config/folders/" + engine_folder).body.value("type", "") ==
                   "sendreceive" &&
               st.body.value("state", "") == "idle";
      },
      60s));
  const std::string notice = "bob changed report.docx, which they may only read; undone";
  const size_t log_from = a_.Log().size();
  auto written = Clock::now();
  testing::WriteFile(report_b, "Bob was here\n");

  // Ann's file changes and is put back; the window runs from Bob's write to her original bytes.
  bool overwritten = false;
  ASSERT_TRUE(testing::Eventually(
      [&] {
        std::string now = testing::ReadFile(report_a);
        overwritten = overwritten || now == "Bob was here\n";
        return now == original && a_.Logged(notice, log_from);
      },
      120s, 20ms))
      << testing::ReadFile(report_a) << "\nA's engine's changes:\n"
      << a_.Ui("GET", "/ui/syncthing/rest/events?events=RemoteChangeDetected&since=0&timeout=1").body.dump()
      << "\nA's file: "
      << a_.Ui("GET", "/ui/syncthing/rest/db/file?folder=" + engine_folder + "&file=report.docx").body.dump()
      << "\nB's file: "
      << b_.Ui("GET", "/ui/syncthing/rest/db/file?folder=" + engine_folder + "&file=report.docx").body.dump()
      << "\nA's folder: " << ::testing::PrintToString(ListTree(a_.home.Join("Tavrin/Docs")))
      << "\nA's versions: " << a_.Ui("GET", "/ui/syncthing/rest/folder/versions?folder=" + engine_folder).body.dump()
      << "\nA:\n"
      << a_.Log() << "\nB:\n"
      << b_.Log();
  auto window = Clock::now() - written;
  // Told once, and the file stays as Ann had it.
  ASSERT_TRUE(Eventually([&] { return testing::ReadFile(report_b) == original; }, 60s)) << b_.Log();
  EXPECT_EQ(testing::ReadFile(report_a), original);
  std::string log = a_.Log().substr(log_from);
  size_t told = 0;
  for (size_t at = log.find(notice); at != std::string::npos; at = log.find(notice, at + 1)) told++;
  EXPECT_EQ(told, 1u) << log;

  std::printf("read-only change: Bob's write to Ann's original back %.1f s (change seen on A's disk: %s)\n",
              Seconds(window), overwritten ? "yes" : "no");
  RecordProperty("readonly_undo_seconds", std::to_string(Seconds(window)));
}

// tavrin-server stopped for two minutes: the engines go on syncing peer to peer, the agents log
// what failed, and once it is back on the same address and data they reconnect and heartbeat.
TEST_F(TwoComputers, ServerOutageLeavesPeerSyncRunningAndAgentsReconnectAfterIt) {
  std::string token = AnnOnBoth();
  ASSERT_FALSE(HasFatalFailure());
  std::string path_b = FolderOnBoth("Notes");
  ASSERT_FALSE(path_b.empty());
  testing::WriteFile(a_.home.Join("Tavrin/Notes/before.txt"), "before the outage\n");
  ASSERT_TRUE(Arrives(path_b + "/before.txt", "before the outage\n", 300s).has_value()) << "A:\n"
                                                                                        << a_.Log() << "\nB:\n"
                                                                                        << b_.Log();
  const Computer* both[] = {&a_, &b_};
  for (const Computer* c : both) {
    ASSERT_TRUE(Eventually([&] { return c->Logged("[ws] connected to pairing broker"); }, 60s)) << c->Log();
  }

  // The outage is placed by the agents' own tickers, which start with their engines: heartbeats at
  // 180 s, 360 s and 540 s, a token refresh at 480 s. It runs from 350 s after A's start to 490 s
  // after B's, so a heartbeat and the token refresh of each agent fall in it: a refresh the server
  // could not answer must leave the session as it was. B started seconds after A.
  ASSERT_LT(b_.started - a_.started, 45s);
  ASSERT_TRUE(Eventually([&] { return !LastSeen(a_, token).empty() && !LastSeen(b_, token).empty(); }, 300s))
      << "no first heartbeat";
  auto outage_start = a_.started + 350s;
  auto outage_end = b_.started + 490s;
  ASSERT_LT(Clock::now(), outage_start) << "set-up outlasted the place of the outage";
  std::this_thread::sleep_until(outage_start);

  std::string last_seen[2];
  size_t log_from[2];
  for (int i = 0; i < 2; i++) {
    last_seen[i] = LastSeen(*both[i], token);
    log_from[i] = both[i]->Log().size();
  }
  ASSERT_TRUE(server_->Signal(SIGTERM).ok());
  ASSERT_TRUE(server_->WaitFor(30s).has_value()) << server_->Output();
  auto down = Clock::now();
  const std::string text = "written while the server is down\n";
  testing::WriteFile(a_.home.Join("Tavrin/Notes/during.txt"), text);
  std::optional<Clock::duration> during;
  for (; Clock::now() < outage_end; std::this_thread::sleep_for(200ms)) {
    if (!during && testing::ReadFile(path_b + "/during.txt") == text) during = Clock::now() - down;
  }
  ASSERT_TRUE(during.has_value()) << "B:\n" << b_.Log();
  for (int i = 0; i < 2; i++) {
    std::string log = both[i]->Log().substr(log_from[i]);
    for (const char* line :
         {"[ws] disconnected — reconnecting...", "[ws] connect failed: ", "[agent] heartbeat failed: ",
          "[agent] auto-sync devices: ", "[agent] sync-folders: fetch failed: ", "[agent] session refresh failed: "}) {
      EXPECT_THAT(log, ::testing::HasSubstr(line)) << (i == 0 ? "A" : "B");
    }
  }

  StartServer();
  ASSERT_FALSE(HasFatalFailure());
  auto up = Clock::now();
  Clock::duration reconnect[2], heartbeat[2];
  for (int i = 0; i < 2; i++) {
    const Computer& c = *both[i];
    ASSERT_TRUE(Eventually([&] { return c.Logged("[ws] connected to pairing broker", log_from[i]); }, 120s)) << c.Log();
    reconnect[i] = Clock::now() - up;
  }
  // The next heartbeat is due about 50 s after the restart.
  for (int i = 0; i < 2; i++) {
    ASSERT_TRUE(Eventually(
        [&] {
          std::string seen = LastSeen(*both[i], token);
          return !seen.empty() && seen != last_seen[i];
        },
        300s))
        << both[i]->Log();
    heartbeat[i] = Clock::now() - up;
  }
  for (int i = 0; i < 2; i++) {
    const Computer& c = *both[i];
    EXPECT_TRUE(c.Ui("GET", "/ui/status").body.value("logged_in", false)) << c.Log();
    EXPECT_FALSE(c.Logged("[agent] session expired"));
    // The refresh that failed is retried once the server answers again.
    EXPECT_TRUE(Eventually([&] { return c.Logged("[agent] session token refreshed", log_from[i]); }, 120s)) << c.Log();
  }

  std::printf(
      "server outage: A->B during the outage %.1f s; broker reconnect after restart A %.1f s, B %.1f s; "
      "first heartbeat after restart A %.1f s, B %.1f s\n",
      Seconds(*during), Seconds(reconnect[0]), Seconds(reconnect[1]), Seconds(heartbeat[0]), Seconds(heartbeat[1]));
  RecordProperty("outage_sync_seconds", std::to_string(Seconds(*during)));
  RecordProperty("broker_reconnect_seconds", std::to_string(Seconds(std::max(reconnect[0], reconnect[1]))));
}

// How long people wait for what they did to show on the other computer: each step
// TAVRIN_LATENCY_ROUNDS times (5 unless set), printed as "sync latency: <step> median X s worst Y s".
// bench/report runs these.
int LatencyRounds() {
  const char* env = std::getenv("TAVRIN_LATENCY_ROUNDS");
  return env != nullptr && std::atoi(env) > 0 ? std::atoi(env) : 5;
}

void PrintLatency(const std::string& step, std::vector<double> seconds) {
  ASSERT_FALSE(seconds.empty());
  std::sort(seconds.begin(), seconds.end());
  std::printf("sync latency: %s median %.1f s worst %.1f s (%zu runs)\n", step.c_str(), seconds[seconds.size() / 2],
              seconds.back(), seconds.size());
}

TEST_F(TwoComputers, DISABLED_LatencyWithinOneAccount) {
  AnnOnBoth();
  ASSERT_FALSE(HasFatalFailure());
  std::vector<double> sync_here, steady, upgrade;
  std::string first_b;
  for (int i = 0; i < LatencyRounds(); i++) {
    std::string label = "Latency " + std::to_string(i);
    Answer made = a_.Ui("POST", "/ui/folders", {{"label", label}});
    ASSERT_EQ(made.status, 200) << made.body;
    testing::WriteFile(a_.home.Join("Tavrin/" + label + "/seed.txt"), label);
    std::string path_b = b_.home.Join("Tavrin/" + label);
    auto start = Clock::now();
    Answer here =
        b_.Ui("PUT", "/ui/folders/" + made.body.value("id", "") + "/paths/" + b_.server_id, {{"local_path", path_b}});
    ASSERT_LT(here.status, 300) << here.body;
    ASSERT_TRUE(Arrives(path_b + "/seed.txt", label, 300s).has_value()) << b_.Log();
    sync_here.push_back(Seconds(Clock::now() - start));
    if (first_b.empty()) first_b = path_b;
  }
  for (int i = 0; i < LatencyRounds(); i++) {
    std::string name = "steady-" + std::to_string(i) + ".txt", text = "written on A " + std::to_string(i);
    testing::WriteFile(a_.home.Join("Tavrin/Latency 0/" + name), text);
    auto took = Arrives(first_b + "/" + name, text, 120s);
    ASSERT_TRUE(took.has_value());
    steady.push_back(Seconds(*took));
  }
  for (int i = 0; i < LatencyRounds(); i++) {
    size_t from = b_.Log().size();
    Answer sent = a_.Ui("POST", "/ui/device-command/" + b_.server_id, {{"command", "upgrade"}});
    ASSERT_LT(sent.status, 300) << sent.body;
    auto start = Clock::now();
    ASSERT_TRUE(Eventually([&] { return b_.Logged("[agent] remote upgrade command received", from); }, 300s));
    upgrade.push_back(Seconds(Clock::now() - start));
  }
  PrintLatency("+ Sync here to the first file", sync_here);
  PrintLatency("file written on A to B", steady);
  PrintLatency("upgrade sent to the updater starting", upgrade);
}

TEST_F(TwoComputers, DISABLED_LatencyOfAnAcceptedInvitation) {
  AnnOnABobOnB();
  ASSERT_FALSE(HasFatalFailure());
  std::vector<double> accepted;
  for (int i = 0; i < LatencyRounds(); i++) {
    std::string label = "Shared " + std::to_string(i);
    Answer made = a_.Ui("POST", "/ui/folders", {{"label", label}});
    ASSERT_EQ(made.status, 200) << made.body;
    testing::WriteFile(a_.home.Join("Tavrin/" + label + "/seed.txt"), label);
    Answer shared = a_.Ui("POST", "/ui/folders/" + made.body.value("id", "") + "/shares",
                          {{"email", "bob@example.org"}, {"permission", "readwrite"}});
    ASSERT_EQ(shared.status, 200) << shared.body;
    ASSERT_TRUE(AcceptOnB(label)) << b_.Log();
    auto took = Arrives(b_.home.Join("Tavrin/" + label + "/seed.txt"), label, 300s);
    ASSERT_TRUE(took.has_value()) << "A:\n" << a_.Log() << "\nB:\n" << b_.Log();
    accepted.push_back(Seconds(*took));
  }
  PrintLatency("invitation accepted to the first file", accepted);
}

}  // namespace
}  // namespace tavrin::e2e
