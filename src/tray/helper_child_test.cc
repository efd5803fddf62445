// The helper's process: its standard input is the lifeline and nothing else of ours reaches it, the
// end of the lifeline is the end of a helper that waits for it, and the application's stop kills its
// whole group even while something outside the group holds the output.
#include "tray/helper_child.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/mutex.h"
#include "testing/eventually.h"
#include "testing/temp_dir.h"

namespace tavrin::tray {
namespace {

using testing::Eventually;

// Runs the child on a thread of its own, collecting its output.
class Running {
 public:
  Running(HelperChild& child, const base::ContextPtr& ctx) {
    thread_ = std::thread([this, &child, ctx] {
      base::ExitStatus status = child.Run(ctx, [this](std::string_view chunk) {
        base::MutexLock lock(mu_);
        output_.append(chunk);
      });
      base::MutexLock lock(mu_);
      status_ = status.String();
      done_ = true;
    });
  }
  ~Running() { thread_.join(); }
  std::string Output() {
    base::MutexLock lock(mu_);
    return output_;
  }
  bool Done() {
    base::MutexLock lock(mu_);
    return done_;
  }
  std::string Status() {
    base::MutexLock lock(mu_);
    return status_;
  }

 private:
  base::Mutex mu_;
  std::string output_ GUARDED_BY(mu_);
  std::string status_ GUARDED_BY(mu_);
  bool done_ GUARDED_BY(mu_) = false;
  std::thread thread_;
};

TEST(HelperChild, StandardInputIsTheLifelineAndItsEndIsTheHelpersEnd) {
  testing::TempDir dir;
  // Checks each descriptor number it is given, from its own side.
  testing::WriteFile(dir.Join("helper"),
                     "#!/bin/sh\n"
                     "[ -p /dev/stdin ] && echo 'stdin is a pipe'\n"
                     "for fd in \"$@\"; do [ -e /dev/fd/$fd ] && echo \"inherited $fd\"; done\n"
                     "echo ready >&2\n"
                     "/bin/cat > /dev/null\n"
                     "echo 'end of input'\n",
                     0755);
  // Opened without close-on-exec, as a library might: it must not reach the helper either.
  int stray = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(stray, 3);
  auto started = HelperChild::Start(dir.Join("helper"), {});
  ASSERT_TRUE(started.ok()) << started.error().message();
  HelperChild& child = **started;
  // The descriptor numbers are known only now; a second helper gets them as its arguments.
  auto second = HelperChild::Start(dir.Join("helper"), {std::to_string(child.Lifeline()), std::to_string(stray)});
  ASSERT_TRUE(second.ok()) << second.error().message();
  ::close(stray);

  auto ctx = base::WithCancel(base::Context::Background());
  {
    Running first(child, ctx);
    Running other(**second, ctx);
    ASSERT_TRUE(Eventually([&] { return first.Output().find("ready") != std::string::npos; })) << first.Output();
    ASSERT_TRUE(Eventually([&] { return other.Output().find("ready") != std::string::npos; })) << other.Output();
    // The lifeline is the helper's standard input, and this end goes into no program we start.
    EXPECT_EQ(first.Output(), "stdin is a pipe\nready\n");
    EXPECT_EQ(other.Output(), "stdin is a pipe\nready\n") << "a descriptor of ours reached the helper";
    ASSERT_GE(child.Lifeline(), 3);
    EXPECT_NE(::fcntl(child.Lifeline(), F_GETFD) & FD_CLOEXEC, 0);

    // The helper waits for as long as the lifeline is open, and ends by itself once it is closed.
    EXPECT_FALSE(first.Done());
    child.CloseLifeline();
    EXPECT_EQ(child.Lifeline(), -1);
    ASSERT_TRUE(Eventually([&] { return first.Done(); })) << first.Output();
    EXPECT_EQ(first.Status(), "exit status 0");
    EXPECT_EQ(first.Output(), "stdin is a pipe\nready\nend of input\n");
    EXPECT_FALSE(other.Done()) << "each helper has a lifeline of its own";
    (*second)->CloseLifeline();
  }
  EXPECT_FALSE(ctx->Done());
}

TEST(HelperChild, StopKillsTheGroupThoughSomethingOutsideItHoldsTheOutput) {
  testing::TempDir dir;
  // One program in the helper's group, one in a session of its own that keeps the output open.
  testing::WriteFile(dir.Join("helper"),
                     "#!/bin/sh\n"
                     "/bin/sleep 600 &\n"
                     "echo \"in group $!\"\n"
                     // Says so once it has its own session, so the kill cannot come before.
                     "/usr/bin/setsid /bin/sh -c 'echo \"outside $$\"; exec /bin/sleep 600' &\n"
                     "wait\n",
                     0755);
  auto started = HelperChild::Start(dir.Join("helper"), {});
  ASSERT_TRUE(started.ok()) << started.error().message();
  auto ctx = base::WithCancel(base::Context::Background());
  pid_t in_group = 0;
  pid_t outside = 0;
  {
    Running run(**started, ctx);
    auto pid_after = [&](const std::string& label) {
      std::string out = run.Output();
      auto at = out.find(label + " ");
      return at == std::string::npos ? 0 : std::atoi(out.c_str() + at + label.size() + 1);
    };
    ASSERT_TRUE(Eventually([&] {
      in_group = pid_after("in group");
      outside = pid_after("outside");
      return in_group > 0 && outside > 0;
    })) << run.Output();
    EXPECT_FALSE(run.Done());
    ctx->Cancel();
    ASSERT_TRUE(Eventually([&] { return run.Done(); }));
    EXPECT_EQ(run.Status(), "signal: killed");
  }
  EXPECT_NE(::kill((*started)->pid(), 0), 0) << "reaped";
  EXPECT_TRUE(Eventually([&] { return ::kill(in_group, 0) != 0; })) << "its group went with it";
  EXPECT_EQ(::kill(outside, 0), 0);
  ::kill(outside, SIGKILL);
}

TEST(HelperChild, ProgramThatCannotStart) {
  testing::TempDir dir;
  testing::WriteFile(dir.Join("not-a-program"), "text", 0644);
  for (const std::string& program : {dir.Join("missing"), dir.Join("not-a-program")}) {
    auto started = HelperChild::Start(program, {});
    ASSERT_FALSE(started.ok()) << program;
    EXPECT_THAT(started.error().message(), ::testing::StartsWith("fork/exec " + program + ": "));
  }
}

}  // namespace
}  // namespace tavrin::tray
