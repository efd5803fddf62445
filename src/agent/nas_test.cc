// The account's network shares, mounted on their schedule.
#include <chrono>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent/agent_fixture.h"
#include "base/strings.h"

namespace tavrin::agent {
namespace {

TEST_F(AgentTest, NetworkSharesAreMountedWithTheirOwnPasswordRequest) {
  testing::TempDir bin;
  // Records the address and what the program read on its standard input, where the password goes.
  testing::WriteFile(bin.Join("mount_smbfs"), "#!/bin/sh\necho \"$1 $(/bin/cat)\" >> \"$0.calls\"\n", 0755);
  testing::ScopedEnv path("PATH", bin.path());
  Json list = {{"nas",
                {{{"id", "n1"},
                  {"name", "Office"},
                  {"host", "h1"},
                  {"share", "s1"},
                  {"smb_username", "ann"},
                  {"smb_password", "from-the-list"},
                  {"mount_point", home_.Join("Tavrin/NAS/m1")}},
                 {{"id", "n2"},
                  {"name", "Media"},
                  {"host", "h2"},
                  {"share", "/s2"},
                  {"smb_username", "bob"},
                  {"smb_password", "from-the-list"},
                  {"mount_point", home_.Join("Tavrin/NAS/m2")}}}}};
  account_.Handle("GET", "/nas", [&](const RecordedRequest&) { return FakeResponse(200, list.dump()); });
  account_.Handle("GET", "/nas/n1",
                  [](const RecordedRequest&) { return FakeResponse(200, R"({"smb_password":"p@ss"})"); });
  account_.Handle("GET", "/nas/n2",
                  [](const RecordedRequest&) { return FakeResponse(500, R"({"error":"vault down"})"); });

  MakeAgent();
  agent_->MountNAS(ctx_);  // signed out: nothing is asked
  EXPECT_EQ(Count("GET", "/nas"), 0);

  cfg_.auth_token = "tok";
  MakeAgent();
  agent_->MountNAS(ctx_);
  EXPECT_EQ(testing::ReadFile(bin.Join("mount_smbfs.calls")), "//ann@h1/s1 p@ss\n//bob@h2/s2 \n");
  EXPECT_TRUE(log_.Contains("[nas] get credentials for \"Media\": GET /nas/n2: status 500"));
  EXPECT_TRUE(log_.Contains("[nas] mounted \"Office\" at " + home_.Join("Tavrin/NAS/m1")));

  // Mounted shares are not touched again, wherever the list now points.
  list["nas"][0]["mount_point"] = home_.Join("elsewhere");
  agent_->MountNAS(ctx_);
  EXPECT_EQ(testing::ReadFile(bin.Join("mount_smbfs.calls")), "//ann@h1/s1 p@ss\n//bob@h2/s2 \n");
  for (const auto& m : log_.Messages()) EXPECT_THAT(m, ::testing::Not(::testing::HasSubstr("p@ss"))) << m;

  // An empty list asks for no password.
  list = {{"nas", Json::array()}};
  int before = Count("GET", "/nas/");
  agent_->MountNAS(ctx_);
  EXPECT_EQ(Count("GET", "/nas/"), before);
}

TEST_F(AgentTest, NetworkShareMountPointsMustLieInTheHomeOutOfItsHiddenFolders) {
  testing::TempDir bin;
  testing::WriteFile(bin.Join("mount_smbfs"), "#!/bin/sh\necho \"$2\" >> \"$0.calls\"\n", 0755);
  testing::ScopedEnv path("PATH", bin.path());
  std::string parent = home_.path().substr(0, home_.path().rfind('/'));
  std::string relative = "tavrin-relative-" + home_.path().substr(parent.size() + 1);
  const RefusedPath refused[] = {
      {"Root", "/", "the root directory"},
      {"Home", home_.path(), "the home directory itself"},
      {"Agents", home_.Join("Library/LaunchAgents"), "inside ~/Library"},
      {"Relative", relative, "not an absolute path"},
      {"Climb", home_.Join("Tavrin/../../etc"), "outside the home directory"},
      {"Keys", "~/.ssh", "inside the hidden folder ~/.ssh"},
      {"Autostart", home_.Join(".config/autostart"), "inside the hidden folder ~/.config"},
      {"Tilde", "~", "the home directory itself"},
      {"System", "/etc/x", "outside the home directory"},
  };
  Json list = {{"nas", Json::array()}};
  for (const auto& r : refused) {
    list["nas"].push_back({{"id", "r-" + r.name},
                           {"name", r.name},
                           {"host", "h"},
                           {"share", "s"},
                           {"smb_username", "ann"},
                           {"mount_point", r.path}});
  }
  std::string good = home_.Join("Tavrin/NAS/Good");
  list["nas"].push_back({{"id", "ok"}, {"name", "Good"}, {"host", "h"}, {"share", "s"}, {"mount_point", good}});
  account_.Handle("GET", "/nas", [&](const RecordedRequest&) { return FakeResponse(200, list.dump()); });
  account_.Handle("GET", "/nas/ok", [](const RecordedRequest&) { return FakeResponse(200, "{}"); });
  cfg_.auth_token = "tok";
  MakeAgent();

  agent_->MountNAS(ctx_);
  agent_->MountNAS(ctx_);

  EXPECT_EQ(testing::ReadFile(bin.Join("mount_smbfs.calls")), good + "\n");
  EXPECT_EQ(Count("GET", "/nas/r-"), 0);  // no password is asked for a refused share
  EXPECT_EQ(Count("GET", "/nas/ok"), 2);
  EXPECT_FALSE(Exists(home_.Join("Library")));
  EXPECT_FALSE(Exists(parent + "/etc"));
  EXPECT_FALSE(Exists(relative));
  EXPECT_FALSE(Exists(home_.Join(".ssh")));
  EXPECT_FALSE(Exists(home_.Join(".config")));
  for (const auto& r : refused) {
    // Logged where it would have landed.
    std::string path = r.path[0] == '~' ? home_.path() + r.path.substr(1) : r.path;
    EXPECT_EQ(log_.Count("[nas] refusing path " + base::Quote(base::CleanPath(path)) + " of " + base::Quote(r.name) +
                         " from the server: " + r.reason),
              1)
        << r.name;
  }
  EXPECT_EQ(log_.Count("refusing path"), 9);
  EXPECT_EQ(log_.Count("failed"), 0);
}

TEST_F(AgentTest, NetworkShareScheduleFirstPassAfterItsDelay) {
  cfg_.auth_token = "tok";
  account_.Handle("GET", "/nas", [](const RecordedRequest&) { return FakeResponse(200, R"({"nas":[]})"); });
  Options o = ShortOptions();
  o.nas_first_pass = 100ms;
  o.nas_period = 100ms;
  MakeAgent(o);
  auto loop_ctx = base::WithCancel(ctx_);
  std::thread loop([&] { Steps().NasLoop(loop_ctx); });
  EXPECT_TRUE(Eventually([&] { return Count("GET", "/nas") >= 2; }));
  loop_ctx->Cancel();
  loop.join();
}

}  // namespace
}  // namespace tavrin::agent
