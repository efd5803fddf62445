// The engine relay, the file browser, file actions and pairing.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>

#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "syncthing/client.h"
#include "testing/fake_engine.h"
#include "testing/fake_http_server.h"
#include "testing/temp_dir.h"
#include "ui/test_util.h"

namespace tavrin::ui {
namespace {

class EngineProxy : public ::testing::Test {
 protected:
  void SetUp() override {
    provider_.client = &client_;
    run_.Start();
  }
  testing::FakeEngine engine_{"secret-engine-key"};
  syncthing::Client client_{engine_.base_url(), engine_.api_key()};
  ScriptedProvider provider_;
  Running run_{&provider_};
};

TEST_F(EngineProxy, RelaysTheEnginesAnswerExactly) {
  engine_.server().Handle("GET", "/rest/config/options", [](const RecordedRequest&) {
    return FakeResponse(200, "{\"listenAddresses\":[\"default\"],\"relaysEnabled\":true}\n",
                        "application/json; charset=utf-8");
  });
  Response r =
      Do(run_.port, Req{"GET",
                        "/ui/syncthing/rest/config/options",
                        {{"Cookie", "session=abc"}, {"Authorization", "Bearer page"}, {"X-API-Key", "page-guess"}},
                        std::nullopt,
                        {},
                        {}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(r.body, "{\"listenAddresses\":[\"default\"],\"relaysEnabled\":true}\n");
  EXPECT_THAT(r.body + r.Header("X-API-Key"), ::testing::Not(HasSubstr("secret-engine-key")));

  auto reqs = engine_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, "/rest/config/options");
  EXPECT_EQ(reqs[0].Header("X-API-Key"), "secret-engine-key");
  EXPECT_EQ(reqs[0].Header("Cookie"), "");
  EXPECT_EQ(reqs[0].Header("Authorization"), "");
}

TEST(EngineProxyPassThrough, MethodBodyQueryAndStatus) {
  // A bare server stands in for the engine, so every path gets the same scripted answer.
  testing::FakeHttpServer engine;
  syncthing::Client client(engine.base_url(), "key");
  ScriptedProvider provider;
  provider.client = &client;
  Running run(&provider);
  run.Start();
  engine.Handle("*", "/rest/*", [](const RecordedRequest& r) {
    return FakeResponse(r.method == "PATCH" ? 418 : 200, "{\"got\":\"" + r.method + "\"}", "");
  });
  struct Case {
    std::string method, target, body;
    std::string engine_target;
    int status;
  };
  const Case cases[] = {
      {"GET", "/ui/syncthing/rest/db/completion?folder=a%20b&device=x+y", "",
       "/rest/db/completion?folder=a%20b&device=x+y", 200},
      {"PATCH", "/ui/syncthing/rest/config/options", "{\"relaysEnabled\":false}", "/rest/config/options", 418},
      {"DELETE", "/ui/syncthing/rest/config/folders/def%61ult", "", "/rest/config/folders/def%61ult", 200},
      {"POST", "/ui/syncthing/rest/system/restart", "", "/rest/system/restart", 200},
  };
  for (const auto& c : cases) {
    engine.ClearRequests();
    Response r = Do(run.port, Req{c.method, c.target, {{"Content-Type", "application/json"}}, c.body, {}, {}});
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(r.body, "{\"got\":\"" + c.method + "\"}") << c.target;
    EXPECT_FALSE(r.HasHeader("Content-Type")) << "the engine sent none";
    auto reqs = engine.Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, c.method);
    EXPECT_EQ(reqs[0].target, c.engine_target);
    EXPECT_EQ(reqs[0].body, c.body);
    EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");
  }
}

TEST_F(EngineProxy, EngineRefusalsReachThePageUnchanged) {
  syncthing::Client wrong_key(engine_.base_url(), "wrong");
  provider_.client = &wrong_key;
  Response r = Get(run_.port, "/ui/syncthing/rest/config/options");
  EXPECT_EQ(r.status, 403);
  provider_.client = &client_;
}

TEST_F(EngineProxy, LargeAnswersStreamThrough) {
  std::string big(3 << 20, 'z');
  engine_.server().Handle("GET", "/rest/debug/big",
                          [&](const RecordedRequest&) { return FakeResponse(200, big, "text/plain"); });
  Response r = Get(run_.port, "/ui/syncthing/rest/debug/big");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body.size(), big.size());
  EXPECT_EQ(r.body, big);
}

TEST(EngineProxyDown, UnreachableEngine) {
  std::string closed;
  {
    testing::FakeHttpServer gone;
    closed = gone.base_url();
  }
  syncthing::Client client(closed, "k");
  ScriptedProvider p;
  p.client = &client;
  Running run(&p);
  run.Start();
  Response r = Get(run.port, "/ui/syncthing/rest/system/status");
  EXPECT_EQ(r.status, 502);
  EXPECT_THAT(r.body, StartsWith("syncthing unreachable: "));
  // The root listing falls back to nothing.
  EXPECT_EQ(Get(run.port, "/ui/files").body, "{\"files\":[]}\n");
}

class Files : public ::testing::Test {
 protected:
  void SetUp() override { run_.Start(); }
  std::string List(const std::string& path) {
    return Get(run_.port, "/ui/files?path=" + boost::urls::encode(path, boost::urls::unreserved_chars)).body;
  }
  testing::TempDir dir_;
  ScriptedProvider provider_;
  Running run_{&provider_};
};

TEST_F(Files, PathRules) {
  for (const char* bad : {"relative", "./x", "/tmp/", "/tmp//x", "/tmp/../etc", "/tmp/.", "//", "/a/b/.."}) {
    Response r =
        Get(run_.port, std::string("/ui/files?path=") + boost::urls::encode(bad, boost::urls::unreserved_chars));
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_EQ(r.body, "invalid path\n") << bad;
  }
  Response root = Get(run_.port, "/ui/files?path=/");
  EXPECT_EQ(root.status, 200);
  auto j = nlohmann::json::parse(root.body);
  EXPECT_EQ(j["path"], "/");
  bool has_tmp = false;
  for (const auto& e : j["files"])
    has_tmp = has_tmp || (e["name"] == "tmp" && e["path"] == "/tmp" && e["is_dir"] == true);
  EXPECT_TRUE(has_tmp);

  Response missing = Get(run_.port, "/ui/files?path=" + dir_.path() + "/nope");
  EXPECT_EQ(missing.status, 500);
  EXPECT_EQ(missing.body, "open " + dir_.path() + "/nope: no such file or directory\n");
}

TEST_F(Files, ListsADirectory) {
  testing::WriteFile(dir_.Join("b.txt"), "hello");
  testing::WriteFile(dir_.Join("a.bin"), std::string(1234, 'x'));
  testing::WriteFile(dir_.Join(".hidden"), "h");
  std::filesystem::create_directory(dir_.Join("Zdir"));
  std::filesystem::create_directory(dir_.Join(".git"));
  std::filesystem::create_directory(dir_.Join("empty"));
  std::filesystem::create_directory(dir_.Join("onlyhidden"));
  testing::WriteFile(dir_.Join("onlyhidden/.DS_Store"), "x");

  std::tm tm{};
  tm.tm_year = 2025 - 1900;
  tm.tm_mon = 2;
  tm.tm_mday = 4;
  tm.tm_hour = 5;
  tm.tm_min = 6;
  tm.tm_sec = 30;
  tm.tm_isdst = -1;
  timespec times[2] = {{std::mktime(&tm), 0}, {std::mktime(&tm), 0}};
  for (const char* name : {"b.txt", "a.bin", "Zdir", "empty", "onlyhidden"}) {
    ASSERT_EQ(::utimensat(AT_FDCWD, dir_.Join(name).c_str(), times, 0), 0);
  }
  struct stat zst {};
  ::stat(dir_.Join("Zdir").c_str(), &zst);

  const std::string d = dir_.path();
  const std::string t = "\"mod_time\":\"2025-03-04 05:06\"";
  EXPECT_EQ(List(d),
            "{\"files\":["
            "{\"name\":\"Zdir\",\"path\":\"" +
                d + "/Zdir\",\"is_dir\":true,\"size\":" + std::to_string(zst.st_size) + "," + t +
                "},"
                "{\"name\":\"a.bin\",\"path\":\"" +
                d + "/a.bin\",\"is_dir\":false,\"size\":1234," + t +
                "},"
                "{\"name\":\"b.txt\",\"path\":\"" +
                d + "/b.txt\",\"is_dir\":false,\"size\":5," + t +
                "},"
                "{\"name\":\"empty\",\"path\":\"" +
                d + "/empty\",\"is_dir\":true,\"size\":" + std::to_string(zst.st_size) + "," + t +
                "},"
                "{\"name\":\"onlyhidden\",\"path\":\"" +
                d + "/onlyhidden\",\"is_dir\":true,\"size\":" + std::to_string(zst.st_size) + "," + t +
                "}"
                "],\"path\":\"" +
                d + "\"}\n");
  EXPECT_EQ(List(d + "/empty"), "{\"files\":[],\"path\":\"" + d + "/empty\"}\n");
  EXPECT_EQ(List(d + "/onlyhidden"), "{\"files\":[],\"path\":\"" + d + "/onlyhidden\"}\n");
}

TEST(FilesRoots, EngineFoldersWithAPath) {
  testing::FakeEngine engine;
  syncthing::Client client(engine.base_url(), engine.api_key());
  engine.AddFolder({"wendrake-shared", "syncthing", "/home/u/Tavrin/syncthing"});
  engine.AddFolder({"nopath", "Nowhere", ""});
  engine.AddFolder({"f2", "Photos <2>", "/home/u/Tavrin/Photos"});
  ScriptedProvider p;
  p.client = &client;
  Running run(&p);
  run.Start();
  EXPECT_EQ(
      Get(run.port, "/ui/files").body,
      "{\"files\":[{\"name\":\"syncthing\",\"path\":\"/home/u/Tavrin/syncthing\",\"is_dir\":true},"
      "{\"name\":\"Photos \\u003c2\\u003e\",\"path\":\"/home/u/Tavrin/Photos\",\"is_dir\":true}],\"root\":true}\n");
  EXPECT_EQ(Get(run.port, "/ui/files?path=").body, Get(run.port, "/ui/files").body);

  engine.server().Handle("GET", "/rest/config", [](const RecordedRequest&) { return FakeResponse(500, "down"); });
  EXPECT_EQ(Get(run.port, "/ui/files").body, "{\"files\":[]}\n");
}

TEST(FileActions, ShareLinkAndPairing) {
  testing::TempHome home;
  ScriptedProvider p;
  Running run(&p);
  run.Start();
  struct Case {
    std::string method, target, body;
    int status;
    std::string answer;
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {"POST",
       "/ui/files/file-42/share",
       "",
       200,
       "{\"url\":\"https://share.example/x\"}\n",
       {"CreateShareLink(file-42)"}},
      {"GET", "/ui/files/file-42/share", "", 405, "method not allowed\n", {}},
      {"POST", "/ui/files/file-42", "", 404, "404 page not found\n", {}},
      {"GET", "/ui/pair", "", 405, "method not allowed\n", {}},
      {"POST", "/ui/pair", "{}", 202, "", {"PairWithContact()"}},
      {"POST", "/ui/pair", "{\"contact_user_id\":\"u7\"}", 202, "", {"PairWithContact(u7)"}},
      {"POST", "/ui/pair", "{bad", 400, "bad request\n", {}},
      {"PUT", "/ui/pair/manual", "", 405, "method not allowed\n", {}},
      {"POST",
       "/ui/pair/manual",
       "{\"device_id\":\"AAAA-BBBB\",\"name\":\"Bob's Mac\"}",
       202,
       "",
       {"PairManual(AAAA-BBBB,Bob's Mac)"}},
      {"POST", "/ui/pair/manual", "7", 400, "bad request\n", {}},
  };
  for (const auto& c : cases) {
    {
      base::MutexLock lock(p.mu);
      p.calls.clear();
    }
    Response r = Send(run.port, c.method, c.target, c.body);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target << " " << c.body;
    EXPECT_EQ(r.body, c.answer) << c.method << " " << c.target;
    EXPECT_EQ(p.Calls(), c.calls) << c.method << " " << c.target;
  }

  // Failures of the agent come back as 500 with their text.
  {
    base::MutexLock lock(p.mu);
    p.share_link = base::Error("share links are not available in this version");
    p.pair_error = "contact is not mutual";
    p.pair_manual_error = "add device: status 500";
  }
  EXPECT_EQ(Send(run.port, "POST", "/ui/files/f/share", "").body, "share links are not available in this version\n");
  Response pair = Send(run.port, "POST", "/ui/pair", "{}");
  EXPECT_EQ(pair.status, 500);
  EXPECT_EQ(pair.body, "contact is not mutual\n");
  EXPECT_EQ(Send(run.port, "POST", "/ui/pair/manual", "{}").body, "add device: status 500\n");
}

}  // namespace
}  // namespace tavrin::ui
