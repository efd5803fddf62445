// Status, devices, contacts, settings, update and tray status, latest version.
#include <chrono>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "syncthing/client.h"
#include "testing/fake_engine.h"
#include "testing/fake_http_server.h"
#include "testing/log_capture.h"
#include "ui/test_util.h"

namespace tavrin::ui {
namespace {

using testutil::FakeTray;
using testutil::FakeUpdater;

TEST(StubProvider, AnswersOfTheDashboardWithoutAnAgent) {
  FakeHttpServer account;
  Running run(nullptr);
  run.Start();
  const std::string status =
      "{\"device_id\":\"\",\"syncthing_running\":false,\"sync_pct\":100,\"online_devices\":0,\"total_files\":0,"
      "\"paired_contacts\":0,\"server_url\":\"\",\"logged_in\":false,\"version\":\"0.4.21\",\"sync_paused\":false}\n";
  struct Case {
    std::string method, target, body;
    int status;
    std::string answer;
  };
  const Case cases[] = {
      {"GET", "/ui/status", "", 200, status},
      {"GET", "/ui/devices", "", 200, "{\"devices\":null}\n"},
      {"GET", "/ui/hints", "", 200, "{\"seq\":0,\"topics\":{}}\n"},
      {"GET", "/ui/contacts", "", 200, "{\"contacts\":null}\n"},
      {"POST", "/ui/contacts", "{\"email\":\"a@b.c\"}", 400, "not available\n"},
      {"GET", "/ui/auth", "", 200, "{\"logged_in\":false}\n"},
      {"POST", "/ui/pair", "{\"contact_user_id\":\"u1\"}", 500, "syncthing not available\n"},
      {"POST", "/ui/pair/manual", "{\"device_id\":\"D\",\"name\":\"n\"}", 500, "syncthing not available\n"},
      {"POST", "/ui/files/f1/share", "", 500, "not available\n"},
      {"GET", "/ui/files", "", 200, "{\"files\":[]}\n"},
      {"GET", "/ui/syncthing/rest/config/options", "", 503, "syncthing not running\n"},
      {"GET", "/ui/folder-states", "", 503, "syncthing not running\n"},
      {"POST", "/ui/pause", "", 502, "syncthing not available\n"},
      // A saved address is the dashboard's; the stub ignores it and so does the status.
      {"POST", "/ui/settings", "{\"server_url\":\"" + account.base_url() + "\"}", 204, ""},
      {"GET", "/ui/status", "", 200, status},
  };
  for (const auto& c : cases) {
    Response r =
        c.body.empty() && c.method == "GET" ? Get(run.port, c.target) : Send(run.port, c.method, c.target, c.body);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(r.body, c.answer) << c.method << " " << c.target;
  }
}

TEST(Status, FiguresFromProviderAndEngine) {
  testing::FakeEngine engine;
  syncthing::Client client(engine.base_url(), engine.api_key());
  engine.AddFolder({syncthing::kSharedFolderID, "syncthing", "/tmp/x"});
  engine.SetCompletion(syncthing::kSharedFolderID, 42.5);

  ScriptedProvider p;
  auto now = std::chrono::system_clock::now();
  p.device_id = "MYID";
  p.running = true;
  p.logged_in = true;
  p.server_url = "https://accounts.example";
  p.client = &client;
  p.devices = std::vector<DeviceInfo>{
      {"d1", "", "", "", "", "", now - 599s, false},  // counted from the time, not from is_online
      {"d2", "", "", "", "", "", now - 600s, true},
      {"d3", "", "", "", "", "", std::nullopt, true},
      {"d4", "", "", "", "", "", now, true},
  };
  p.contacts =
      std::vector<ContactInfo>{{"c1", "", "", true, false}, {"c2", "", "", false, false}, {"c3", "", "", false, true}};
  Running run(&p);
  run.Start();

  Response r = Get(run.port, "/ui/status");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  EXPECT_EQ(r.body,
            "{\"device_id\":\"MYID\",\"syncthing_running\":true,\"sync_pct\":42.5,\"online_devices\":2,"
            "\"total_files\":0,\"paired_contacts\":3,\"server_url\":\"https://accounts.example\",\"logged_in\":true,"
            "\"version\":\"0.4.21\",\"sync_paused\":false}\n");

  // No such folder in the engine, or no engine answering: 100.
  engine.SetCompletion(syncthing::kSharedFolderID, 10);
  engine.server().Handle("GET", "/rest/db/completion", [](const testing::RecordedRequest&) {
    return testing::FakeResponse(404, "no such folder", "text/plain");
  });
  EXPECT_EQ(nlohmann::json::parse(Get(run.port, "/ui/status").body)["sync_pct"], 100);
}

TEST(Devices, RecordsInDeclarationOrder) {
  ScriptedProvider p;
  auto seen = std::chrono::system_clock::time_point(std::chrono::seconds(1767225600)) + 250ms;  // 2026-01-01
  p.devices = std::vector<DeviceInfo>{
      {"id1", "Mac <1>", "ann", "darwin", "ST-1", "0.4.20", seen, true},
      {"id2", "Linux", "bob", "linux", "", "", std::nullopt, false},
  };
  p.contacts = std::vector<ContactInfo>{{"u1", "a@x", "Ann & Co", true, true}};
  Running run(&p);
  run.Start();
  EXPECT_EQ(
      Get(run.port, "/ui/devices").body,
      "{\"devices\":[{\"id\":\"id1\",\"name\":\"Mac \\u003c1\\u003e\",\"username\":\"ann\",\"platform\":\"darwin\","
      "\"syncthing_device_id\":\"ST-1\",\"agent_version\":\"0.4.20\",\"last_seen_at\":\"2026-01-01T00:00:00.25Z\","
      "\"is_online\":true},{\"id\":\"id2\",\"name\":\"Linux\",\"username\":\"bob\",\"platform\":\"linux\","
      "\"syncthing_device_id\":\"\",\"agent_version\":\"\",\"last_seen_at\":null,\"is_online\":false}]}\n");
  EXPECT_EQ(Get(run.port, "/ui/contacts").body,
            "{\"contacts\":[{\"id\":\"u1\",\"email\":\"a@x\",\"display_name\":\"Ann \\u0026 Co\",\"mutual\":true,"
            "\"is_online\":true}]}\n");
  {
    base::MutexLock lock(p.mu);
    p.devices = std::vector<DeviceInfo>{};
  }
  EXPECT_EQ(Get(run.port, "/ui/devices").body, "{\"devices\":[]}\n");
}

TEST(Contacts, AddingAndListing) {
  ScriptedProvider p;
  p.contacts = std::vector<ContactInfo>{};
  Running run(&p);
  run.Start();
  struct Case {
    std::string method, body;
    std::optional<std::string> provider_error;
    int status;
    std::string answer;
    std::string call;  // the provider call it makes, if any
  };
  const Case cases[] = {
      {"POST", "{\"email\":\"a@b.c\"}", std::nullopt, 201, "", "AddContact(a@b.c)"},
      {"POST", "{}", std::nullopt, 201, "", "AddContact()"},
      {"POST", "{\"EMAIL\":\"upper@b.c\",\"x\":1}", std::nullopt, 201, "", "AddContact(upper@b.c)"},
      {"POST", "not json", std::nullopt, 400, "bad request\n", ""},
      {"POST", "{\"email\":5}", std::nullopt, 400, "bad request\n", ""},
      {"POST", "", std::nullopt, 400, "bad request\n", ""},
      {"POST", "{\"email\":\"x@y\"}", "user not found", 400, "user not found\n", "AddContact(x@y)"},
      {"GET", "", std::nullopt, 200, "{\"contacts\":[]}\n", ""},
      {"PUT", "{\"email\":\"a@b.c\"}", std::nullopt, 200, "{\"contacts\":[]}\n", ""},
  };
  for (const auto& c : cases) {
    {
      base::MutexLock lock(p.mu);
      p.calls.clear();
      p.add_contact_error = c.provider_error;
    }
    Response r = Send(run.port, c.method, "/ui/contacts", c.body);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.body;
    EXPECT_EQ(r.body, c.answer) << c.method << " " << c.body;
    if (c.call.empty()) {
      EXPECT_THAT(p.Calls(), ::testing::IsEmpty()) << c.body;
    } else {
      EXPECT_THAT(p.Calls(), ElementsAre(c.call)) << c.body;
    }
  }
}

TEST(Settings, SetsTheAddressForThisRunOnceTheServerAnswered) {
  ScriptedProvider p;
  FakeHttpServer account;  // answers 404 to the probe: an answer all the same
  std::string closed;
  {
    FakeHttpServer gone;
    closed = gone.base_url();
  }
  FakeHttpServer failing;
  failing.Handle("GET", "/me", [](const RecordedRequest&) { return FakeResponse(503, "down for maintenance"); });
  Running run(&p);
  run.Start();
  struct Case {
    std::string method, body;
    int status;
    std::string answer_start;  // the whole answer when exact
    bool exact;
    std::optional<std::string> set;
  };
  const std::string bad = "invalid server URL ";
  const Case cases[] = {
      {"GET", "", 405, "method not allowed\n", true, std::nullopt},
      {"POST", "{\"server_url\":\"\"}", 204, "", true, std::nullopt},
      {"POST", "[1]", 400, "bad request\n", true, std::nullopt},
      // Refused before anything is sent.
      {"POST", "{\"server_url\":\"example.org\"}", 400, bad, false, std::nullopt},
      {"POST", "{\"server_url\":\"ftp://example.org\"}", 400, bad, false, std::nullopt},
      {"POST", "{\"server_url\":\"http://example.org\"}", 400, bad, false, std::nullopt},
      // No answer, or no usable one: a clear error and nothing changes.
      {"POST", "{\"server_url\":\"" + closed + "\"}", 502, "cannot reach server at " + closed + ": ", false,
       std::nullopt},
      {"POST", "{\"server_url\":\"" + failing.base_url() + "\"}", 502,
       "server at " + failing.base_url() + " answered with status 503\n", true, std::nullopt},
      // Saved once the server there answered; a trailing slash is dropped.
      {"POST", "{\"server_url\":\"" + account.base_url() + "/\"}", 204, "", true, account.base_url()},
  };
  for (const auto& c : cases) {
    Response r = Send(run.port, c.method, "/ui/settings", c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    if (c.exact) {
      EXPECT_EQ(r.body, c.answer_start) << c.body;
    } else {
      EXPECT_THAT(r.body, StartsWith(c.answer_start)) << c.body;
    }
    base::MutexLock lock(p.mu);
    EXPECT_EQ(p.set_server_url, c.set) << c.body;
  }
  ASSERT_EQ(account.Requests().size(), 1u);
  EXPECT_EQ(account.Requests()[0].Path(), "/me");
  EXPECT_EQ(account.Requests()[0].Header("Authorization"), "");
}

TEST(Settings, ServerURLRules) {
  struct Case {
    std::string url;
    std::string want;  // empty: refused
  };
  const Case cases[] = {
      {"https://accounts.example.org", "https://accounts.example.org"},
      {"https://accounts.example.org:8443/base/", "https://accounts.example.org:8443/base"},
      {"HTTPS://accounts.example.org", "HTTPS://accounts.example.org"},
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080"},
      {"http://127.1.2.3", "http://127.1.2.3"},
      {"http://localhost:8080", "http://localhost:8080"},
      {"http://LocalHost", "http://LocalHost"},
      {"http://[::1]:8080", "http://[::1]:8080"},
      {"http://example.org", ""},
      {"http://10.0.0.1:8080", ""},
      {"http://128.0.0.1", ""},
      {"http://[::2]", ""},
      {"http://localhost.example.org", ""},
      {"http://127.0.0.1.example.org", ""},
      {"https://127.0.0.1.example.org/x", ""},
      {"https://user:secret@accounts.example.org", ""},
      {"https://accounts.example.org/?x=1", ""},
      {"https://accounts.example.org/#top", ""},
      {"ftp://accounts.example.org", ""},
      {"accounts.example.org", ""},
      {"/relative/path", ""},
      {"https://", ""},
      {"https:///path", ""},
      {"not a url", ""},
  };
  for (const auto& c : cases) {
    auto got = CheckServerURL(c.url);
    if (c.want.empty()) {
      ASSERT_FALSE(got.ok()) << c.url;
      EXPECT_THAT(got.error().message(), StartsWith("invalid server URL \"" + c.url + "\": ")) << c.url;
    } else {
      ASSERT_TRUE(got.ok()) << c.url << ": " << got.error().message();
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(Update, WithoutAnUpdater) {
  Running run(nullptr);
  run.Start();
  for (const char* method : {"GET", "POST", "PUT"}) {
    Response r = Send(run.port, method, "/ui/update", "");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "{\"current_version\":\"0.4.21\",\"message\":\"Updater not initialised\",\"status\":\"idle\"}\n");
  }
}

TEST(Update, StateAndTrigger) {
  ScriptedProvider p;
  FakeUpdater upd;
  Running run(&p);
  run.server->SetUpdater(&upd);
  run.Start();

  EXPECT_EQ(Get(run.port, "/ui/update").body,
            "{\"status\":\"idle\",\"current_version\":\"0.4.21\",\"download_pct\":0}\n");
  {
    base::MutexLock lock(upd.mu);
    upd.state = {"error", "0.4.21", "0.5.0", 40, "Update failed", "Could not reach update server: x"};
  }
  EXPECT_EQ(Get(run.port, "/ui/update").body,
            "{\"status\":\"error\",\"current_version\":\"0.4.21\",\"latest_version\":\"0.5.0\",\"download_pct\":40,"
            "\"message\":\"Update failed\",\"error\":\"Could not reach update server: x\"}\n");

  testing::LogCapture log;
  for (int i = 0; i < 2; i++) {
    Response r = Send(run.port, "POST", "/ui/update", "");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "{\"triggered\":true}\n");
  }
  base::MutexLock lock(upd.mu);
  EXPECT_EQ(upd.triggers, 2);  // the updater, not the dashboard, decides whether a check is running
  // The check runs under the application's context, so it outlives the request.
  EXPECT_EQ(upd.last_ctx, run.ctx);
  EXPECT_EQ(log.Count("[ui] manual update check triggered by user"), 2);
}

TEST(TrayStatus, StatusLine) {
  ScriptedProvider p;
  FakeTray tray;
  FakeUpdater upd;
  auto now = std::chrono::system_clock::now();
  p.devices = std::vector<DeviceInfo>{{"a", "", "", "", "", "", now, true},
                                      {"b", "", "", "", "", "", now, false},
                                      {"c", "", "", "", "", "", std::nullopt, true}};
  Running run(&p);
  run.server->SetTray(&tray);
  run.server->SetUpdater(&upd);
  run.Start();

  struct Case {
    std::string tray_text;
    bool logged_in, running;
    std::string status;
  };
  const Case cases[] = {
      {"Starting...", false, true, "Not logged in"},
      {"Starting...", true, true, "Up to date ✓"},
      {"Starting...", true, false, "Syncthing starting..."},
      {"", true, true, "Up to date ✓"},
      {"Syncing 40%", true, true, "Syncing 40%"},
      {"Syncing 40%", false, false, "Syncing 40%"},
  };
  for (const auto& c : cases) {
    {
      base::MutexLock l1(tray.mu);
      tray.status = c.tray_text;
    }
    {
      base::MutexLock l2(p.mu);
      p.logged_in = c.logged_in;
      p.running = c.running;
    }
    auto j = nlohmann::json::parse(Get(run.port, "/ui/tray-status").body);
    EXPECT_EQ(j["status"], c.status) << c.tray_text << c.logged_in << c.running;
    EXPECT_EQ(j["online"], c.logged_in && c.running);
    EXPECT_EQ(j["syncing"], c.running);
    EXPECT_EQ(j["logged_in"], c.logged_in);
    EXPECT_EQ(j["online_devices"], 2);
  }

  // A notification is handed out once.
  {
    base::MutexLock lock(tray.mu);
    tray.status = "Syncing 40%";
    tray.notify = "All files are up to date";
  }
  EXPECT_EQ(Get(run.port, "/ui/tray-status").body,
            "{\"status\":\"Syncing 40%\",\"notify\":\"All files are up to date\",\"online\":false,\"syncing\":false,"
            "\"logged_in\":false,\"online_devices\":2,\"version\":\"0.4.21\",\"sync_paused\":false,\"folders\":[],"
            "\"conflicts\":0}\n");
  EXPECT_EQ(nlohmann::json::parse(Get(run.port, "/ui/tray-status").body)["notify"], "");
}

TEST(TrayStatus, NoMenuBarManagerNorUpdater) {
  ScriptedProvider p;
  p.logged_in = true;
  p.running = true;
  Running run(&p);
  run.Start();
  EXPECT_EQ(Get(run.port, "/ui/tray-status").body,
            "{\"status\":\"Running\",\"notify\":\"\",\"online\":true,\"syncing\":true,\"logged_in\":true,"
            "\"online_devices\":0,\"version\":\"\",\"sync_paused\":false,\"folders\":[],\"conflicts\":0}\n");
  // The menu bar's count of open conflicts.
  {
    base::MutexLock lock(p.mu);
    p.conflicts = {syncthing::Conflict{}, syncthing::Conflict{}};
  }
  EXPECT_EQ(nlohmann::json::parse(Get(run.port, "/ui/tray-status").body)["conflicts"], 2);
}

TEST(TrayStatus, PauseAndALinePerEngineFolder) {
  testing::FakeEngine engine;
  syncthing::Client client(engine.base_url(), engine.api_key());
  engine.AddFolder({syncthing::kSharedFolderID, "syncthing", "/tmp/x"});
  engine.SetCompletion(syncthing::kSharedFolderID, 42.4);
  engine.AddFolder({"f2", "", "/tmp/y"});
  testing::FakeEngineFolder held{"f3", "Held", "/tmp/z"};
  held.paused = true;
  engine.AddFolder(held);
  ScriptedProvider p;
  p.logged_in = true;
  p.running = true;
  p.client = &client;
  FakeTray tray;
  {
    base::MutexLock lock(tray.mu);
    tray.status = "Syncing 40%";
  }
  Running run(&p);
  run.server->SetTray(&tray);
  run.Start();

  auto j = nlohmann::json::parse(Get(run.port, "/ui/tray-status").body);
  EXPECT_EQ(j["status"], "Syncing 40%");
  EXPECT_EQ(j["sync_paused"], false);
  EXPECT_EQ(j["folders"], nlohmann::json::parse(R"([{"label":"syncthing","state":"Syncing 42%"},
      {"label":"f2","state":"Up to date"},{"label":"Held","state":"Paused"}])"));

  // Paused: the status line says so whatever the progress, and so does every folder's line; the
  // pause is asked of the provider, which does it in the engine.
  EXPECT_EQ(Send(run.port, "POST", "/ui/pause", "").body, "{\"sync_paused\":true}\n");
  j = nlohmann::json::parse(Get(run.port, "/ui/tray-status").body);
  EXPECT_EQ(j["status"], "Syncing paused");
  EXPECT_EQ(j["sync_paused"], true);
  for (const auto& line : j["folders"]) EXPECT_EQ(line["state"], "Paused") << line;
  EXPECT_EQ(nlohmann::json::parse(Get(run.port, "/ui/status").body)["sync_paused"], true);

  EXPECT_EQ(Send(run.port, "POST", "/ui/resume", "").body, "{\"sync_paused\":false}\n");
  EXPECT_EQ(nlohmann::json::parse(Get(run.port, "/ui/tray-status").body)["status"], "Syncing 40%");
  EXPECT_EQ(p.Calls(), (std::vector<std::string>{"SetSyncPaused(true)", "SetSyncPaused(false)"}));

  // A failure to apply it reaches the page; GET changes nothing.
  {
    base::MutexLock lock(p.mu);
    p.pause_error = "engine unreachable";
  }
  Response failed = Send(run.port, "POST", "/ui/pause", "");
  EXPECT_EQ(failed.status, 502);
  EXPECT_EQ(failed.body, "engine unreachable\n");
  EXPECT_EQ(Get(run.port, "/ui/pause").status, 405);
}

TEST(LatestVersion, RelaysTheManifest) {
  testing::FakeHttpServer downloads;
  Running run(nullptr);
  run.server->SetDownloadsURL(downloads.base_url());
  run.Start();
  struct Case {
    testing::FakeResponse answer;
    std::string body;
  };
  const Case cases[] = {
      {{200,
        "{\"version\":\"0.5.0\",\"released_at\":\"2026-04-01\",\"platforms\":{\"linux/amd64\":\"https://d/"
        "x?a=1&b=2\"}}"},
       "{\"platforms\":{\"linux/amd64\":\"https://d/"
       "x?a=1\\u0026b=2\"},\"released_at\":\"2026-04-01\",\"version\":\"0.5.0\"}\n"},
      {{404, "{\"error\":\"not found\"}"}, "{\"error\":\"not found\"}\n"},
      {{200, "<html>maintenance</html>", "text/html"}, "{\"version\":\"\"}\n"},
      {{200, "[\"0.5.0\"]"}, "{\"version\":\"\"}\n"},
  };
  for (const auto& c : cases) {
    downloads.Handle("GET", "/releases/version.json", [&](const testing::RecordedRequest&) { return c.answer; });
    Response r = Get(run.port, "/ui/latest-version");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, c.body);
  }
}

TEST(LatestVersion, UnreachableDownloadsServer) {
  std::string url;
  {
    testing::FakeHttpServer gone;
    url = gone.base_url();
  }  // closed: nothing listens there now
  Running run(nullptr);
  run.server->SetDownloadsURL(url);
  run.Start();
  EXPECT_EQ(Get(run.port, "/ui/latest-version").body, "{\"version\":\"\"}\n");
}

}  // namespace
}  // namespace tavrin::ui
