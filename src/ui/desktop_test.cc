// The Settings switches for the login item and notifications, and the sign-in the desktop hears of.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ui/test_util.h"

namespace tavrin::ui {
namespace {

TEST(DesktopSwitches, SwitchesAndTheirFailures) {
  ScriptedProvider p;
  FakeDesktop desk;
  Running run(&p);
  run.server->SetDesktop(&desk);
  run.Start();
  struct Case {
    std::string method, body;
    int status;
    std::string answer;
  } cases[] = {
      {"GET", "", 200, "{\"notifications\":true,\"start_at_login\":false}\n"},
      {"POST", "{\"start_at_login\":true}", 200, "{\"notifications\":true,\"start_at_login\":true}\n"},
      {"POST", "{\"notifications\":false}", 200, "{\"notifications\":false,\"start_at_login\":true}\n"},
      // Members of another type are left alone.
      {"POST", "{\"notifications\":\"on\",\"start_at_login\":0}", 200,
       "{\"notifications\":false,\"start_at_login\":true}\n"},
      {"POST", "[true]", 400, "bad request\n"},
      {"DELETE", "", 405, "method not allowed\n"},
  };
  for (const auto& c : cases) {
    Response r = Send(run.port, c.method, "/ui/desktop-settings", c.body);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.body;
    EXPECT_EQ(r.body, c.answer) << c.method << " " << c.body;
  }
  {
    base::MutexLock lock(desk.mu);
    desk.login_item_error = "open /home/u/.config/autostart/tavrin.desktop: permission denied";
  }
  Response failed = Send(run.port, "POST", "/ui/desktop-settings", "{\"start_at_login\":false}");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body, "open /home/u/.config/autostart/tavrin.desktop: permission denied\n");
}

TEST(DesktopSwitches, ASuccessfulSignInIsReported) {
  ScriptedProvider p;
  FakeDesktop desk;
  Running run(&p);
  run.server->SetDesktop(&desk);
  run.Start();
  {
    base::MutexLock lock(p.mu);
    p.login_error = "invalid credentials";
  }
  EXPECT_EQ(Send(run.port, "POST", "/ui/login", "{\"email\":\"a@b\",\"password\":\"x\"}").status, 401);
  EXPECT_EQ(desk.SignIns(), 0);
  {
    base::MutexLock lock(p.mu);
    p.login_error.reset();
  }
  EXPECT_EQ(Send(run.port, "POST", "/ui/login", "{\"email\":\"a@b\",\"password\":\"pw\"}").status, 200);
  EXPECT_EQ(desk.SignIns(), 1);
}

TEST(DesktopSwitches, AbsentWithoutADesktop) {
  ScriptedProvider p;
  Running run(&p);
  run.Start();
  EXPECT_EQ(Send(run.port, "GET", "/ui/desktop-settings", "").status, 404);
}

}  // namespace
}  // namespace tavrin::ui
