// A folder's version history through the dashboard: the days kept, the list of kept files and a
// restore, over a scripted engine.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "syncthing/client.h"
#include "testing/fake_engine.h"
#include "ui/test_util.h"

namespace tavrin::ui {
namespace {

class Versions : public ::testing::Test {
 protected:
  void SetUp() override {
    provider_.client = &client_;
    engine_.AddFolder({"photos", "Photos", "/p"});
    run_.Start();
  }
  testing::FakeEngine engine_;
  syncthing::Client client_{engine_.base_url(), engine_.api_key()};
  ScriptedProvider provider_;
  Running run_{&provider_};
};

TEST_F(Versions, KeepDaysReadAndSet) {
  Response r = Get(run_.port, "/ui/folders/photos/versioning");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"folder_id\":\"photos\",\"keep_days\":30}\n");

  r = Send(run_.port, "PUT", "/ui/folders/photos/versioning", R"({"keep_days":0})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"folder_id\":\"photos\",\"keep_days\":0}\n");
  EXPECT_EQ(engine_.Folder("photos")->versioning["type"], "");
  EXPECT_EQ(Get(run_.port, "/ui/folders/photos/versioning").body, "{\"folder_id\":\"photos\",\"keep_days\":0}\n");

  for (const char* bad : {R"({"keep_days":-1})", R"({"keep_days":3651})", R"({"keep_days":"7"})",
                          R"({"keep_days":1.5})", R"({})", "[]"}) {
    r = Send(run_.port, "PUT", "/ui/folders/photos/versioning", bad);
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_EQ(r.body, "keep_days must be a whole number of days from 0 to 3650\n");
  }
  EXPECT_EQ(provider_.Calls(), std::vector<std::string>{"SetFolderKeepDays(photos, 0)"});
  EXPECT_EQ(Get(run_.port, "/ui/folders/nowhere/versioning").status, 404);
}

TEST_F(Versions, ListAndRestore) {
  engine_.server().Handle("GET", "/rest/folder/versions", [](const RecordedRequest&) {
    return FakeResponse(200, R"({"a <b>.txt":[{"versionTime":"2027-01-01T10:00:00Z","modTime":"2026-12-31T09:00:00Z",)"
                             R"("size":4},{"versionTime":"2027-01-02T10:00:00Z","modTime":"2027-01-01T09:00:00Z",)"
                             R"("size":12}]})");
  });
  Response r = Get(run_.port, "/ui/folders/photos/versions");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body,
            "{\"files\":[{\"path\":\"a \\u003cb\\u003e.txt\",\"versions\":["
            "{\"version_time\":\"2027-01-02T10:00:00Z\",\"mod_time\":\"2027-01-01T09:00:00Z\",\"size\":12},"
            "{\"version_time\":\"2027-01-01T10:00:00Z\",\"mod_time\":\"2026-12-31T09:00:00Z\",\"size\":4}]}]}\n");

  engine_.server().Handle("GET", "/rest/folder/versions",
                          [](const RecordedRequest&) { return FakeResponse(200, "{}"); });
  EXPECT_EQ(Get(run_.port, "/ui/folders/photos/versions").body, "{\"files\":[]}\n");

  std::string refusal = "{}";
  engine_.server().Handle("POST", "/rest/folder/versions",
                          [&](const RecordedRequest&) { return FakeResponse(200, refusal); });
  r = Send(run_.port, "POST", "/ui/folders/photos/versions/restore",
           R"({"path":"a <b>.txt","version_time":"2027-01-01T10:00:00Z"})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"path\":\"a \\u003cb\\u003e.txt\"}\n");
  EXPECT_EQ(engine_.Requests().back().body, R"({"a \u003cb\u003e.txt":"2027-01-01T10:00:00Z"})");

  refusal = R"({"a <b>.txt":"no such version"})";
  r = Send(run_.port, "POST", "/ui/folders/photos/versions/restore",
           R"({"path":"a <b>.txt","version_time":"2027-01-09T10:00:00Z"})");
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.body, "no such version\n");

  for (const char* bad : {R"({"path":"a"})", R"({"version_time":"2027-01-01T10:00:00Z"})", R"({"path":3})"}) {
    EXPECT_EQ(Send(run_.port, "POST", "/ui/folders/photos/versions/restore", bad).status, 400) << bad;
  }
}

TEST(Conflicts, ListedAndResolved) {
  ScriptedProvider provider;
  provider.conflicts = {{"photos", "Photos", "a/report.docx", "a/report.sync-conflict-20270103-101112-LAPTOPX.docx",
                         "Laptop", "2027-01-03T10:11:12+01:00", 4, 12, "2027-01-03T11:00:00+01:00"}};
  provider.resolved_path = "a/report (from Laptop, 2027-01-03).docx";
  Running run{&provider};
  run.Start();
  Response r = Get(run.port, "/ui/conflicts");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body,
            "{\"conflicts\":[{\"folder_id\":\"photos\",\"folder_label\":\"Photos\",\"path\":\"a/report.docx\","
            "\"conflict_path\":\"a/report.sync-conflict-20270103-101112-LAPTOPX.docx\",\"from\":\"Laptop\","
            "\"time\":\"2027-01-03T10:11:12+01:00\",\"size\":4,\"original_size\":12,"
            "\"original_mod_time\":\"2027-01-03T11:00:00+01:00\"}]}\n");

  r = Send(run.port, "POST", "/ui/conflicts/resolve",
           R"({"folder_id":"photos","conflict_path":"a/x.sync-conflict-20270103-101112.txt","keep":"both"})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"path\":\"a/report (from Laptop, 2027-01-03).docx\"}\n");
  for (const char* keep : {"original", "conflict"}) {
    EXPECT_EQ(Send(run.port, "POST", "/ui/conflicts/resolve",
                   std::string(R"({"folder_id":"f","conflict_path":"c","keep":")") + keep + "\"}")
                  .status,
              200);
  }
  for (const char* bad :
       {R"({"folder_id":"f","conflict_path":"c","keep":"neither"})", R"({"folder_id":"f","conflict_path":"c"})",
        R"({"conflict_path":"c","keep":"both"})", R"({"folder_id":"f","keep":"both"})"}) {
    EXPECT_EQ(Send(run.port, "POST", "/ui/conflicts/resolve", bad).status, 400) << bad;
  }
  EXPECT_EQ(provider.Calls(),
            (std::vector<std::string>{"ResolveConflict(photos, a/x.sync-conflict-20270103-101112.txt, both)",
                                      "ResolveConflict(f, c, original)", "ResolveConflict(f, c, conflict)"}));

  struct Failure {
    base::Error err;
    int status;
  };
  for (const auto& f : {Failure{base::Error("outside", base::ErrorKind::kRefused), 400},
                        Failure{base::Error("no such copy", base::ErrorKind::kNotFound), 404},
                        Failure{base::Error("move: permission denied"), 409}}) {
    {
      base::MutexLock lock(provider.mu);
      provider.resolve_error = f.err;
    }
    r = Send(run.port, "POST", "/ui/conflicts/resolve", R"({"folder_id":"f","conflict_path":"c","keep":"both"})");
    EXPECT_EQ(r.status, f.status) << f.err.message();
    EXPECT_EQ(r.body, f.err.message() + "\n");
  }
}

TEST(VersionsWithoutEngine, Answer503) {
  ScriptedProvider provider;
  Running run{&provider};
  run.Start();
  EXPECT_EQ(Get(run.port, "/ui/folders/photos/versions").status, 503);
  EXPECT_EQ(Get(run.port, "/ui/folders/photos/versioning").status, 503);
  {
    base::MutexLock lock(provider.mu);
    provider.conflicts_error = NoEngine();
  }
  EXPECT_EQ(Get(run.port, "/ui/conflicts").status, 503);
}

}  // namespace
}  // namespace tavrin::ui
