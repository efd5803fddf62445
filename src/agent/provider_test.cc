// What the dashboard reads from and asks of the agent.
#include <atomic>
#include <chrono>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent/agent_fixture.h"
#include "api/tokens.h"
#include "base/json.h"
#include "base/mutex.h"
#include "testing/eventually.h"
#include "testing/gate.h"

namespace tavrin::agent {
namespace {

std::string Ago(std::chrono::seconds d) { return base::FormatRFC3339(std::chrono::system_clock::now() - d); }

TEST_F(AgentTest, DevicesOnlineRule) {
  SetDevices(Json::array({
      {{"id", "d9"}, {"name", "nine"}, {"user_id", "u"}, {"last_seen_at", Ago(9min)}},
      {{"id", "d10"}, {"name", "ten"}, {"last_seen_at", Ago(10min)}},
      {{"id", "d11"}, {"name", "eleven"}, {"last_seen_at", Ago(11min)}},
      {{"id", "dn"}, {"name", "never"}, {"last_seen_at", nullptr}, {"syncthing_device_id", kPeerA}},
  }));
  MakeAgent();
  auto list = agent_->Devices();
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 4u);
  EXPECT_EQ((*list)[0].id, "d9");
  EXPECT_TRUE((*list)[0].is_online);
  EXPECT_FALSE((*list)[1].is_online);
  EXPECT_FALSE((*list)[2].is_online);
  EXPECT_FALSE((*list)[3].is_online);
  EXPECT_FALSE((*list)[3].last_seen_at.has_value());
  EXPECT_EQ((*list)[3].syncthing_device_id, kPeerA);
}

TEST_F(AgentTest, ListsAreBoundedAndEmptyOnFailure) {
  // Shared with the handlers, which may still be waking up when the test body ends.
  struct Hold {
    base::Mutex mu;
    base::CondVar cv;
    bool release GUARDED_BY(mu) = false;
  };
  auto hold = std::make_shared<Hold>();
  auto block = [hold](const RecordedRequest&) {
    base::MutexLock lock(hold->mu);
    while (!hold->release) hold->cv.Wait(hold->mu);
    return FakeResponse(200, R"({"devices":[],"contacts":[]})");
  };
  account_.Handle("GET", "/devices", block);
  account_.Handle("GET", "/contacts", block);
  MakeAgent();
  auto start = std::chrono::steady_clock::now();
  auto devices = agent_->Devices();
  auto contacts = agent_->Contacts();
  auto took = std::chrono::steady_clock::now() - start;
  {
    base::MutexLock lock(hold->mu);
    hold->release = true;
  }
  hold->cv.NotifyAll();
  ASSERT_TRUE(devices.has_value());
  ASSERT_TRUE(contacts.has_value());
  EXPECT_TRUE(devices->empty());
  EXPECT_TRUE(contacts->empty());
  EXPECT_LT(took, 5s);  // two bounds of 500 ms, far below the 5 s a hang would reach

  account_.Handle("GET", "/devices", [](const RecordedRequest&) { return FakeResponse(500); });
  EXPECT_TRUE(agent_->Devices()->empty());
}

// The status answers read this: a hanging account server must not hold them, and what another
// session fetched is not shown.
TEST_F(AgentTest, LastKnownAccountNeverWaitsOnTheServer) {
  SetDevices(Json::array({{{"id", "d9"}, {"name", "nine"}, {"last_seen_at", Ago(1min)}}}));
  account_.Handle("GET", "/contacts", [](const RecordedRequest&) { return FakeResponse(200, R"({"contacts":[]})"); });
  auto clock = std::make_shared<std::atomic<base::Clock::time_point>>(base::Clock::now());
  Options o = ShortOptions();
  o.list_bound = 1h;  // a hang would last
  o.clock = [clock] { return clock->load(); };
  MakeAgent(o);
  EXPECT_FALSE(agent_->LastKnownAccount().devices.has_value());  // nothing fetched yet
  ASSERT_TRUE(Eventually([&] {
    auto known = agent_->LastKnownAccount();
    return known.devices && known.devices->size() == 1 && known.contacts;
  }));

  auto release = std::make_shared<testing::Gate>();
  testing::OpenOnExit open{*release};
  account_.Handle("GET", "/devices", [release](const RecordedRequest&) {
    release->Wait();
    return FakeResponse(200, R"({"devices":[]})");
  });
  account_.ClearRequests();
  *clock = clock->load() + o.known_account_age;  // the copy is old: the next look refreshes it
  for (int i = 0; i < 3; i++) {
    auto start = std::chrono::steady_clock::now();
    auto known = agent_->LastKnownAccount();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);  // the held answer would take 30 s
    ASSERT_TRUE(known.devices.has_value());
    ASSERT_EQ(known.devices->size(), 1u);
    EXPECT_EQ((*known.devices)[0].id, "d9");
  }
  ASSERT_TRUE(Eventually([&] { return Count("GET", "/devices") == 1; }));
  EXPECT_EQ(Count("GET", "/devices"), 1);  // one refresh at a time, however often it is asked

  agent_->Logout(ctx_);
  auto after = agent_->LastKnownAccount();
  EXPECT_FALSE(after.devices.has_value());
  EXPECT_FALSE(after.contacts.has_value());
  release->Open();
}

TEST_F(AgentTest, ContactsOnlineFromSecondCall) {
  account_.Handle("GET", "/contacts", [](const RecordedRequest&) {
    return FakeResponse(200, R"({"contacts":[{"id":"u1","email":"a@x","display_name":"A","mutual":true},
                                             {"id":"u2","email":"b@x","display_name":"B"}]})");
  });
  account_.Handle("GET", "/contacts/online",
                  [](const RecordedRequest&) { return FakeResponse(200, R"({"online":["u2"]})"); });
  MakeAgent();
  auto list = agent_->Contacts();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_TRUE((*list)[0].mutual);
  EXPECT_FALSE((*list)[0].is_online);
  EXPECT_TRUE((*list)[1].is_online);

  account_.Handle("GET", "/contacts/online", [](const RecordedRequest&) { return FakeResponse(500); });
  list = agent_->Contacts();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_FALSE((*list)[0].is_online || (*list)[1].is_online);
}

// Tokens go only to the server that issued them: a new address signs out first, at the old one.
TEST_F(AgentTest, ServerURLChangeSignsOutAndReachesClient) {
  cfg_.auth_token = "tok";
  ASSERT_TRUE(api::SaveTokens(data_.path(), "tok", "refresh-1").ok());
  account_.Handle("POST", "/auth/logout", [](const RecordedRequest&) { return FakeResponse(204); });
  MakeAgent();
  ASSERT_TRUE(agent_->IsLoggedIn());
  FakeHttpServer other;
  other.Handle("POST", "/auth/register", [](const RecordedRequest&) { return FakeResponse(201, "{}"); });
  agent_->SetServerURL(other.base_url());
  EXPECT_EQ(agent_->ServerURL(), other.base_url());
  EXPECT_FALSE(agent_->IsLoggedIn());
  auto saved = api::LoadTokens(data_.path());
  ASSERT_TRUE(saved.ok());
  EXPECT_TRUE(saved->access.empty());
  ASSERT_TRUE(Eventually([&] { return Count("POST", "/auth/logout") == 1; }));
  auto logout = account_.Requests().back();
  EXPECT_EQ(logout.Header("Authorization"), "Bearer tok");
  EXPECT_NE(logout.body.find("refresh-1"), std::string::npos);

  ASSERT_TRUE(agent_->Register(ctx_, "u@x", "pw", "U").ok());
  ASSERT_EQ(other.Requests().size(), 1u);
  for (const auto& r : other.Requests()) {
    EXPECT_EQ(r.Header("Authorization"), "");
    EXPECT_EQ(r.body.find("refresh-1"), std::string::npos);
  }
}

}  // namespace
}  // namespace tavrin::agent
