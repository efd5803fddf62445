// Each engine folder's sync state, from the engine's folder status, completion and connections.
#include <chrono>
#include <map>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "syncthing/client.h"
#include "testing/fake_engine.h"
#include "testing/fake_http_server.h"
#include "ui/test_util.h"

namespace tavrin::ui {
namespace {

using nlohmann::json;
using testing::FakeEngine;

constexpr char kAway[] = "AWAYAWA-AWAYAWA-AWAYAWA-AWAYAWA-AWAYAWA-AWAYAWA-AWAYAWA-AWAYAWA";
constexpr char kNear[] = "NEARNEA-NEARNEA-NEARNEA-NEARNEA-NEARNEA-NEARNEA-NEARNEA-NEARNEA";

std::string QueryValue(const std::string& target, const std::string& key) {
  auto at = target.find(key + "=");
  if (at == std::string::npos) return "";
  auto start = at + key.size() + 1;
  return target.substr(start, target.find('&', start) - start);
}

// An engine whose folders answer /rest/db/status with the given objects (a string: that status code),
// whose completion for kAway is given per folder, and which is connected to kNear only.
class FolderStates : public ::testing::Test {
 protected:
  void SetUp() override {
    engine_.AddDevice({kAway, "Away PC", {}});
    engine_.AddDevice({kNear, "", {}});
    engine_.server().Handle("GET", "/rest/db/status", [this](const RecordedRequest& r) {
      const json& answer = status_.at(QueryValue(r.target, "folder"));
      if (answer.is_number()) return FakeResponse(answer.get<int>(), "boom", "text/plain");
      return FakeResponse(200, answer.dump());
    });
    engine_.server().Handle("GET", "/rest/db/completion", [this](const RecordedRequest& r) {
      auto it = away_completion_.find(QueryValue(r.target, "folder"));
      double pct = it == away_completion_.end() || QueryValue(r.target, "device") != kAway ? 100 : it->second;
      return FakeResponse(200, json{{"completion", pct}}.dump());
    });
    engine_.server().Handle("GET", "/rest/system/connections", [](const RecordedRequest&) {
      return FakeResponse(
          200, json{{"connections", {{kNear, {{"connected", true}}}, {kAway, {{"connected", false}}}}}}.dump());
    });
    provider_.device_id = FakeEngine::kDefaultMyID;
    provider_.running = true;
    provider_.client = &client_;
  }

  int StatusRequests(const std::string& folder) {
    int n = 0;
    for (const auto& r : engine_.Requests())
      n += r.Path() == "/rest/db/status" && QueryValue(r.target, "folder") == folder;
    return n;
  }

  FakeEngine engine_;
  syncthing::Client client_{engine_.base_url(), engine_.api_key()};
  ScriptedProvider provider_;
  std::map<std::string, json> status_;
  std::map<std::string, double> away_completion_;
};

TEST_F(FolderStates, TellsEachFolderInOneOfItsWords) {
  const std::string me = FakeEngine::kDefaultMyID;
  struct Case {
    std::string id;
    std::vector<std::string> devices;
    bool paused;
    json status;  // the engine's /rest/db/status answer
    double away_completion;
    json want;
  };
  const json idle = {{"state", "idle"}, {"stateChanged", "2026-12-15T05:00:00Z"}, {"localFiles", 3}};
  json need = idle;
  need["needTotalItems"] = 4;
  const Case cases[] = {
      {"calm",
       {},
       false,
       idle,
       100,
       {{"state", "up_to_date"}, {"changed", "2026-12-15T05:00:00Z"}, {"local_files", 3}}},
      {"stopped", {}, true, 500, 100, {{"state", "paused"}}},
      {"broken",
       {},
       false,
       {{"state", "error"}, {"error", "folder path missing"}},
       100,
       {{"state", "error"}, {"changed", ""}, {"local_files", 0}, {"error", "folder path missing"}}},
      {"busy",
       {kNear},
       false,
       {{"state", "syncing"}, {"globalBytes", 200}, {"needBytes", 110}, {"localFiles", 1}},
       100,
       {{"state", "syncing"}, {"changed", ""}, {"local_files", 1}, {"percent", 45}}},
      {"behind",
       {kNear, kAway},
       false,
       idle,
       50,
       {{"state", "waiting"},
        {"changed", "2026-12-15T05:00:00Z"},
        {"local_files", 3},
        {"waiting_for", "Away PC"},
        {"waiting_for_id", kAway}}},
      {"caught-up",
       {kAway},
       false,
       idle,
       100,
       {{"state", "up_to_date"}, {"changed", "2026-12-15T05:00:00Z"}, {"local_files", 3}}},
      {"lacking",
       {kAway},
       false,
       need,
       100,
       {{"state", "waiting"},
        {"changed", "2026-12-15T05:00:00Z"},
        {"local_files", 3},
        {"waiting_for", "Away PC"},
        {"waiting_for_id", kAway}}},
      {"stuck",
       {kNear},
       false,
       need,
       100,
       {{"state", "out_of_sync"}, {"changed", "2026-12-15T05:00:00Z"}, {"local_files", 3}, {"need_items", 4}}},
      {"unknown", {}, false, 500, 100, {{"state", "unknown"}}},
  };
  json want = json::array();
  for (const auto& c : cases) {
    engine_.AddFolder({c.id, "L-" + c.id, "/tmp/" + c.id, "sendreceive", c.devices, c.paused});
    status_[c.id] = c.status;
    away_completion_[c.id] = c.away_completion;
    json entry = {{"id", c.id}, {"label", "L-" + c.id}};
    entry.update(c.want);
    want.push_back(entry);
  }
  Running run(&provider_);
  run.Start();
  auto r = Get(run.port, "/ui/folder-states");
  ASSERT_EQ(r.status, 200) << r.body;
  json got = json::parse(r.body);
  ASSERT_EQ(got["folders"].size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    json entry = got["folders"][i];
    if (entry["state"] == "unknown") entry.erase("error");  // the client's own words for the failure
    EXPECT_EQ(entry, want[i]) << cases[i].id;
  }
  EXPECT_EQ(got["local_files"], 3 + 1 + 3 + 3 + 3 + 3);
  EXPECT_EQ(StatusRequests("stopped"), 0) << "a paused folder costs the engine nothing";
}

TEST_F(FolderStates, AsksTheEngineAtMostOncePerFolderPerPeriod) {
  engine_.AddFolder({"a", "A", "/tmp/a"});
  engine_.AddFolder({"down", "D", "/tmp/d"});
  status_["a"] = {{"state", "idle"}, {"localFiles", 2}};
  status_["down"] = 500;
  {
    Running run(&provider_);
    run.Start();
    for (int i = 0; i < 3; ++i) EXPECT_EQ(json::parse(Get(run.port, "/ui/folder-states").body)["local_files"], 2);
    EXPECT_EQ(StatusRequests("a"), 1);
    EXPECT_EQ(StatusRequests("down"), 3) << "a state that could not be read is asked for again";
  }
  ServerOptions options;
  options.folder_state_refresh = 0s;
  Running run(&provider_, options);
  run.Start();
  status_["a"]["localFiles"] = 5;
  EXPECT_EQ(json::parse(Get(run.port, "/ui/folder-states").body)["local_files"], 5);
  EXPECT_EQ(StatusRequests("a"), 2);
}

}  // namespace
}  // namespace tavrin::ui
