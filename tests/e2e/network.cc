// Building the test hosts with "ip netns": the bridge namespace, one veth pair per host, calls
// from inside a host, and its processes ended when the Network goes.
#include "e2e/network.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "testing/temp_dir.h"

namespace tavrin::e2e {
namespace {

base::Status Ip(const std::vector<std::string>& args) {
  base::SubprocessOptions o;
  o.program = "ip";
  o.args = args;
  o.output = base::OutputMode::kCapture;
  auto run = base::Run(*base::Context::Background(), o);
  if (!run.ok()) return run.error();
  if (auto st = base::ExitStatusError(run->status); !st.ok()) {
    std::string cmd = "ip";
    for (const auto& a : args) cmd += " " + a;
    return base::Errorf("{}: {}: {}", cmd, st.error().message(), run->output);
  }
  return base::Ok();
}

base::Status IpIn(const std::string& ns, std::vector<std::string> args) {
  args.insert(args.begin(), {"-n", ns});
  return Ip(args);
}

}  // namespace

Network::Network() : prefix_(fmt::format("tv{}", getpid() % 100000)), hub_(prefix_ + "hub") {}

base::Result<std::unique_ptr<Network>> Network::New() {
  std::unique_ptr<Network> n(new Network());
  (void)Ip({"netns", "del", n->hub_});  // left over from a run that was killed
  if (auto st = Ip({"netns", "add", n->hub_}); !st.ok()) return st.error();
  n->hub_made_ = true;
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"link", "add", "br0", "type", "bridge"}, {"link", "set", "br0", "up"}, {"link", "set", "lo", "up"}}) {
    if (auto st = IpIn(n->hub_, args); !st.ok()) return st.error();
  }
  return n;
}

Network::~Network() {
  for (auto& p : processes_) {
    if (p->Exited()) continue;
    (void)p->Signal(SIGTERM);
    if (!p->WaitFor(std::chrono::seconds(30))) (void)p->Signal(SIGKILL);
    (void)p->WaitFor(std::chrono::seconds(30));
  }
  for (const auto& h : hosts_) (void)Ip({"netns", "del", h.name});
  if (hub_made_) (void)Ip({"netns", "del", hub_});
}

base::Result<Host> Network::AddHost(const std::string& label) {
  Host h{prefix_ + label, fmt::format("198.18.0.{}", hosts_.size() + 1)};
  std::string outer = h.name + "o", inner = "eth0";
  (void)Ip({"netns", "del", h.name});
  for (auto args : std::vector<std::vector<std::string>>{
           {"netns", "add", h.name},
           {"-n", h.name, "link", "set", "lo", "up"},
           {"-n", hub_, "link", "add", outer, "type", "veth", "peer", "name", inner, "netns", h.name},
           {"-n", hub_, "link", "set", outer, "master", "br0"},
           {"-n", hub_, "link", "set", outer, "up"},
           {"-n", h.name, "addr", "add", h.address + "/24", "dev", inner},
           {"-n", h.name, "link", "set", inner, "up"},
           // Broadcasts need a route; it leads only to the bridge, which has no way out.
           {"-n", h.name, "route", "add", "default", "dev", inner},
       }) {
    if (auto st = Ip(args); !st.ok()) return st.error();
    if (args[0] == "netns") hosts_.push_back(h);
  }
  return h;
}

base::Status Network::RunIn(const Host& host, const std::function<void()>& fn) {
  base::Status result = base::Ok();
  std::thread t([&] {
    int fd = ::open(("/var/run/netns/" + host.name).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
      result = base::ErrnoError("setns " + host.name, errno);
      if (fd >= 0) ::close(fd);
      return;
    }
    ::close(fd);
    fn();
  });
  t.join();
  return result;
}

std::shared_ptr<base::Subprocess> Network::Start(const Host& host, const std::string& program,
                                                 const std::vector<std::string>& args,
                                                 const std::vector<std::pair<std::string, std::string>>& env) {
  base::SubprocessOptions o;
  o.program = "ip";
  o.args = {"netns", "exec", host.name, program};
  o.args.insert(o.args.end(), args.begin(), args.end());
  o.env = testing::ChildEnv(env);
  o.inherit_env = false;
  o.output = base::OutputMode::kCapture;
  o.new_process_group = true;
  auto child = base::Subprocess::Start(o);
  if (!child.ok()) return nullptr;
  processes_.push_back(*child);
  return *child;
}

}  // namespace tavrin::e2e
