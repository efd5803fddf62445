// Hint topic names and coalescing: one hint per user per window, the topics merged.
#include "server/sync_hints.h"

#include <gtest/gtest.h>

#include "base/mutex.h"
#include "testing/eventually.h"
#include "testing/json_call.h"

namespace tavrin::server {
namespace {

using namespace std::chrono_literals;
using Clock = HintCoalescer::Clock;

TEST(HintTopicNamesTest, NamesTheBitsInAFixedOrder) {
  EXPECT_EQ(HintTopicNames(kHintInvites | kHintDevices), (std::vector<std::string>{"devices", "invites"}));
  EXPECT_EQ(HintTopicNames(kHintCommands | kHintFolders), (std::vector<std::string>{"folders", "commands"}));
  EXPECT_TRUE(HintTopicNames(0).empty());
}

// Each step: at this many milliseconds, either a change for a user (what Add returns) or a TakeDue
// (what it hands out).
TEST(HintCoalescerTest, OneHintPerUserPerWindowWithTheTopicsMerged) {
  struct Step {
    int at_ms;
    std::string user;  // empty: TakeDue
    unsigned topics;
    unsigned sent_now;                    // Add's answer
    std::map<std::string, unsigned> due;  // TakeDue's answer
  };
  const Step steps[] = {
      {0, "ann", kHintFolders, kHintFolders, {}},  // first change: at once
      {0, "bob", kHintInvites, kHintInvites, {}},  // another user has a window of its own
      {100, "ann", kHintDevices, 0, {}},           // within ann's window: waits
      {200, "ann", kHintCommands, 0, {}},
      {249, "", 0, 0, {}},                                       // window not over yet
      {250, "", 0, 0, {{"ann", kHintDevices | kHintCommands}}},  // merged, once; bob had nothing waiting
      {300, "ann", kHintFolders, 0, {}},                         // the merged send opened a new window
      {500, "", 0, 0, {{"ann", kHintFolders}}},
      {800, "", 0, 0, {}},                           // quiet for a whole window: forgotten
      {800, "ann", kHintInvites, kHintInvites, {}},  // so the next change goes out at once
      {900, "bob", kHintFolders, kHintFolders, {}},  // bob's window ended long ago
  };
  HintCoalescer c(250ms);
  Clock::time_point t0{};
  for (const auto& step : steps) {
    SCOPED_TRACE(::testing::Message() << "at " << step.at_ms << " ms " << step.user);
    auto now = t0 + std::chrono::milliseconds(step.at_ms);
    if (step.user.empty()) {
      EXPECT_EQ(c.TakeDue(now), step.due);
    } else {
      EXPECT_EQ(c.Add(step.user, step.topics, now), step.sent_now);
    }
  }
}

TEST(HintCoalescerTest, NextDueIsTheEarliestWaitingHint) {
  HintCoalescer c(250ms);
  Clock::time_point t0{};
  EXPECT_EQ(c.NextDue(), Clock::time_point::max());
  c.Add("ann", kHintFolders, t0);
  EXPECT_EQ(c.NextDue(), Clock::time_point::max());  // sent, nothing waits
  c.Add("bob", kHintFolders, t0 + 100ms);
  c.Add("ann", kHintDevices, t0 + 150ms);
  c.Add("bob", kHintDevices, t0 + 160ms);
  EXPECT_EQ(c.NextDue(), t0 + 250ms);
}

// The thread sends what waited once the window ends, without another change to prompt it.
TEST(SyncHintsTest, SendsTheMergedHintWhenTheWindowEnds) {
  base::Mutex mu;
  std::vector<std::pair<std::string, std::vector<std::string>>> sent;
  // A window far longer than the three calls take, so they always fall in one.
  SyncHints hints(
      [&](const std::string& user, const std::vector<std::string>& topics) {
        base::MutexLock lock(mu);
        sent.emplace_back(user, topics);
      },
      2s);
  hints.Changed({"ann", "bob"}, kHintFolders);
  hints.Changed({"ann"}, kHintDevices);
  hints.Changed({"ann"}, kHintCommands);
  using Sent = decltype(sent);
  const Sent want = {{"ann", {"folders"}}, {"bob", {"folders"}}, {"ann", {"devices", "commands"}}};
  EXPECT_TRUE(testing::Eventually(
      [&] {
        base::MutexLock lock(mu);
        return sent == want;
      },
      30s));
}

}  // namespace
}  // namespace tavrin::server
