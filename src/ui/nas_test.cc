// The network-share endpoints: relays to the account server, the mount after an addition, the
// unmount after a confirmed removal, and the one-off test mount.
#include <dirent.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testing/eventually.h"
#include "testing/fake_http_server.h"
#include "testing/temp_dir.h"
#include "ui/test_util.h"

namespace tavrin::ui {
namespace {

using ::testing::Contains;
using ::testing::Not;

// Names come in whatever order the system returns them. A directory that cannot be opened gives an
// empty list, just like an empty one.
std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> out;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      std::string name = e->d_name;
      if (name != "." && name != "..") out.push_back(name);
    }
    closedir(d);
  }
  return out;
}

class NasEndpoints : public ::testing::Test {
 protected:
  void SetUp() override {
    // The provider gets its address and token before run_ starts serving requests.
    provider_.server_url = account_.base_url();
    provider_.auth_token = "agent-token";
    run_.Start();
  }

  bool WaitForCall(const std::string& call) {
    return testing::Eventually(
        [&] {
          auto calls = provider_.Calls();
          return std::find(calls.begin(), calls.end(), call) != calls.end();
        },
        15s);
  }

  testing::FakeHttpServer account_;
  testutil::ScriptedProvider provider_;
  testutil::Running run_{&provider_};
};

TEST_F(NasEndpoints, AddRelaysTheBodyAndMountsAtOnce) {
  account_.Handle("POST", "/nas",
                  [](const RecordedRequest&) { return FakeResponse(201, R"({"id":"n1","name":"Box"})"); });
  Response r = Send(run_.port, "POST", "/ui/nas", R"({"name":"Box","host":"h","share":"s","smb_password":"pw","x":1})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"id\":\"n1\",\"name\":\"Box\"}\n");
  EXPECT_EQ(nlohmann::json::parse(account_.Requests().back().body),
            nlohmann::json::parse(R"({"name":"Box","host":"h","share":"s","smb_password":"pw","x":1})"));
  EXPECT_TRUE(WaitForCall("MountNAS"));

  account_.Handle("POST", "/nas",
                  [](const RecordedRequest&) { return FakeResponse(400, R"({"error":"host required"})"); });
  Response refused = Send(run_.port, "POST", "/ui/nas", "{}");
  EXPECT_EQ(refused.status, 502);
  EXPECT_EQ(refused.body, "host required\n");
  auto calls = provider_.Calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "MountNAS"), 1);
}

TEST_F(NasEndpoints, ListSaysWhetherEachShareIsMountedHere) {
  account_.Handle("GET", "/nas", [](const RecordedRequest&) {
    return FakeResponse(200, R"({"nas":[{"id":"n1","name":"A"},{"id":"n2","name":"B"},{"id":"n3","name":"C"},7]})");
  });
  {
    base::MutexLock lock(provider_.mu);
    provider_.nas_states["n1"] = {"/home/a/Tavrin/NAS/A", ""};
    provider_.nas_states["n2"] = {"", "Can't reach h: the host is unreachable"};
  }
  Response r = Get(run_.port, "/ui/nas");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(nlohmann::json::parse(r.body), nlohmann::json::parse(R"({"nas":[
      {"id":"n1","name":"A","mounted_at":"/home/a/Tavrin/NAS/A"},
      {"id":"n2","name":"B","mount_error":"Can't reach h: the host is unreachable"},
      {"id":"n3","name":"C"},7]})"));
  account_.Handle("GET", "/nas", [](const RecordedRequest&) { return FakeResponse(500, R"({"error":"db down"})"); });
  EXPECT_EQ(Get(run_.port, "/ui/nas").status, 502);
}

TEST_F(NasEndpoints, ActionsUseTheFirstSegmentAndUnmountOnlyConfirmedRemovals) {
  account_.Handle("PATCH", "/nas/n1", [](const RecordedRequest&) { return FakeResponse(200, R"({"id":"n1"})"); });
  EXPECT_EQ(Send(run_.port, "PATCH", "/ui/nas/n1", R"({"name":"New"})").status, 200);
  EXPECT_EQ(account_.Requests().back().body, "{\"name\":\"New\"}");

  account_.Handle("DELETE", "/nas/n2",
                  [](const RecordedRequest&) { return FakeResponse(403, R"({"error":"not yours"})"); });
  EXPECT_EQ(Send(run_.port, "DELETE", "/ui/nas/n2", "").status, 502);
  account_.Handle("DELETE", "/nas/n3", [](const RecordedRequest&) { return FakeResponse(204, ""); });
  EXPECT_EQ(Send(run_.port, "DELETE", "/ui/nas/n3/extra/parts", "").status, 204);
  EXPECT_TRUE(WaitForCall("UnmountNAS(n3)"));
  EXPECT_THAT(provider_.Calls(), Not(Contains("UnmountNAS(n2)")));

  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"PUT", "/ui/nas"}, {"GET", "/ui/nas/n1"}, {"GET", "/ui/nas/test"}}) {
    Response r = Send(run_.port, method, path, "");
    EXPECT_EQ(r.status, 405) << method << " " << path;
    EXPECT_EQ(r.body, "method not allowed\n");
  }
}

// TMPDIR sends the test directories into tmp_, and PATH holds only bin_, so a mount program is
// found there only if the test writes one. The directories must be declared before the variables
// that use their paths.
class NasTestEndpoint : public NasEndpoints {
 protected:
  testing::TempDir tmp_;
  testing::TempDir bin_;
  testing::ScopedEnv tmpdir_{"TMPDIR", tmp_.path()};
  testing::ScopedEnv path_{"PATH", bin_.path()};
};

// Goes through an unreadable body, a missing mount program and a mount that leaves a file. Each
// answers 200, with the outcome in "ok".
TEST_F(NasTestEndpoint, AnswersAndCleansUpItsDirectory) {
  Response bad = Send(run_.port, "POST", "/ui/nas/test", "not json");
  EXPECT_EQ(bad.status, 200);
  EXPECT_EQ(bad.body, "{\"error\":\"invalid request\",\"ok\":false}\n");

  // No mount program here: that is said in plain words, and the directory is gone.
  Response missing = Send(run_.port, "POST", "/ui/nas/test", R"({"host":"h","share":"s","smb_password":"pw"})");
  EXPECT_EQ(missing.status, 200);
  auto j = nlohmann::json::parse(missing.body);
  EXPECT_EQ(j["ok"], false);
  EXPECT_EQ(j["error"], "The mount program (mount_smbfs) is not installed on this computer");
  EXPECT_THAT(Entries(tmp_.path()), IsEmpty());

  // A mount that leaves a file behind (the unmount "failed"): nothing inside is deleted.
  testing::WriteFile(bin_.Join("mount_smbfs"), "#!/bin/sh\necho data > \"$2/kept.txt\"\n", 0755);
  // The script writes kept.txt into its second argument, the mount directory, and exits with
  // success. The rmdir in HandleNasTest then fails because the directory is not empty, which keeps
  // the file.
  Response ok = Send(run_.port, "POST", "/ui/nas/test", R"({"host":"h","share":"s"})");
  EXPECT_EQ(ok.body, "{\"ok\":true}\n");
  auto left = Entries(tmp_.path());
  ASSERT_EQ(left.size(), 1u);
  // Only the prefix is fixed, because a random suffix follows it.
  EXPECT_THAT(left[0], ::testing::StartsWith("tavrin_nas_test"));
  EXPECT_THAT(Entries(tmp_.Join(left[0])), ElementsAre("kept.txt"));
}

}  // namespace
}  // namespace tavrin::ui
