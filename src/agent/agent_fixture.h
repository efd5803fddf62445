#pragma once
// What the agent's tests share: an agent wired to a fake engine and a fake account server, and the
// device IDs and paths several of them use.
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent/agent.h"
#include "agent/agent_test_peer.h"
#include "config/config.h"
#include "syncthing/state.h"
#include "testing/eventually.h"
#include "testing/fake_engine.h"
#include "testing/fake_http_server.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace tavrin::agent {

using namespace std::chrono_literals;
using testing::Eventually;
using testing::FakeEngine;
using testing::FakeEngineFolder;
using testing::FakeHttpServer;
using testing::FakeResponse;
using testing::RecordedRequest;
using Json = nlohmann::json;

inline const std::string kMyID = FakeEngine::kDefaultMyID;
inline constexpr char kPeerA[] = "AAAAAAA-AAAAAAA-AAAAAAA-AAAAAAA-AAAAAAA-AAAAAAA-AAAAAAA-AAAAAAA";
inline constexpr char kPeerB[] = "BBBBBBB-BBBBBBB-BBBBBBB-BBBBBBB-BBBBBBB-BBBBBBB-BBBBBBB-BBBBBBB";

inline Options ShortOptions() {
  Options o;
  o.heartbeat = 50ms;
  o.command_poll = 50ms;
  o.token_refresh = 1h;
  o.registration_retry = 100ms;
  o.deferred_registration = 50ms;
  o.device_loop = 1h;
  o.folder_loop = 1h;
  o.list_bound = 500ms;
  return o;
}

// One computer's surroundings: its data directory, a fake engine that holds that directory's API key,
// a scripted account server that registers it as "srv-1", and the configuration pointing at them.
struct Computer {
  Computer() {
    auto key = syncthing::LoadOrCreateAPIKey(data.path());
    EXPECT_TRUE(key.ok());
    engine = std::make_unique<FakeEngine>(key.ok() ? *key : "");
    cfg.data_dir = data.path();
    cfg.syncthing_data_dir = data.Join("st");
    cfg.syncthing_port = engine->port();
    cfg.server_url = account.base_url();
    account.Handle("POST", "/devices", [](const RecordedRequest&) {
      return FakeResponse(201, R"({"id":"srv-1","syncthing_device_id":"x"})");
    });
    SetDevices(Json::array());
  }

  void SetDevices(Json devices) {
    std::string body = Json{{"devices", devices}}.dump();
    account.Handle("GET", "/devices", [body](const RecordedRequest&) { return FakeResponse(200, body); });
  }

  testing::TempDir data;
  FakeHttpServer account;
  std::unique_ptr<FakeEngine> engine;
  config::Config cfg;
};

// An agent wired to a fake engine and a fake account server, with its own HOME and data directory.
// The engine program is a stand-in that is never started: these tests drive the agent's steps.
class AgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::WriteFile(data_.Join("bin/syncthing"), "#!/bin/sh\nexit 0\n", 0755);
    bin_ = std::make_unique<testing::ScopedEnv>("SYNCTHING_BIN", data_.Join("bin/syncthing"));
  }

  void MakeAgent(Options o = ShortOptions()) {
    auto a = Agent::New(cfg_, std::move(o));
    ASSERT_TRUE(a.ok()) << a.error().message();
    agent_ = std::move(*a);
  }

  AgentTestPeer Steps() { return AgentTestPeer(*agent_); }

  void SetDevices(Json devices) { me_.SetDevices(std::move(devices)); }

  int Count(const std::string& method, const std::string& path_prefix) const {
    int n = 0;
    for (const auto& r : account_.Requests()) n += r.method == method && r.Path().rfind(path_prefix, 0) == 0;
    return n;
  }
  // The registrations sent, not counting the challenges asked before them.
  int Registrations() const {
    int n = 0;
    for (const auto& r : account_.Requests()) n += r.method == "POST" && r.Path() == "/devices";
    return n;
  }

  testing::TempHome home_;
  Computer me_;
  testing::TempDir& data_ = me_.data;
  FakeHttpServer& account_ = me_.account;
  std::unique_ptr<FakeEngine>& engine_ = me_.engine;
  config::Config& cfg_ = me_.cfg;
  std::unique_ptr<testing::ScopedEnv> bin_;
  testing::LogCapture log_;
  base::ContextPtr ctx_ = base::WithCancel(base::Context::Background());
  std::unique_ptr<Agent> agent_;  // last: its tasks end before the fakes go

  void TearDown() override {
    ctx_->Cancel();
    agent_.reset();
  }
};

// A base URL where nothing listens: connections are refused.
inline std::string ClosedURL() {
  FakeHttpServer gone;
  return gone.base_url();
}

class ReconcileTest : public AgentTest {
 protected:
  void Registered() {
    cfg_.auth_token = "tok";
    MakeAgent();
    ASSERT_TRUE(Steps().OnSyncthingReady(ctx_).ok());
    ASSERT_EQ(Steps().ServerDeviceId(), "srv-1");
  }
  void SetFolders(Json folders) {
    std::string body = Json{{"folders", folders}}.dump();
    account_.Handle("GET", "/folders", [body](const RecordedRequest&) { return FakeResponse(200, body); });
  }
  static Json Folder(const std::string& id, const std::string& label, Json paths) {
    return {{"id", "x"}, {"label", label}, {"syncthing_id", id}, {"device_paths", paths}};
  }
};

// Paths a server might give to plant files where the system or the user's login would read them.
struct RefusedPath {
  std::string name;
  std::string path;
  std::string reason;
};

inline bool Exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// Device IDs as real engines made them: the check characters matter.
inline constexpr char kIDAnn[] = "7HIV7J2-YBAL6FW-OTEAOUN-D54PQIP-GQN5PH4-66P5H5X-DRDXWPK-6PGIEQS";
inline constexpr char kIDBea[] = "TP43UJT-EC3EBMQ-G6YS5AX-F4WQWNP-45WH7XP-XEWUPY6-LPPQMCK-U63FXQL";
inline constexpr char kIDXav[] = "NCI7BIR-HYIFBBI-IDXLWJS-NR4ATRP-OQPGATE-UTHVD6I-G5LNDMR-63PHRAO";

// The engine name of a device; empty when the engine does not have it.
inline std::string EngineDeviceName(const FakeEngine& engine, const std::string& id) {
  for (const auto& d : engine.Devices()) {
    if (d.id == id) return d.name;
  }
  return {};
}

}  // namespace tavrin::agent
