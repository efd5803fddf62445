#pragma once
// What the tests on a Network do to its hosts from the outside: calls from inside a host's
// namespace, and finding the processes a host runs.
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/subprocess.h"
#include "e2e/network.h"
#include "testing/eventually.h"
#include "testing/json_call.h"

namespace tavrin::e2e {

// A check here enters a namespace or starts a program (pgrep, ps): polled gently.
template <typename Pred>
bool Eventually(Pred&& pred, std::chrono::milliseconds deadline) {
  return testing::Eventually(pred, deadline, std::chrono::milliseconds(200));
}

// An HTTP call made from inside the host's namespace.
inline testing::JsonAnswer Call(const Host& from, const std::string& method, const std::string& url,
                                const nlohmann::json& body = nullptr, const std::string& token = "") {
  testing::JsonAnswer out;
  auto st = Network::RunIn(from, [&] { out = testing::JsonCall(method, url, body, token); });
  EXPECT_TRUE(st.ok()) << st.error().message();
  return out;
}

// DashboardCall made from inside the host's namespace.
inline testing::JsonAnswer UiCall(const Host& from, const std::string& method, const std::string& url,
                                  const nlohmann::json& body = nullptr) {
  testing::JsonAnswer out;
  auto st = Network::RunIn(from, [&] { out = testing::DashboardCall(method, url, body); });
  EXPECT_TRUE(st.ok()) << st.error().message();
  return out;
}

// Processes whose command line holds the text.
inline std::vector<int> Pids(const std::string& text) {
  std::vector<int> pids;
  base::SubprocessOptions o;
  o.program = "pgrep";
  o.args = {"-f", "--", text};  // the text may begin with a dash
  o.output = base::OutputMode::kCapture;
  if (auto r = base::Run(*base::Context::Background(), o); r.ok()) {
    for (size_t pos = 0; pos < r->output.size();) {
      size_t end = r->output.find('\n', pos);
      if (end == std::string::npos) end = r->output.size();
      if (end > pos) pids.push_back(std::stoi(r->output.substr(pos, end - pos)));
      pos = end + 1;
    }
  }
  return pids;
}

// Every process's command line, as any user of the computer can list them.
inline std::string ProcessList() {
  base::SubprocessOptions o;
  o.program = "ps";
  o.args = {"-e", "-ww", "-o", "args="};
  o.output = base::OutputMode::kCapture;
  auto r = base::Run(*base::Context::Background(), o);
  EXPECT_TRUE(r.ok() && r->status.Success()) << (r.ok() ? r->output : r.error().message());
  return r.ok() ? r->output : "";
}

}  // namespace tavrin::e2e
