// The engine client's answer decoding, through its public calls: an in-process HTTP server on
// loopback answers every engine endpoint with the input. The decoders are private to the client,
// so the seam is the client itself; the connection is kept alive between inputs.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/json.h"
#include "base/mutex.h"
#include "syncthing/client.h"
#include "testing/fake_http_server.h"

namespace {

namespace st = tavrin::syncthing;
using tavrin::testing::FakeResponse;
using tavrin::testing::RecordedRequest;

void Check(bool ok) {
  if (!ok) std::abort();
}

struct Engine {
  tavrin::base::Mutex mu;
  std::string answer GUARDED_BY(mu);
  tavrin::testing::FakeHttpServer server;
  st::Client client{server.base_url(), "fuzz-api-key"};

  Engine() {
    server.Handle("*", "/rest/*", [this](const RecordedRequest&) {
      tavrin::base::MutexLock lock(mu);
      return FakeResponse(200, answer);
    });
  }
};

Engine& TheEngine() {
  static Engine* engine = new Engine;
  return *engine;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Engine& e = TheEngine();
  std::string body(reinterpret_cast<const char*>(data), size);
  {
    tavrin::base::MutexLock lock(e.mu);
    e.answer = body;
  }
  auto ctx = tavrin::base::Context::Background();

  auto id = e.client.DeviceID(*ctx);
  Check(!id.ok() || !id->empty());

  auto cfg = e.client.GetConfig(*ctx);
  auto parsed = tavrin::base::ParseJSON(body);
  if (cfg.ok()) {
    // Only JSON of the right shape decodes.
    Check(parsed.ok() && (parsed->is_object() || parsed->is_null()));
    // Keep the number of completion requests small.
    if (cfg->folders.size() <= 3) {
      auto all = e.client.AllFolderStatuses(*ctx);
      Check(all.ok());
      for (const auto& f : cfg->folders) Check(all->count(f.id) == 1);
    }
  }

  auto completion = e.client.FolderStatus(*ctx, "fuzz/folder?x#y");
  if (!completion.err.ok()) Check(completion.percent == 100);
  if (completion.err.ok() && parsed.ok() && parsed->is_object() && parsed->contains("completion") &&
      (*parsed)["completion"].is_number()) {
    Check(completion.percent == (*parsed)["completion"].get<double>());
  }

  (void)e.client.ApplyDefaultOptions(*ctx);
  (void)e.client.FixListenAddresses(*ctx);
  e.server.ClearRequests();
  return 0;
}
