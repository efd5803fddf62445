// Relays to the account server, and the local engine steps of the folder and invitation endpoints.
#include <sys/stat.h>

#include <chrono>
#include <memory>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "syncthing/client.h"
#include "testing/eventually.h"
#include "testing/fake_engine.h"
#include "testing/fake_http_server.h"
#include "testing/json_call.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"
#include "ui/test_util.h"

namespace tavrin::ui {
namespace {

bool IsDir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The account server's requests as "METHOD target" lines.
std::vector<std::string> Lines(const FakeHttpServer& s) {
  std::vector<std::string> out;
  for (const auto& r : s.Requests()) out.push_back(r.method + " " + r.target);
  return out;
}

// Waits until the account server has received a request of that method and target.
std::optional<RecordedRequest> WaitForRequest(const FakeHttpServer& s, const std::string& method,
                                              const std::string& target) {
  auto deadline = std::chrono::steady_clock::now() + 15s;
  while (std::chrono::steady_clock::now() < deadline) {
    for (const auto& r : s.Requests()) {
      if (r.method == method && r.target == target) return r;
    }
    std::this_thread::sleep_for(10ms);
  }
  return std::nullopt;
}

class Relay : public ::testing::Test {
 protected:
  void SetUp() override {
    provider_.server_url = account_.base_url();
    provider_.auth_token = "agent-token";
    run_.Start();
  }
  FakeHttpServer account_;
  ScriptedProvider provider_;
  Running run_{&provider_};
};

TEST_F(Relay, AnswersMapToPageStatuses) {
  struct Case {
    FakeResponse answer;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {{200, "{\"folders\":[{\"label\":\"A\",\"id\":\"1\"}]}"},
       200,
       "{\"folders\":[{\"id\":\"1\",\"label\":\"A\"}]}\n"},
      {{201, "{\"ok\":true}"}, 200, "{\"ok\":true}\n"},
      {{200, "{}"}, 204, ""},
      {{200, "not json", "text/plain"}, 204, ""},
      {{200, "[1,2]"}, 204, ""},
      {{204, ""}, 204, ""},
      {{403, "{\"error\":\"not your folder\"}"}, 502, "not your folder\n"},
      {{500, "boom", "text/plain"}, 502, "HTTP 500\n"},
      {{404, "{\"message\":\"missing\"}"}, 502, "HTTP 404\n"},
  };
  for (const auto& c : cases) {
    account_.Handle("GET", "/folders", [&](const RecordedRequest&) { return c.answer; });
    Response r = Get(run_.port, "/ui/folders");
    EXPECT_EQ(r.status, c.status) << c.answer.body;
    EXPECT_EQ(r.body, c.body) << c.answer.body;
    if (c.status == 502) {
      EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=utf-8");
    }
  }
  auto last = account_.Requests().back();
  EXPECT_EQ(last.Header("Authorization"), "Bearer agent-token");
  EXPECT_EQ(last.body, "");
}

TEST(RelayBase, NoAddressOrNoServer) {
  Running run(nullptr);
  run.Start();
  Response none = Get(run.port, "/ui/folders");
  EXPECT_EQ(none.status, 502);
  EXPECT_EQ(none.body, "server URL not configured\n");

  // Saved while the server answered; it is down by the time of the relay.
  auto gone = std::make_unique<FakeHttpServer>();
  ASSERT_EQ(Send(run.port, "POST", "/ui/settings", "{\"server_url\":\"" + gone->base_url() + "\"}").status, 204);
  gone.reset();
  Response down = Get(run.port, "/ui/folders");
  EXPECT_EQ(down.status, 502);
  EXPECT_NE(down.body, "\n");
}

TEST_F(Relay, SettingsAddressWinsOverTheProviders) {
  FakeHttpServer other;
  other.Handle("GET", "/folders", [](const RecordedRequest&) { return FakeResponse(200, "{\"from\":\"other\"}"); });
  ASSERT_EQ(Send(run_.port, "POST", "/ui/settings", "{\"server_url\":\"" + other.base_url() + "\"}").status, 204);
  EXPECT_EQ(Get(run_.port, "/ui/folders").body, "{\"from\":\"other\"}\n");
  EXPECT_THAT(account_.Requests(), IsEmpty());
}

TEST_F(Relay, FolderActionsByShape) {
  account_.Handle("*", "/*",
                  [](const RecordedRequest& r) { return FakeResponse(200, "{\"seen\":\"" + r.method + "\"}"); });
  struct Case {
    std::string method, target, body;
    int status;
    std::string answer;
    std::string relayed;  // "METHOD target" at the account server, or "" for none
    std::string relayed_body;
  };
  const Case cases[] = {
      {"GET", "/ui/folders/f1", "", 200, "{\"seen\":\"GET\"}\n", "GET /folders/f1", ""},
      {"PATCH", "/ui/folders/f1", "{\"label\":\"B\"}", 200, "{\"seen\":\"PATCH\"}\n", "PATCH /folders/f1",
       "{\"label\":\"B\"}"},
      {"PATCH", "/ui/folders/f1", "oops", 200, "{\"seen\":\"PATCH\"}\n", "PATCH /folders/f1", "null"},
      {"DELETE", "/ui/folders/f1", "", 200, "{\"seen\":\"DELETE\"}\n", "DELETE /folders/f1", ""},
      {"POST", "/ui/folders/f1", "{}", 200, "", "", ""},  // a listed shape with another method
      {"PUT", "/ui/folders/f1/paths/d2", "{\"local_path\":\"/x\"}", 200, "{\"seen\":\"PUT\"}\n",
       "PUT /folder-paths/f1/d2", "{\"local_path\":\"/x\"}"},
      {"PUT", "/ui/folders/f1/paths/d2", "garbage", 200, "{\"seen\":\"PUT\"}\n", "PUT /folder-paths/f1/d2",
       "{\"local_path\":\"\"}"},
      {"DELETE", "/ui/folders/f1/paths/d2", "", 200, "{\"seen\":\"DELETE\"}\n", "DELETE /folder-paths/f1/d2", ""},
      {"GET", "/ui/folders/f1/paths/d2", "", 200, "", "", ""},
      {"GET", "/ui/folders/f1/shares", "", 200, "{\"seen\":\"GET\"}\n", "GET /folder-shares/f1", ""},
      {"POST", "/ui/folders/f1/shares", "{\"email\":\"b@x\",\"permission\":\"readonly\"}", 200, "{\"seen\":\"POST\"}\n",
       "POST /folder-shares/f1", "{\"email\":\"b@x\",\"permission\":\"readonly\"}"},
      {"DELETE", "/ui/folders/f1/shares/s9", "", 200, "{\"seen\":\"DELETE\"}\n", "DELETE /folder-shares/f1/s9", ""},
      {"GET", "/ui/folders/f1/other", "", 404, "404 page not found\n", "", ""},
      {"GET", "/ui/folders/f1/shares/s9/x", "", 404, "404 page not found\n", "", ""},
      // Identifiers stay one segment at the account server; nothing of them becomes a query.
      {"GET", "/ui/folders/a%3Fadmin=1", "", 200, "{\"seen\":\"GET\"}\n", "GET /folders/a%3Fadmin=1", ""},
      {"DELETE", "/ui/folders/f1/shares/s%23frag%3Fq", "", 200, "{\"seen\":\"DELETE\"}\n",
       "DELETE /folder-shares/f1/s%23frag%3Fq", ""},
      // Escaped dot segments are paths like any other: cleaned by a redirect, never relayed.
      {"DELETE", "/ui/folders/f1/shares/x%2F..%2F..%2Fusers", "", 301, "", "", ""},
  };
  for (const auto& c : cases) {
    account_.ClearRequests();
    Response r = Send(run_.port, c.method, c.target, c.body);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(r.body, c.answer) << c.method << " " << c.target;
    auto reqs = account_.Requests();
    if (c.relayed.empty()) {
      EXPECT_THAT(reqs, IsEmpty()) << c.method << " " << c.target;
      continue;
    }
    ASSERT_EQ(reqs.size(), 1u) << c.method << " " << c.target;
    EXPECT_EQ(reqs[0].method + " " + reqs[0].target, c.relayed);
    EXPECT_EQ(reqs[0].body, c.relayed_body) << c.target;
    EXPECT_EQ(reqs[0].Header("Content-Type"), c.relayed_body.empty() ? "" : "application/json") << c.target;
  }
}

TEST_F(Relay, SharePostAnswersWhateverTheServerHolds) {
  account_.Handle("POST", "/folder-shares/f1", [](const RecordedRequest&) { return FakeResponse(201, "{}"); });
  EXPECT_EQ(Send(run_.port, "POST", "/ui/folders/f1/shares", "{}").body, "{}\n");
  account_.Handle("POST", "/folder-shares/f1",
                  [](const RecordedRequest&) { return FakeResponse(200, "done", "text/plain"); });
  EXPECT_EQ(Send(run_.port, "POST", "/ui/folders/f1/shares", "{}").body, "null\n");
  account_.Handle("POST", "/folder-shares/f1",
                  [](const RecordedRequest&) { return FakeResponse(400, "{\"error\":\"no such user\"}"); });
  Response r = Send(run_.port, "POST", "/ui/folders/f1/shares", "{}");
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.body, "no such user\n");
}

TEST_F(Relay, Invitations) {
  account_.Handle("GET", "/folder-invites",
                  [](const RecordedRequest&) { return FakeResponse(200, "{\"invites\":[]}"); });
  account_.Handle("POST", "/folder-invites/*",
                  [](const RecordedRequest&) { return FakeResponse(200, "{\"folder_id\":\"f7\"}"); });
  struct Case {
    std::string method, target;
    int status;
    std::string answer;
    std::string relayed;
  };
  const Case cases[] = {
      {"GET", "/ui/folder-invites", 200, "{\"invites\":[]}\n", "GET /folder-invites"},
      {"POST", "/ui/folder-invites", 200, "", ""},
      {"GET", "/ui/folder-invites/s1/accept", 204, "", "POST /folder-invites/s1/accept"},
      {"POST", "/ui/folder-invites/s1/reject", 204, "", "POST /folder-invites/s1/reject"},
      {"POST", "/ui/folder-invites/s1", 404, "404 page not found\n", ""},
      {"POST", "/ui/folder-invites/s1/other", 404, "404 page not found\n", ""},
      {"POST", "/ui/folder-invites/s1/accept/more", 404, "404 page not found\n", ""},
  };
  for (const auto& c : cases) {
    account_.ClearRequests();
    Response r = Send(run_.port, c.method, c.target, "");
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(r.body, c.answer) << c.method << " " << c.target;
    auto lines = Lines(account_);
    if (c.relayed.empty()) {
      EXPECT_THAT(lines, IsEmpty()) << c.target;
    } else {
      ASSERT_EQ(lines.size(), 1u) << c.target;
      EXPECT_EQ(lines[0], c.relayed);
      EXPECT_EQ(account_.Requests()[0].body, "");
    }
  }
  account_.Handle("POST", "/folder-invites/s2/accept",
                  [](const RecordedRequest&) { return FakeResponse(410, "{\"error\":\"invitation expired\"}"); });
  Response gone = Send(run_.port, "POST", "/ui/folder-invites/s2/accept", "");
  EXPECT_EQ(gone.status, 502);
  EXPECT_EQ(gone.body, "invitation expired\n");
}

TEST_F(Relay, DeviceCommand) {
  account_.Handle("POST", "/devices/*", [](const RecordedRequest&) { return FakeResponse(200, "{\"queued\":true}"); });
  struct Case {
    std::string method, target, body;
    int status;
    std::string answer;
  };
  const std::string required = "{\"error\":\"command required\"}\n";
  const Case cases[] = {
      {"GET", "/ui/device-command/d1", "", 405, "method not allowed\n"},
      {"POST", "/ui/device-command/", "{\"command\":\"upgrade\"}", 400, "device id required\n"},
      {"POST", "/ui/device-command/d1", "{}", 400, required},
      {"POST", "/ui/device-command/d1", "{\"command\":\"\"}", 400, required},
      {"POST", "/ui/device-command/d1", "nope", 400, required},
      {"POST", "/ui/device-command/d1", "{\"command\":\"upgrade\",\"x\":1}", 200, "{\"queued\":true}\n"},
  };
  for (const auto& c : cases) {
    account_.ClearRequests();
    Response r = Send(run_.port, c.method, c.target, c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.body, c.answer) << c.body;
    if (c.status == 400) {
      EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=utf-8");
    }
    if (c.status != 200) {
      EXPECT_THAT(account_.Requests(), IsEmpty());
    }
  }
  auto reqs = account_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, "/devices/d1/command");
  EXPECT_EQ(reqs[0].body, "{\"command\":\"upgrade\",\"x\":1}");
}

// Folder endpoints with an engine on this computer.
class RelayWithEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    provider_.server_url = account_.base_url();
    provider_.auth_token = "agent-token";
    provider_.client = &client_;
    account_.Handle("GET", "/devices", [](const RecordedRequest&) {
      return FakeResponse(200, "{\"devices\":[{\"id\":\"dev-self\"},{\"id\":\"dev-other\"}]}");
    });
    account_.Handle("PUT", "/folder-paths/*",
                    [](const RecordedRequest&) { return FakeResponse(200, "{\"ok\":true}"); });
    run_.Start();
  }
  std::string Tavrin(const std::string& name) { return home_.Join("Tavrin/" + name); }

  testing::TempHome home_;
  testing::FakeEngine engine_;
  syncthing::Client client_{engine_.base_url(), engine_.api_key()};
  FakeHttpServer account_;
  ScriptedProvider provider_;
  Running run_{&provider_};
};

TEST_F(RelayWithEngine, NewFolderIsCreatedHereAndItsPathRecorded) {
  account_.Handle("POST", "/folders", [](const RecordedRequest&) {
    return FakeResponse(201, "{\"id\":\"f1\",\"syncthing_id\":\"abcd-1234\",\"label\":\"Photos\"}");
  });
  Response r = Send(run_.port, "POST", "/ui/folders", "{\"label\":\"Photos\"}");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"id\":\"f1\",\"label\":\"Photos\",\"syncthing_id\":\"abcd-1234\"}\n");
  EXPECT_EQ(account_.Requests()[0].body, "{\"label\":\"Photos\"}");

  const std::string path = Tavrin("Photos");
  EXPECT_TRUE(IsDir(path));
  EXPECT_EQ(testing::FileMode(path), 0750);
  auto folder = engine_.Folder("abcd-1234");
  ASSERT_TRUE(folder.has_value());
  EXPECT_EQ(folder->path, path);
  EXPECT_EQ(folder->label, "Photos");
  EXPECT_EQ(folder->type, "sendreceive");

  auto put = WaitForRequest(account_, "PUT", "/folder-paths/f1/dev-self");
  ASSERT_TRUE(put.has_value());
  EXPECT_EQ(put->body, "{\"local_path\":\"" + path + "\"}");
  EXPECT_EQ(put->Header("Authorization"), "Bearer agent-token");
}

TEST_F(RelayWithEngine, LabelsThatAreNotAPlainNameAreRefused) {
  account_.Handle("POST", "/folders", [](const RecordedRequest& r) {
    return FakeResponse(201, "{\"id\":\"f1\",\"syncthing_id\":\"bad-1\"}");
  });
  for (const char* body : {"{\"label\":\"..\"}", "{\"label\":\".\"}", "{\"label\":\"a/b\"}", "{\"label\":\"\"}",
                           "{\"label\":\"../../etc\"}"}) {
    Response r = Send(run_.port, "POST", "/ui/folders", body);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(r.body, "a folder name cannot be empty, \".\" or \"..\", or contain \"/\"\n") << body;
  }
  EXPECT_TRUE(account_.Requests().empty());
  // No label to judge: the server's refusal or answer is relayed, and nothing is made here.
  for (const char* body : {"{\"label\":5}", "[\"x\"]"}) {
    Response r = Send(run_.port, "POST", "/ui/folders", body);
    EXPECT_EQ(r.status, 200) << body;
  }
  EXPECT_FALSE(engine_.Folder("bad-1").has_value());
  EXPECT_FALSE(IsDir(home_.Join("Tavrin")));
  EXPECT_FALSE(IsDir(home_.Join("etc")));
  // A body that is not an object is relayed as null.
  EXPECT_EQ(account_.Requests().back().body, "null");
}

// A name already used here gets the next free one, and that path is the one the server records.
TEST_F(RelayWithEngine, NewFoldersNeverOverlapAnother) {
  engine_.AddFolder({"old", "Photos", Tavrin("Photos")});
  account_.Handle("POST", "/folders", [](const RecordedRequest&) {
    return FakeResponse(201, "{\"id\":\"f1\",\"syncthing_id\":\"new-1\",\"label\":\"Photos\"}");
  });
  ASSERT_EQ(Send(run_.port, "POST", "/ui/folders", "{\"label\":\"Photos\"}").status, 200);
  EXPECT_EQ(engine_.Folder("new-1")->path, Tavrin("Photos (2)"));
  auto put = WaitForRequest(account_, "PUT", "/folder-paths/f1/dev-self");
  ASSERT_TRUE(put.has_value());
  EXPECT_EQ(put->body, "{\"local_path\":\"" + Tavrin("Photos (2)") + "\"}");

  // Another person's read-only folder named like the common folder.
  account_.Handle("POST", "/folder-invites/s1/accept",
                  [](const RecordedRequest&) { return FakeResponse(200, "{\"folder_id\":\"f9\"}"); });
  account_.Handle("GET", "/folders/f9", [](const RecordedRequest&) {
    return FakeResponse(200, "{\"syncthing_id\":\"shared-9\",\"label\":\"syncthing\",\"permission\":\"readonly\"}");
  });
  ASSERT_EQ(Send(run_.port, "POST", "/ui/folder-invites/s1/accept", "").status, 204);
  ASSERT_TRUE(testing::Eventually([&] { return engine_.Folder("shared-9").has_value(); }, 60s));
  EXPECT_EQ(engine_.Folder("shared-9")->path, Tavrin("syncthing (2)"));
  EXPECT_EQ(engine_.Folder("shared-9")->type, "receiveonly");
  EXPECT_EQ(engine_.Folder("new-1")->type, "sendreceive");
}

TEST_F(RelayWithEngine, EngineFailureIsLoggedAndTheAnswerStands) {
  account_.Handle("POST", "/folders", [](const RecordedRequest&) {
    return FakeResponse(201, "{\"id\":\"f1\",\"syncthing_id\":\"abcd\"}");
  });
  engine_.server().Handle("POST", "/rest/config/folders",
                          [](const RecordedRequest&) { return FakeResponse(500, "no"); });
  testing::LogCapture log;
  Response r = Send(run_.port, "POST", "/ui/folders", "{\"label\":\"Docs\"}");
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(log.Contains("[folders] syncthing AddFolder: add folder abcd: "));
  // The path is recorded before the engine is asked, so the next folder pass adds the folder the
  // engine refused here.
  EXPECT_THAT(Lines(account_),
              ::testing::ElementsAre("POST /folders", "GET /devices", "PUT /folder-paths/f1/dev-self"));
}

TEST_F(RelayWithEngine, RefusedCreationDoesNothingHere) {
  account_.Handle("POST", "/folders",
                  [](const RecordedRequest&) { return FakeResponse(409, "{\"error\":\"exists\"}"); });
  Response r = Send(run_.port, "POST", "/ui/folders", "{\"label\":\"Photos\"}");
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.body, "exists\n");
  EXPECT_FALSE(IsDir(Tavrin("Photos")));
  EXPECT_EQ(Send(run_.port, "PUT", "/ui/folders", "{}").status, 405);
}

TEST_F(RelayWithEngine, DeleteRemovesTheEngineFolderEvenWhenTheServerRefuses) {
  engine_.AddFolder({"abcd", "Photos", "/somewhere"});
  account_.Handle("GET", "/folders/f1",
                  [](const RecordedRequest&) { return FakeResponse(200, "{\"syncthing_id\":\"abcd\"}"); });
  account_.Handle("DELETE", "/folders/f1", [](const RecordedRequest&) {
    return FakeResponse(403, "{\"error\":\"only the owner may delete\"}");
  });
  Response r = Send(run_.port, "DELETE", "/ui/folders/f1", "");
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.body, "only the owner may delete\n");
  EXPECT_FALSE(engine_.Folder("abcd").has_value());
  EXPECT_THAT(Lines(account_), ::testing::ElementsAre("GET /folders/f1", "DELETE /folders/f1"));
}

TEST_F(RelayWithEngine, PathChangeMovesTheEngineFolderOnlyForThisComputer) {
  engine_.AddFolder({"abcd", "Photos", "/old"});
  account_.Handle("GET", "/folders/f1",
                  [](const RecordedRequest&) { return FakeResponse(200, "{\"syncthing_id\":\"abcd\"}"); });
  const std::string other = home_.Join("elsewhere/Photos");
  const std::string mine = home_.Join("mine/Photos");

  // Another computer's path: relayed, nothing changes here.
  Response r1 = Send(run_.port, "PUT", "/ui/folders/f1/paths/dev-other", "{\"local_path\":\"" + other + "\"}");
  EXPECT_EQ(r1.status, 200);
  EXPECT_EQ(engine_.Folder("abcd")->path, "/old");
  EXPECT_FALSE(IsDir(other));

  // This computer's: the directory is made and the engine points at it.
  Response r2 = Send(run_.port, "PUT", "/ui/folders/f1/paths/dev-self", "{\"local_path\":\"" + mine + "\"}");
  EXPECT_EQ(r2.status, 200);
  EXPECT_TRUE(IsDir(mine));
  EXPECT_EQ(testing::FileMode(mine), 0750);
  EXPECT_EQ(engine_.Folder("abcd")->path, mine);
  auto put = WaitForRequest(account_, "PUT", "/folder-paths/f1/dev-self");
  ASSERT_TRUE(put.has_value());
  EXPECT_EQ(put->body, "{\"local_path\":\"" + mine + "\"}");

  // An empty path changes nothing locally and is still relayed.
  account_.ClearRequests();
  Response r3 = Send(run_.port, "PUT", "/ui/folders/f1/paths/dev-self", "{\"local_path\":\"\"}");
  EXPECT_EQ(r3.status, 200);
  EXPECT_EQ(engine_.Folder("abcd")->path, mine);
  EXPECT_THAT(Lines(account_), ::testing::ElementsAre("PUT /folder-paths/f1/dev-self"));
}

TEST_F(RelayWithEngine, AcceptedInvitationAddsTheFolderHere) {
  account_.Handle("POST", "/folder-invites/s1/accept",
                  [](const RecordedRequest&) { return FakeResponse(200, "{\"folder_id\":\"f9\"}"); });
  account_.Handle("GET", "/folders/f9", [](const RecordedRequest&) {
    return FakeResponse(200, "{\"syncthing_id\":\"shared-9\",\"label\":\"Team\"}");
  });
  Response r = Send(run_.port, "POST", "/ui/folder-invites/s1/accept", "");
  EXPECT_EQ(r.status, 204);
  auto put = WaitForRequest(account_, "PUT", "/folder-paths/f9/dev-self");
  ASSERT_TRUE(put.has_value());
  const std::string path = Tavrin("Team");
  EXPECT_EQ(put->body, "{\"local_path\":\"" + path + "\"}");
  EXPECT_TRUE(IsDir(path));
  // The engine is asked after the path is recorded.
  ASSERT_TRUE(testing::Eventually([&] { return engine_.Folder("shared-9").has_value(); }, 60s));
  EXPECT_EQ(engine_.Folder("shared-9")->path, path);
}

TEST_F(RelayWithEngine, AcceptedInvitationWithAnUnsafeLabelAddsNothing) {
  account_.Handle("POST", "/folder-invites/s1/accept",
                  [](const RecordedRequest&) { return FakeResponse(200, "{\"folder_id\":\"f9\"}"); });
  account_.Handle("GET", "/folders/f9", [](const RecordedRequest&) {
    return FakeResponse(200, "{\"syncthing_id\":\"shared-9\",\"label\":\"../evil\"}");
  });
  Response r = Send(run_.port, "POST", "/ui/folder-invites/s1/accept", "");
  EXPECT_EQ(r.status, 204);
  ASSERT_TRUE(WaitForRequest(account_, "GET", "/folders/f9").has_value());
  // The task stops at the label; the server then shuts down and joins it before we look.
  run_.ctx->Cancel();
  run_.server->Wait();
  EXPECT_FALSE(engine_.Folder("shared-9").has_value());
  EXPECT_FALSE(IsDir(home_.Join("evil")));
  EXPECT_FALSE(IsDir(home_.Join("Tavrin")));
}

}  // namespace
}  // namespace tavrin::ui
