// The account's other computers added to the engine.
#include <chrono>
#include <map>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent/agent_fixture.h"

namespace tavrin::agent {
namespace {

TEST_F(ReconcileTest, DevicePassAddsOthersOnly) {
  SetDevices(Json::array({
      {{"id", "1"}, {"name", "me"}, {"syncthing_device_id", kMyID}},
      {{"id", "2"}, {"name", "laptop"}, {"syncthing_device_id", kPeerA}},
      {{"id", "3"}, {"name", "none"}, {"syncthing_device_id", ""}},
      {{"id", "4"}, {"name", "desk-new-name"}, {"syncthing_device_id", kPeerB}},
  }));
  cfg_.auth_token = "tok";
  MakeAgent();
  engine_->AddDevice({kPeerB, "desk", {"dynamic"}});
  engine_->AddDevice({"CCCCCCC-CCCCCCC-CCCCCCC-CCCCCCC-CCCCCCC-CCCCCCC-CCCCCCC-CCCCCCC", "gone", {"dynamic"}});
  ASSERT_TRUE(Steps().OnSyncthingReady(ctx_).ok());  // starts the device loop: its first pass runs at once
  ASSERT_TRUE(Eventually([&] {
    for (const auto& d : engine_->Devices()) {
      if (d.id == kPeerA) return true;
    }
    return false;
  }));
  std::map<std::string, std::string> names;
  for (const auto& d : engine_->Devices()) names[d.id] = d.name;
  EXPECT_EQ(names[kPeerA], "laptop");
  EXPECT_EQ(names[kPeerB], "desk");
  EXPECT_EQ(names.size(), 4u);  // self, laptop, desk, gone
}

}  // namespace
}  // namespace tavrin::agent
