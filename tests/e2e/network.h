#pragma once
// Hosts for the two-computer tests: network namespaces joined by veth pairs to a bridge that
// lives in a namespace of its own, addressed from 198.18.0.0/24. Nothing is routed out of them,
// so no traffic leaves the machine. Everything is removed when the Network goes.

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/subprocess.h"

namespace tavrin::e2e {

struct Host {
  std::string name;     // the namespace's name
  std::string address;  // its address on the bridge
};

class Network {
 public:
  // Makes the bridge's namespace; fails without root or iproute2.
  static base::Result<std::unique_ptr<Network>> New();
  ~Network();
  Network(const Network&) = delete;
  Network& operator=(const Network&) = delete;

  // Adds a host with the next free address.
  base::Result<Host> AddHost(const std::string& label);

  // Runs fn on a thread that has entered the host's namespace and waits for it: sockets it
  // opens belong to the host.
  static base::Status RunIn(const Host& host, const std::function<void()>& fn);

  // Starts a program inside the host's namespace, in a process group of its own. The processes
  // are killed when the Network goes, if still running.
  std::shared_ptr<base::Subprocess> Start(const Host& host, const std::string& program,
                                          const std::vector<std::string>& args,
                                          const std::vector<std::pair<std::string, std::string>>& env);

 private:
  Network();
  std::string prefix_;
  std::string hub_;
  bool hub_made_ = false;
  std::vector<Host> hosts_;
  std::vector<std::shared_ptr<base::Subprocess>> processes_;
};

}  // namespace tavrin::e2e
