// The engine control against the real engine. Run through ctest: each test gets a network
// namespace of its own with only loopback up (netns-run), as root.

#include <dirent.h>
#include <signal.h>

#include <atomic>
#include <filesystem>
#include <regex>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/fs.h"
#include "base/http_client.h"
#include "base/json.h"
#include "base/subprocess.h"
#include "syncthing/binary.h"
#include "syncthing/client.h"
#include "syncthing/config_repair.h"
#include "syncthing/process.h"
#include "syncthing/state.h"
#include "testing/eventually.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace tavrin::syncthing {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::ElementsAre;
using testing::Eventually;
using testing::LogCapture;
using testing::ReadFile;
using testing::TempDir;
using testing::TempHome;
using ::testing::UnorderedElementsAre;

constexpr int kPort = 8384;

std::vector<std::string> NulSeparated(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\0', start);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

bool IsZombie(pid_t pid) {
  std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  auto paren = stat.rfind(')');
  return paren == std::string::npos || paren + 2 >= stat.size() || stat[paren + 2] == 'Z';
}

// The interfaces of this process's network namespace.
std::vector<std::string> NetworkInterfaces() {
  std::vector<std::string> names;
  std::istringstream in(ReadFile("/proc/self/net/dev"));
  std::string line;
  while (std::getline(in, line)) {
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;  // the two header lines
    auto start = line.find_first_not_of(' ');
    names.push_back(line.substr(start, colon - start));
  }
  return names;
}

struct EngineProc {
  pid_t pid;
  bool inner;  // the engine proper, started by the monitor with STMONITORED=yes
};

// Every live process whose command line holds exactly this --home argument.
std::vector<EngineProc> EngineProcesses(const std::string& home) {
  std::vector<EngineProc> out;
  const std::string arg = "--home=" + home;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    auto args = NulSeparated(ReadFile(entry.path().string() + "/cmdline"));
    if (std::find(args.begin(), args.end(), arg) == args.end()) continue;
    pid_t pid = std::stoi(name);
    if (IsZombie(pid)) continue;
    auto env = NulSeparated(ReadFile(entry.path().string() + "/environ"));
    bool inner = std::find(env.begin(), env.end(), "STMONITORED=yes") != env.end();
    out.push_back({pid, inner});
  }
  return out;
}

std::optional<pid_t> InnerEngine(const std::string& home) {
  for (const auto& p : EngineProcesses(home)) {
    if (p.inner) return p.pid;
  }
  return std::nullopt;
}

class RealEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Nothing the engine sends may leave the machine: refuse to run outside a namespace of our own.
    ASSERT_THAT(NetworkInterfaces(), ElementsAre("lo")) << "run these tests through ctest (netns-run), as root";

    ASSERT_TRUE(base::MkdirAll(data_dir_, 0700).ok());
    auto key = LoadOrCreateAPIKey(data_dir_);
    ASSERT_TRUE(key.ok()) << key.error().message();
    key_ = *key;
    auto bin = ResolveBinary();
    ASSERT_TRUE(bin.ok()) << bin.error().message();
    bin_ = *bin;
    client_ = std::make_unique<Client>(Client::BaseURLForPort(kPort), key_);
  }

  void TearDown() override {
    process_.reset();
    EXPECT_TRUE(NothingLeft()) << "engine processes left behind";
  }

  std::unique_ptr<Process> MakeProcess(ProcessOptions options = {}) {
    auto p = std::make_unique<Process>(bin_, engine_home_, kPort, key_, options);
    p->on_ready = [this] { ++readies_; };
    p->on_crash = [this](const base::Error&) { ++crashes_; };
    return p;
  }

  void StartEngine(const ProcessOptions& options = {}) {
    process_ = MakeProcess(options);
    base::Status started = process_->Start(ctx_);
    ASSERT_TRUE(started.ok()) << started.error().message();
    ASSERT_TRUE(process_->IsRunning());
  }

  bool NothingLeft() const {
    return Eventually([&] { return EngineProcesses(engine_home_).empty(); }, 30s);
  }

  // A JSON answer of the engine, read directly.
  nlohmann::json GetJSON(const std::string& path) const {
    base::HttpClient::Options options;
    options.timeout = 10s;
    options.proxy_from_environment = false;
    base::HttpClient http(options);
    auto res = http.Do(*ctx_, {"GET", Client::BaseURLForPort(kPort) + path, {{"X-API-Key", key_}}, {}});
    EXPECT_TRUE(res.ok()) << res.error().message();
    if (!res.ok()) return nullptr;
    EXPECT_EQ(res->status, 200) << path << ": " << res->body;
    auto doc = base::ParseJSON(res->body);
    EXPECT_TRUE(doc.ok()) << res->body;
    return doc.ok() ? *doc : nullptr;
  }

  std::optional<FolderConfig> Folder(const std::string& id) const {
    auto cfg = client_->GetConfig(*ctx_);
    EXPECT_TRUE(cfg.ok()) << cfg.error().message();
    if (!cfg.ok()) return std::nullopt;
    for (const auto& f : cfg->folders) {
      if (f.id == id) return f;
    }
    return std::nullopt;
  }

  static std::vector<std::string> DeviceIDs(const FolderConfig& f) {
    std::vector<std::string> ids;
    for (const auto& d : f.devices) ids.push_back(d.device_id);
    return ids;
  }

  // A real device ID for a peer, made by the engine program itself.
  std::string PeerID() {
    TempDir peer_home;
    base::SubprocessOptions o;
    o.program = bin_;
    o.args = {"generate", "--home=" + peer_home.Join("st")};
    auto run = base::Run(*ctx_, o);
    EXPECT_TRUE(run.ok()) << run.error().message();
    if (!run.ok()) return {};
    std::smatch m;
    EXPECT_TRUE(std::regex_search(run->output, m, std::regex("Device ID: ([A-Z0-9-]+)"))) << run->output;
    return m.size() > 1 ? m[1].str() : std::string();
  }

  TempHome home_;
  std::string data_dir_ = home_.Join("Library/Application Support/Tavrin");
  std::string engine_home_ = data_dir_ + "/syncthing";
  std::string key_;
  std::string bin_;
  base::ContextPtr ctx_ = base::Context::Background();
  LogCapture log_;
  std::unique_ptr<Client> client_;
  std::unique_ptr<Process> process_;
  std::atomic<int> readies_{0};
  std::atomic<int> crashes_{0};
};

TEST_F(RealEngineTest, StartsAndTakesTheAgentsConfiguration) {
  StartEngine();
  EXPECT_TRUE(log_.Contains("[syncthing] startup grace: 3m0s"));
  EXPECT_TRUE(log_.Contains("[syncthing] REST API ready"));
  ASSERT_TRUE(Eventually([&] { return readies_ == 1; }, 60s));
  EXPECT_EQ(EngineProcesses(engine_home_).size(), 2u);  // monitor and inner engine

  auto id = client_->DeviceID(*ctx_);
  ASSERT_TRUE(id.ok()) << id.error().message();
  EXPECT_TRUE(std::regex_match(*id, std::regex("[A-Z2-7]{7}(-[A-Z2-7]{7}){7}"))) << *id;
  ASSERT_TRUE(SaveDeviceID(data_dir_, *id).ok());
  EXPECT_EQ(ReadFile(data_dir_ + "/st_state.json"),
            "{\n  \"api_key\": \"" + key_ + "\",\n  \"device_id\": \"" + *id + "\"\n}");

  // Listen addresses: the fresh engine's "default" becomes explicit TCP and QUIC.
  EXPECT_EQ(GetJSON("/rest/config/options")["listenAddresses"], nlohmann::json({"default"}));
  ASSERT_TRUE(client_->FixListenAddresses(*ctx_).ok());
  EXPECT_TRUE(log_.Contains("[syncthing] fixing legacy 'default' listen address → explicit tcp/quic"));
  EXPECT_EQ(GetJSON("/rest/config/options")["listenAddresses"],
            nlohmann::json({"tcp://0.0.0.0:22000", "quic://0.0.0.0:22000"}));
  ASSERT_TRUE(client_->FixListenAddresses(*ctx_).ok());
  EXPECT_EQ(log_.Count("fixing legacy"), 1);

  ASSERT_TRUE(client_->ApplyDefaultOptions(*ctx_).ok());
  EXPECT_TRUE(log_.Contains("[syncthing] disabled relay connections for direct-only mode"));
  auto options = GetJSON("/rest/config/options");
  EXPECT_EQ(options["relaysEnabled"], false);
  EXPECT_EQ(options["natEnabled"], true);
  EXPECT_EQ(options["localAnnounceEnabled"], true);
  EXPECT_EQ(options["globalAnnounceEnabled"], true);
  ASSERT_TRUE(client_->ApplyDefaultOptions(*ctx_).ok());
  EXPECT_EQ(log_.Count("disabled relay connections"), 1);

  // The common shared folder, made once.
  std::string shared = home_.Join("Tavrin/syncthing");
  ASSERT_TRUE(base::MkdirAll(shared, 0700).ok());
  ASSERT_TRUE(client_->EnsureSharedFolder(*ctx_, shared).ok());
  ASSERT_TRUE(client_->EnsureSharedFolder(*ctx_, home_.Join("elsewhere")).ok());
  auto shared_folder = Folder("wendrake-shared");
  ASSERT_TRUE(shared_folder);
  EXPECT_EQ(shared_folder->label, "syncthing");
  EXPECT_EQ(shared_folder->path, shared);
  EXPECT_EQ(shared_folder->type, "sendreceive");
  EXPECT_THAT(DeviceIDs(*shared_folder), ElementsAre(*id));  // "devices": null means the engine alone
  EXPECT_EQ(log_.Count("[syncthing] created shared folder at " + shared), 1);

  // A peer's device, added once; its name is not updated later.
  std::string peer = PeerID();
  ASSERT_FALSE(peer.empty());
  ASSERT_TRUE(client_->AddDevice(*ctx_, peer, "peer").ok());
  ASSERT_TRUE(client_->AddDevice(*ctx_, peer, "renamed").ok());
  auto cfg = client_->GetConfig(*ctx_);
  ASSERT_TRUE(cfg.ok());
  auto dev = std::find_if(cfg->devices.begin(), cfg->devices.end(), [&](const auto& d) { return d.device_id == peer; });
  ASSERT_NE(dev, cfg->devices.end());
  EXPECT_EQ(dev->name, "peer");
  EXPECT_THAT(dev->addresses, ElementsAre("dynamic"));
  EXPECT_FALSE(dev->auto_accept_folders);

  // Folders: add, share, move, and add with devices.
  std::string photos = home_.Join("Tavrin/Photos");
  ASSERT_TRUE(base::MkdirAll(photos, 0700).ok());
  ASSERT_TRUE(client_->AddFolder(*ctx_, "photos-1", "Photos", photos).ok());
  ASSERT_TRUE(client_->AddDeviceToFolder(*ctx_, "photos-1", peer).ok());
  ASSERT_TRUE(client_->AddDeviceToFolder(*ctx_, "photos-1", peer).ok());
  auto folder = Folder("photos-1");
  ASSERT_TRUE(folder);
  EXPECT_EQ(folder->label, "Photos");
  EXPECT_EQ(folder->path, photos);
  EXPECT_FALSE(folder->paused);
  EXPECT_THAT(DeviceIDs(*folder), UnorderedElementsAre(*id, peer));  // the engine sorts them
  auto missing = client_->AddDeviceToFolder(*ctx_, "no-such-folder", peer);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "folder \"no-such-folder\" not found in syncthing config");

  std::string moved = home_.Join("Tavrin/Pictures");
  ASSERT_TRUE(base::MkdirAll(moved, 0700).ok());
  ASSERT_TRUE(client_->SetFolderPath(*ctx_, "photos-1", moved).ok());
  EXPECT_EQ(Folder("photos-1")->path, moved);
  auto absent = client_->SetFolderPath(*ctx_, "no-such-folder", moved);
  ASSERT_FALSE(absent.ok());
  EXPECT_EQ(absent.error().message(), "syncthing PATCH /rest/config/folders/no-such-folder: status 404");

  std::string docs = home_.Join("Tavrin/Docs");
  ASSERT_TRUE(base::MkdirAll(docs, 0700).ok());
  std::string peer2 = PeerID();
  ASSERT_TRUE(client_->AddFolderWithDevices(*ctx_, "docs-1", "Docs", docs, {peer, "", peer2}).ok());
  auto docs_folder = Folder("docs-1");
  ASSERT_TRUE(docs_folder);
  EXPECT_THAT(DeviceIDs(*docs_folder), UnorderedElementsAre(*id, peer, peer2));

  // Completion.
  auto completion = client_->FolderStatus(*ctx_, "photos-1");
  ASSERT_TRUE(completion.err.ok()) << completion.err.error().message();
  EXPECT_GE(completion.percent, 0);
  EXPECT_LE(completion.percent, 100);
  auto unknown = client_->FolderStatus(*ctx_, "no-such-folder");
  EXPECT_EQ(unknown.percent, 100);
  ASSERT_FALSE(unknown.err.ok());
  EXPECT_EQ(unknown.err.error().message(), "syncthing GET /rest/db/completion?folder=no-such-folder: status 404");
  auto all = client_->AllFolderStatuses(*ctx_);
  ASSERT_TRUE(all.ok()) << all.error().message();
  std::vector<std::string> ids;
  for (const auto& [folder_id, pct] : *all) ids.push_back(folder_id);
  EXPECT_THAT(ids, ElementsAre("default", "docs-1", "photos-1", "wendrake-shared"));

  // Delete; a missing folder deletes fine too.
  ASSERT_TRUE(client_->DeleteFolder(*ctx_, "photos-1").ok());
  EXPECT_FALSE(Folder("photos-1"));
  ASSERT_TRUE(client_->DeleteFolder(*ctx_, "photos-1").ok());
  EXPECT_TRUE(Folder("docs-1"));

  process_->Stop();
  EXPECT_TRUE(NothingLeft());
  EXPECT_TRUE(log_.WaitFor("[syncthing] stopped intentionally"));
  EXPECT_FALSE(process_->IsRunning());
}

// Escaped folder IDs reach the folder endpoints and nothing else: the engine decodes an ID it can
// route, and refuses one it cannot, leaving every other setting alone.
TEST_F(RealEngineTest, FolderIDsCannotReachOtherEndpoints) {
  StartEngine();
  ASSERT_TRUE(client_->ApplyDefaultOptions(*ctx_).ok());
  std::string dir = home_.Join("Tavrin/odd");
  ASSERT_TRUE(base::MkdirAll(dir, 0700).ok());
  std::string peer = PeerID();
  ASSERT_TRUE(client_->AddDevice(*ctx_, peer, "peer").ok());  // the engine shares only with known devices
  auto options_before = GetJSON("/rest/config/options");

  const std::string routable = "q?r#s%t &u+v";
  ASSERT_TRUE(client_->AddFolder(*ctx_, routable, "Odd", dir).ok());
  ASSERT_TRUE(client_->SetFolderPath(*ctx_, routable, dir + "-moved").ok());
  EXPECT_EQ(Folder(routable)->path, dir + "-moved");
  ASSERT_TRUE(client_->AddDeviceToFolder(*ctx_, routable, peer).ok());
  EXPECT_THAT(DeviceIDs(*Folder(routable)), Contains(peer));
  EXPECT_TRUE(client_->FolderStatus(*ctx_, routable).err.ok());
  ASSERT_TRUE(client_->DeleteFolder(*ctx_, routable).ok());
  EXPECT_FALSE(Folder(routable));

  for (const std::string id : {"a/b", "..", "../options", "."}) {
    SCOPED_TRACE(id);
    ASSERT_TRUE(client_->AddFolder(*ctx_, id, "Odd", dir).ok());
    EXPECT_FALSE(client_->SetFolderPath(*ctx_, id, "/nowhere").ok());
    EXPECT_FALSE(client_->DeleteFolder(*ctx_, id).ok());
    auto folder = Folder(id);
    ASSERT_TRUE(folder);
    EXPECT_EQ(folder->path, dir);
    // The query escapes everything, so the completion call finds even these.
    EXPECT_TRUE(client_->FolderStatus(*ctx_, id).err.ok());
  }
  EXPECT_EQ(GetJSON("/rest/config/options"), options_before);
  EXPECT_TRUE(Folder("default"));
}

// What another local user could use: the process list and the engine's own web interface.
TEST_F(RealEngineTest, KeyOutOfProcessListsAndInterfaceLocked) {
  auto status = [&](const std::string& path, bool with_key) {
    base::HttpClient::Options options;
    options.timeout = 10s;
    options.proxy_from_environment = false;
    base::HttpClient http(options);
    base::HttpRequest req{"GET", Client::BaseURLForPort(kPort) + path, {}, {}};
    if (with_key) req.headers.Add("X-API-Key", key_);
    auto res = http.Do(*ctx_, req);
    EXPECT_TRUE(res.ok()) << res.error().message();
    return res.ok() ? res->status : 0;
  };
  auto gui_password = [&] {
    std::smatch m;
    std::string cfg = ReadFile(engine_home_ + "/config.xml");
    return std::regex_search(cfg, m, std::regex("<password>([^<]*)</password>")) ? m[1].str() : std::string();
  };

  std::string first_hash;
  for (int start = 1; start <= 2; ++start) {
    SCOPED_TRACE(start == 1 ? "fresh engine" : "started again");
    StartEngine();
    auto procs = EngineProcesses(engine_home_);
    ASSERT_EQ(procs.size(), 2u);  // monitor and inner engine, both found by --home=
    for (const auto& p : procs) {
      auto env = NulSeparated(ReadFile("/proc/" + std::to_string(p.pid) + "/environ"));
      EXPECT_THAT(env, Contains("STGUIAPIKEY=" + key_)) << p.pid;
    }
    // No command line of any process holds the key.
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
      const std::string name = entry.path().filename();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      EXPECT_EQ(ReadFile(entry.path().string() + "/cmdline").find(key_), std::string::npos) << "PID " << name;
    }

    EXPECT_EQ(status("/", false), 401);
    EXPECT_EQ(status("/rest/system/status", true), 200);
    auto id = client_->DeviceID(*ctx_);
    EXPECT_TRUE(id.ok()) << id.error().message();
    EXPECT_TRUE(client_->ApplyDefaultOptions(*ctx_).ok());

    // Set once and stored hashed; a later start leaves it as it is. Under load the engine may
    // restart its API before it answers the change, which the agent then finds made at its next
    // probe: logged as a failure and no "set".
    EXPECT_LE(log_.Count("[syncthing] GUI password set"), 1);
    EXPECT_TRUE(Eventually([&] { return gui_password().rfind("$2a$", 0) == 0; }, 60s)) << gui_password();
    if (start == 1) first_hash = gui_password();
    EXPECT_EQ(gui_password(), first_hash);

    process_.reset();
    ASSERT_TRUE(NothingLeft());
  }
}

// A config.xml the engine cannot read stops it at every start: the agent's last good copy takes
// its place, or, without one, the engine starts afresh; the identity stays either way.
TEST_F(RealEngineTest, UnreadableConfigIsRepairedKeepingTheIdentity) {
  ProcessOptions fast;
  fast.restart_delay = 100ms;
  StartEngine(fast);
  auto id = client_->DeviceID(*ctx_);
  ASSERT_TRUE(id.ok()) << id.error().message();
  std::string shared = home_.Join("Tavrin/syncthing");
  ASSERT_TRUE(base::MkdirAll(shared, 0700).ok());
  ASSERT_TRUE(client_->EnsureSharedFolder(*ctx_, shared).ok());
  KeepConfigCopy(engine_home_);  // as the agent does after its changes

  for (bool with_copy : {true, false}) {
    SCOPED_TRACE(with_copy ? "with the last good copy" : "without a copy");
    process_.reset();
    ASSERT_TRUE(NothingLeft());
    if (!with_copy) {
      ASSERT_EQ(std::remove((engine_home_ + "/config.xml.last-good").c_str()), 0);
    }
    std::string config = ReadFile(engine_home_ + "/config.xml");
    ASSERT_GT(config.size(), 300u);
    testing::WriteFile(engine_home_ + "/config.xml", config.substr(0, 300), 0600);  // cut, as a full disk leaves it

    process_ = MakeProcess(fast);
    ASSERT_TRUE(process_->Start(ctx_).ok());
    ASSERT_TRUE(Eventually([&] { return process_->IsRunning(); }, 120s));
    auto again = client_->DeviceID(*ctx_);
    ASSERT_TRUE(again.ok()) << again.error().message();
    EXPECT_EQ(*again, *id);
    EXPECT_EQ(Folder("wendrake-shared").has_value(), with_copy);
    EXPECT_EQ(process_->TakeFreshConfig(), !with_copy);
  }
  EXPECT_EQ(log_.Count("[syncthing] config.xml was unreadable: restored the last good copy"), 1);
  EXPECT_EQ(log_.Count("[syncthing] config.xml was unreadable and no good copy is left"), 1);
}

TEST_F(RealEngineTest, KilledInnerEngineIsRestarted) {
  StartEngine();
  auto id = client_->DeviceID(*ctx_);
  ASSERT_TRUE(id.ok());
  auto inner = InnerEngine(engine_home_);
  ASSERT_TRUE(inner);
  ASSERT_EQ(kill(*inner, SIGKILL), 0);

  ASSERT_TRUE(log_.WaitFor("[syncthing] exited unexpectedly (restart #1), waiting 5s", 30s));
  ASSERT_TRUE(Eventually([&] { return readies_ == 2 && process_->IsRunning(); }, 120s));
  auto again = client_->DeviceID(*ctx_);
  ASSERT_TRUE(again.ok()) << again.error().message();
  EXPECT_EQ(*again, *id);
  auto new_inner = InnerEngine(engine_home_);
  ASSERT_TRUE(new_inner);
  EXPECT_NE(*new_inner, *inner);
  EXPECT_EQ(EngineProcesses(engine_home_).size(), 2u);
  EXPECT_EQ(crashes_, 0);
}

// Stop and cancellation at several moments of a launch: nothing of the engine survives.
TEST_F(RealEngineTest, StopAndCancellationLeaveNoEngineBehind) {
  enum class Moment { kMonitorStarted, kInnerStarted, kReady };
  enum class Action { kStop, kCancel };
  struct Case {
    const char* name;
    Moment moment;
    Action action;
  };
  const Case cases[] = {
      {"stop once the monitor runs", Moment::kMonitorStarted, Action::kStop},
      {"stop once the inner engine runs", Moment::kInnerStarted, Action::kStop},
      {"stop when ready", Moment::kReady, Action::kStop},
      {"cancel once the monitor runs", Moment::kMonitorStarted, Action::kCancel},
      {"cancel once the inner engine runs", Moment::kInnerStarted, Action::kCancel},
      {"cancel when ready", Moment::kReady, Action::kCancel},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ctx = base::WithCancel(ctx_);
    auto p = MakeProcess();
    std::atomic<bool> returned{false};
    base::Status result;
    std::thread starter([&] {
      result = p->Start(ctx);
      returned = true;
    });
    bool reached = Eventually(
        [&] {
          switch (c.moment) {
            case Moment::kMonitorStarted:
              return !EngineProcesses(engine_home_).empty();
            case Moment::kInnerStarted:
              return InnerEngine(engine_home_).has_value();
            case Moment::kReady:
              return p->IsRunning();
          }
          return false;
        },
        60s);
    EXPECT_TRUE(reached);
    if (c.action == Action::kStop) {
      p->Stop();
    } else {
      ctx->Cancel();
    }
    starter.join();
    EXPECT_TRUE(NothingLeft());
    if (c.moment != Moment::kReady) {
      ASSERT_FALSE(result.ok());
      if (c.action == Action::kCancel) {
        EXPECT_EQ(result.error().message(), "context canceled");
      }
    }
    p.reset();
    EXPECT_TRUE(EngineProcesses(engine_home_).empty());
  }
  EXPECT_EQ(crashes_, 0);
}

}  // namespace
}  // namespace tavrin::syncthing
