// Relays to the account server: what reaches it of the page's requests, and what the page hears back.
#include <chrono>
#include <memory>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testing/fake_http_server.h"
#include "testing/json_call.h"
#include "ui/test_util.h"

namespace tavrin::ui {
namespace {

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
      {"POST", "/ui/folders/f1", "{}", 405, "method not allowed\n", "", ""},  // a listed shape, another method
      {"PUT", "/ui/folders/f1/paths/d2", "{\"local_path\":\"/x\"}", 200, "{\"seen\":\"PUT\"}\n",
       "PUT /folder-paths/f1/d2", "{\"local_path\":\"/x\"}"},
      {"PUT", "/ui/folders/f1/paths/d2", "garbage", 200, "{\"seen\":\"PUT\"}\n", "PUT /folder-paths/f1/d2",
       "{\"local_path\":\"\"}"},
      {"DELETE", "/ui/folders/f1/paths/d2", "", 200, "{\"seen\":\"DELETE\"}\n", "DELETE /folder-paths/f1/d2", ""},
      {"GET", "/ui/folders/f1/paths/d2", "", 405, "method not allowed\n", "", ""},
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
      {"POST", "/ui/folder-invites", 405, "method not allowed\n", ""},
      {"GET", "/ui/folder-invites/s1/accept", 405, "method not allowed\n", ""},
      {"POST", "/ui/folder-invites/s1/accept", 204, "", "POST /folder-invites/s1/accept"},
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
    auto lines = RequestLines(account_);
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

}  // namespace
}  // namespace tavrin::ui
