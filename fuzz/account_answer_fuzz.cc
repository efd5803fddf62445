// The account client's answer decoding, through its public calls: an in-process HTTP server on
// loopback answers every path with the input (the first byte picks the status, the rest is the
// body). The decoders are private to the client, so the seam is the client itself. No error text
// may carry the password or the token the client was given.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "api/client.h"
#include "base/context.h"
#include "base/mutex.h"
#include "testing/fake_http_server.h"

namespace {

using tavrin::testing::FakeResponse;
using tavrin::testing::RecordedRequest;

constexpr char kPassword[] = "pw-fuzz-secret-5e1d";
constexpr char kToken[] = "tok-fuzz-secret-93ab";
constexpr char kRefresh[] = "ref-fuzz-secret-0c77";

void Check(bool ok) {
  if (!ok) std::abort();
}

struct Account {
  tavrin::base::Mutex mu;
  FakeResponse answer GUARDED_BY(mu);
  tavrin::testing::FakeHttpServer server;
  tavrin::api::Client client{server.base_url(), kToken};

  Account() {
    server.Handle("*", "/*", [this](const RecordedRequest&) {
      tavrin::base::MutexLock lock(mu);
      return answer;
    });
  }
};

Account& TheAccount() {
  static Account* account = new Account;
  return *account;
}

// Error texts are shown to the user: they never hold a secret unless the server itself sent it.
template <typename R>
void CheckError(const R& result, std::string_view body) {
  if (result.ok() || body.find("secret") != std::string_view::npos) return;
  const std::string& msg = result.error().message();
  for (const char* secret : {kPassword, kToken, kRefresh}) Check(msg.find(secret) == std::string::npos);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static constexpr int kStatuses[] = {200, 201, 204, 400, 401, 403, 404, 409, 500, 503};
  int status = kStatuses[data[0] % (sizeof kStatuses / sizeof kStatuses[0])];
  // A 204 answer carries no body.
  std::string body = status == 204 ? std::string() : std::string(reinterpret_cast<const char*>(data + 1), size - 1);
  Account& a = TheAccount();
  {
    tavrin::base::MutexLock lock(a.mu);
    a.answer = FakeResponse(status, body);
  }
  auto ctx = tavrin::base::Context::Background();

  auto login = a.client.Login(ctx, "user@example.com", kPassword);
  CheckError(login, body);
  if (login.ok()) Check(status < 300);
  CheckError(a.client.Register(ctx, "user@example.com", kPassword, "User"), body);
  CheckError(a.client.RefreshToken(ctx, kRefresh), body);
  CheckError(a.client.RegisterDevice(ctx, "DEVICE-ID"), body);
  auto devices = a.client.ListDevices(ctx);
  CheckError(devices, body);
  if (devices.ok()) Check(status < 300);
  CheckError(a.client.ListContacts(ctx), body);
  CheckError(a.client.OnlineContacts(ctx), body);
  CheckError(a.client.Heartbeat(ctx, "device-1"), body);
  a.server.ClearRequests();
  return 0;
}
