// The account client against a scripted HTTP server: the exact requests, decoded answers, error
// texts, timeouts, cancellation, and base URL and token replaced while requests run.
#include "api/client.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/build_info.h"
#include "base/json.h"
#include "base/mutex.h"
#include "base/strings.h"
#include "testing/fake_http_server.h"
#include "testing/gate.h"
#include "testing/temp_dir.h"

namespace tavrin::api {
namespace {

using namespace std::chrono_literals;
using base::Context;
using base::ContextPtr;
using base::ErrorKind;
using base::Json;
using base::Status;
using tavrin::testing::FakeHttpServer;
using tavrin::testing::FakeResponse;
using tavrin::testing::Gate;
using tavrin::testing::OpenOnExit;
using tavrin::testing::RecordedRequest;
using tavrin::testing::ScopedEnv;
using ::testing::ElementsAre;

// A one-way switch for handlers to wait on, with a generous limit so a failing test cannot hang.
// The header's value when it was sent at all; Header() cannot tell absent from empty.
std::optional<std::string> SentHeader(const RecordedRequest& r, const std::string& name) {
  for (const auto& [k, v] : r.headers) {
    if (base::EqualFold(k, name)) return v;
  }
  return std::nullopt;
}

std::string HostName() {
  char buf[256] = {0};
  EXPECT_EQ(gethostname(buf, sizeof buf - 1), 0);
  return buf;
}

std::chrono::system_clock::time_point Time(const std::string& text) {
  auto t = base::ParseRFC3339(text);
  EXPECT_TRUE(t.ok()) << text;
  return t.value_or({});
}

class ClientTest : public ::testing::Test {
 protected:
  // The fakes listen on loopback; a proxy from the surroundings must not get in between.
  ScopedEnv no_proxy_{"no_proxy", "127.0.0.1"};
  ScopedEnv no_proxy_upper_{"NO_PROXY", "127.0.0.1"};
  FakeHttpServer server_;
  ContextPtr ctx_ = Context::Background();
};

TEST_F(ClientTest, RequestsHaveTheExactShape) {
  ScopedEnv username("USERNAME", "ann");
  const std::string host = HostName();
  // One answer that every operation accepts.
  server_.Handle("*", "*", [](const RecordedRequest&) {
    return FakeResponse{
        200, R"({"access_token":"a","refresh_token":"r","devices":[],"contacts":[],"online":[],"nonce":"n"})"};
  });

  struct Case {
    std::string name;
    std::function<Status(Client&)> call;
    std::string method;
    std::string target;
    std::string body;
    bool json_type;      // "Content-Type: application/json" sent
    bool always_bearer;  // Authorization sent even without a token
    std::string extra_header;
  };
  auto ok = [](auto result) { return result.ok() ? base::Ok() : Status(result.error()); };
  const std::vector<Case> cases = {
      {"Register", [&](Client& c) { return c.Register(ctx_, "a@x.io", "p&<w>", "Ann B"); }, "POST", "/auth/register",
       R"({"display_name":"Ann B","email":"a@x.io","password":"p\u0026\u003cw\u003e"})", true, false, ""},
      {"Login", [&](Client& c) { return ok(c.Login(ctx_, "a@x.io", "pw")); }, "POST", "/auth/login",
       R"({"email":"a@x.io","password":"pw","device_name":")" + host + " (" + base::kOS + ")\"}", true, false, ""},
      {"RefreshToken", [&](Client& c) { return ok(c.RefreshToken(ctx_, "r-1")); }, "POST", "/auth/refresh",
       R"({"refresh_token":"r-1"})", true, false, ""},
      {"Logout", [&](Client& c) { return c.Logout(ctx_, "r-1"); }, "POST", "/auth/logout", R"({"refresh_token":"r-1"})",
       true, false, ""},
      {"RegisterDevice", [&](Client& c) { return ok(c.RegisterDevice(ctx_, "ABCD-EFGH")); }, "POST", "/devices",
       R"({"name":")" + host + R"(","username":"ann","platform":")" + base::kOS +
           R"(","syncthing_device_id":"ABCD-EFGH","agent_version":"0.4.21"})",
       true, false, ""},
      {"DeviceChallenge", [&](Client& c) { return ok(c.DeviceChallenge(ctx_)); }, "POST", "/devices/challenge", "",
       true, false, ""},
      {"RegisterDevice with proof",
       [&](Client& c) {
         return ok(c.RegisterDevice(ctx_, "ABCD-EFGH", DeviceProof{"-----BEGIN C", "n0", "5ee1"}));
       },
       "POST", "/devices",
       R"({"name":")" + host + R"(","username":"ann","platform":")" + base::kOS +
           R"(","syncthing_device_id":"ABCD-EFGH","agent_version":"0.4.21","certificate":"-----BEGIN C","nonce":"n0",)"
           R"("signature":"5ee1"})",
       true, false, ""},
      {"Heartbeat", [&](Client& c) { return c.Heartbeat(ctx_, "dev-7"); }, "PUT", "/heartbeat/dev-7", "", true, false,
       ""},
      {"AddContact", [&](Client& c) { return c.AddContact(ctx_, "b@x.io"); }, "POST", "/contacts",
       R"({"email":"b@x.io"})", true, false, ""},
      {"ListDevices", [&](Client& c) { return ok(c.ListDevices(ctx_)); }, "GET", "/devices", "", false, false, ""},
      {"ListContacts", [&](Client& c) { return ok(c.ListContacts(ctx_)); }, "GET", "/contacts", "", false, false, ""},
      {"OnlineContacts", [&](Client& c) { return ok(c.OnlineContacts(ctx_)); }, "GET", "/contacts/online", "", false,
       false, ""},
      {"ListFolders", [&](Client& c) { return ok(c.ListFolders(ctx_)); }, "GET", "/folders", "", false, false, ""},
      // Identifiers stay one segment: nothing of them becomes another segment or a query.
      {"GetFolder", [&](Client& c) { return ok(c.GetFolder(ctx_, "f/1?x=1")); }, "GET", "/folders/f%2F1%3Fx=1", "",
       false, false, ""},
      {"ListFolderInvites", [&](Client& c) { return ok(c.ListFolderInvites(ctx_)); }, "GET", "/folder-invites", "",
       false, false, ""},
      {"ListNas", [&](Client& c) { return ok(c.ListNas(ctx_)); }, "GET", "/nas", "", false, false, ""},
      {"NasPassword", [&](Client& c) { return ok(c.NasPassword(ctx_, "n 1")); }, "GET", "/nas/n%201", "", false, false,
       ""},
      {"PendingCommands", [&](Client& c) { return ok(c.PendingCommands(ctx_, "ENGINE-ID")); }, "GET",
       "/devices/commands", "", true, true, "X-Agent-Device-Id"},
  };

  for (const std::string token : {"tok-1", ""}) {
    Client client(server_.base_url(), token);
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name + " with token \"" + token + "\"");
      server_.ClearRequests();
      Status st = c.call(client);
      ASSERT_TRUE(st.ok()) << st.error().message();
      auto got = server_.Requests();
      ASSERT_EQ(got.size(), 1u);
      EXPECT_EQ(got[0].method, c.method);
      EXPECT_EQ(got[0].target, c.target);
      EXPECT_EQ(got[0].body, c.body);
      EXPECT_EQ(SentHeader(got[0], "Content-Type"),
                c.json_type ? std::optional<std::string>("application/json") : std::nullopt);
      auto auth = SentHeader(got[0], "Authorization");
      if (!token.empty()) {
        EXPECT_EQ(auth, "Bearer " + token);
      } else if (c.always_bearer) {
        // "Bearer " with nothing after it; the server's parser drops the trailing blank.
        ASSERT_TRUE(auth.has_value());
        EXPECT_TRUE(*auth == "Bearer" || *auth == "Bearer ") << *auth;
      } else {
        EXPECT_EQ(auth, std::nullopt);
      }
      if (!c.extra_header.empty()) {
        EXPECT_EQ(got[0].Header(c.extra_header), "ENGINE-ID");
      }
    }
  }
}

// A server from before proofs has no challenge: 404 there means "register without one", and
// anything else that fails is an error like any other call's.
TEST_F(ClientTest, DeviceChallengeGivesTheNonceOrNoneFromAnOlderServer) {
  struct Case {
    std::string name;
    FakeResponse answer;
    std::optional<std::string> nonce;
    std::string error;  // empty: no error
  };
  const std::vector<Case> cases = {
      {"nonce", {200, R"({"nonce":"ab12","expires_in":300})"}, "ab12", ""},
      {"older server", {404, R"({"error":"not found"})"}, std::nullopt, ""},
      {"older server, plain text", {404, "404 page not found"}, std::nullopt, ""},
      {"signed out", {401, R"({"error":"invalid token"})"}, std::nullopt, "invalid token"},
      {"failing", {502, "bad gateway"}, std::nullopt, "POST /devices/challenge: status 502"},
      {"no nonce", {200, R"({"expires_in":300})"}, std::nullopt, "cannot decode device challenge: no \"nonce\""},
      {"nonce a number",
       {200, R"({"nonce":7})"},
       std::nullopt,
       "cannot decode device challenge: \"nonce\" is a JSON number, not a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.Handle("POST", "/devices/challenge", [&](const RecordedRequest&) { return c.answer; });
    Client client(server_.base_url(), "tok");
    auto got = client.DeviceChallenge(ctx_);
    if (!c.error.empty()) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(*got, c.nonce);
  }
}

TEST_F(ClientTest, AnswersAreDecodedIntoRecords) {
  server_.Handle("POST", "/auth/login", [](const RecordedRequest&) {
    return FakeResponse{200, R"({"access_token":"acc","refresh_token":"ref","totp_pending":true,"extra":[1],
      "user":{"id":"u1","email":"a@x.io","display_name":"Ann","totp_enabled":true,"plan":"pro"}})"};
  });
  server_.Handle("POST", "/auth/refresh", [](const RecordedRequest&) {
    return FakeResponse{200, R"({"access_token":"acc2","refresh_token":"ref2"})"};
  });
  server_.Handle("POST", "/devices", [](const RecordedRequest&) {
    return FakeResponse{201, R"({"id":"d1","user_id":"u1","name":"mac","username":"ann","platform":"darwin",
      "syncthing_device_id":"S1","agent_version":"0.4.21","last_seen_at":"2026-03-01T10:00:00.5Z"})"};
  });
  server_.Handle("GET", "/devices", [](const RecordedRequest&) {
    return FakeResponse{200, R"({"devices":[
      {"id":"d1","name":"seen","last_seen_at":"2026-03-01T10:00:00+02:00"},
      {"id":"d2","name":"never","last_seen_at":null},
      {"id":"d3","name":"missing"}]})"};
  });
  server_.Handle("GET", "/contacts", [](const RecordedRequest&) {
    return FakeResponse{200, R"({"contacts":[{"id":"c1","email":"b@x.io","display_name":"Bo",
      "added_at":"2026-02-01T08:30:00Z","mutual":true},{"id":"c2","email":"c@x.io","mutual":false}]})"};
  });
  server_.Handle("GET", "/contacts/online", [](const RecordedRequest&) {
    return FakeResponse{200, R"({"online":["c1","c9"]})"};
  });
  Client client(server_.base_url(), "tok");

  auto login = client.Login(ctx_, "a@x.io", "pw");
  ASSERT_TRUE(login.ok()) << login.error().message();
  EXPECT_EQ(login->access_token, "acc");
  EXPECT_EQ(login->refresh_token, "ref");
  EXPECT_TRUE(login->totp_pending);
  EXPECT_EQ(login->user.id, "u1");
  EXPECT_EQ(login->user.email, "a@x.io");
  EXPECT_EQ(login->user.display_name, "Ann");
  EXPECT_TRUE(login->user.totp_enabled);

  auto tokens = client.RefreshToken(ctx_, "ref");
  ASSERT_TRUE(tokens.ok()) << tokens.error().message();
  EXPECT_EQ(tokens->access, "acc2");
  EXPECT_EQ(tokens->refresh, "ref2");

  auto device = client.RegisterDevice(ctx_, "S1");
  ASSERT_TRUE(device.ok()) << device.error().message();
  EXPECT_EQ(device->id, "d1");
  EXPECT_EQ(device->user_id, "u1");
  EXPECT_EQ(device->name, "mac");
  EXPECT_EQ(device->username, "ann");
  EXPECT_EQ(device->platform, "darwin");
  EXPECT_EQ(device->syncthing_device_id, "S1");
  EXPECT_EQ(device->agent_version, "0.4.21");
  EXPECT_EQ(device->last_seen_at, Time("2026-03-01T10:00:00.5Z"));

  auto devices = client.ListDevices(ctx_);
  ASSERT_TRUE(devices.ok()) << devices.error().message();
  ASSERT_EQ(devices->size(), 3u);
  EXPECT_EQ((*devices)[0].last_seen_at, Time("2026-03-01T08:00:00Z"));
  EXPECT_EQ((*devices)[1].name, "never");
  EXPECT_EQ((*devices)[1].last_seen_at, std::nullopt);
  EXPECT_EQ((*devices)[2].last_seen_at, std::nullopt);

  auto contacts = client.ListContacts(ctx_);
  ASSERT_TRUE(contacts.ok()) << contacts.error().message();
  ASSERT_EQ(contacts->size(), 2u);
  EXPECT_EQ((*contacts)[0].id, "c1");
  EXPECT_EQ((*contacts)[0].email, "b@x.io");
  EXPECT_EQ((*contacts)[0].display_name, "Bo");
  EXPECT_EQ((*contacts)[0].added_at, Time("2026-02-01T08:30:00Z"));
  EXPECT_TRUE((*contacts)[0].mutual);
  EXPECT_EQ((*contacts)[1].display_name, "");
  EXPECT_FALSE((*contacts)[1].mutual);

  auto online = client.OnlineContacts(ctx_);
  ASSERT_TRUE(online.ok()) << online.error().message();
  EXPECT_EQ(*online, (std::vector<std::string>{"c1", "c9"}));
}

TEST_F(ClientTest, ListsMissingFromTheAnswerAreEmpty) {
  server_.Handle("GET", "*", [](const RecordedRequest&) { return FakeResponse{200, R"({"devices":null})"}; });
  Client client(server_.base_url(), "tok");
  auto devices = client.ListDevices(ctx_);
  ASSERT_TRUE(devices.ok()) << devices.error().message();
  EXPECT_TRUE(devices->empty());
  auto contacts = client.ListContacts(ctx_);
  ASSERT_TRUE(contacts.ok()) << contacts.error().message();
  EXPECT_TRUE(contacts->empty());
}

TEST_F(ClientTest, FailingStatusesGiveTheDesignedTexts) {
  struct Case {
    std::string name;
    std::function<Status(Client&)> call;
    std::string method;
    std::string path;
    FakeResponse answer;
    std::string want;
  };
  auto ok = [](auto result) { return result.ok() ? base::Ok() : Status(result.error()); };
  const std::string html = "<html><body>Internal Server Error</body></html>";
  const std::vector<Case> cases = {
      {"server message is the whole text",
       [&](Client& c) { return ok(c.Login(ctx_, "a@x.io", "bad")); },
       "POST",
       "/auth/login",
       {401, R"({"error":"invalid email or password"})"},
       "invalid email or password"},
      {"message followed by more output",
       [&](Client& c) { return c.Heartbeat(ctx_, "d1"); },
       "PUT",
       "/heartbeat/d1",
       {404, "{\"error\":\"unknown device\"}\n"},
       "unknown device"},
      {"HTML body",
       [&](Client& c) { return ok(c.RegisterDevice(ctx_, "S1")); },
       "POST",
       "/devices",
       {500, html, "text/html"},
       "POST /devices: status 500"},
      {"empty message",
       [&](Client& c) { return c.AddContact(ctx_, "b@x.io"); },
       "POST",
       "/contacts",
       {400, R"({"error":""})"},
       "POST /contacts: status 400"},
      {"message not a string",
       [&](Client& c) { return ok(c.RefreshToken(ctx_, "r")); },
       "POST",
       "/auth/refresh",
       {401, R"({"error":{"code":7}})"},
       "POST /auth/refresh: status 401"},
      {"no body",
       [&](Client& c) { return c.Register(ctx_, "a@x.io", "pw", "Ann"); },
       "POST",
       "/auth/register",
       {409, ""},
       "POST /auth/register: status 409"},
      {"GET ignores the message",
       [&](Client& c) { return ok(c.ListContacts(ctx_)); },
       "GET",
       "/contacts",
       {404, R"({"error":"not here"})"},
       "GET /contacts: status 404"},
      {"GET devices",
       [&](Client& c) { return ok(c.ListDevices(ctx_)); },
       "GET",
       "/devices",
       {502, html, "text/html"},
       "GET /devices: status 502"},
      {"GET online",
       [&](Client& c) { return ok(c.OnlineContacts(ctx_)); },
       "GET",
       "/contacts/online",
       {503, ""},
       "GET /contacts/online: status 503"},
      {"GET with header",
       [&](Client& c) { return ok(c.PendingCommands(ctx_, "E")); },
       "GET",
       "/devices/commands",
       {401, R"({"error":"expired"})"},
       "GET /devices/commands: status 401"},
  };

  Client client(server_.base_url(), "tok");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.Handle(c.method, c.path, [&](const RecordedRequest&) { return c.answer; });
    Status st = c.call(client);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message(), c.want);
    EXPECT_TRUE(base::Is(st.error(), ErrorKind::kHttpStatus));
    EXPECT_EQ(base::HttpStatusOf(st.error()), c.answer.status);
  }
}

TEST_F(ClientTest, SuccessBodiesAreDecodedOnlyWhenAResultIsAsked) {
  struct Case {
    std::string name;
    std::function<Status(Client&)> call;
    std::string body;
    bool want_ok;
  };
  auto ok = [](auto result) { return result.ok() ? base::Ok() : Status(result.error()); };
  const std::vector<Case> cases = {
      {"register with empty body", [&](Client& c) { return c.Register(ctx_, "a", "p", "n"); }, "", false},
      {"register with an array", [&](Client& c) { return c.Register(ctx_, "a", "p", "n"); }, "[1,2]", false},
      {"register with an object", [&](Client& c) { return c.Register(ctx_, "a", "p", "n"); }, R"({"id":"u1"})", true},
      {"login with HTML", [&](Client& c) { return ok(c.Login(ctx_, "a", "p")); }, "<html></html>", false},
      {"login with a token of the wrong type", [&](Client& c) { return ok(c.Login(ctx_, "a", "p")); },
       R"({"access_token":5})", false},
      {"login with a user of the wrong type", [&](Client& c) { return ok(c.Login(ctx_, "a", "p")); },
       R"({"access_token":"a","user":"ann"})", false},
      {"device with a bad time", [&](Client& c) { return ok(c.RegisterDevice(ctx_, "S")); },
       R"({"id":"d","last_seen_at":"yesterday"})", false},
      {"devices not an array", [&](Client& c) { return ok(c.ListDevices(ctx_)); }, R"({"devices":{}})", false},
      {"online with a number", [&](Client& c) { return ok(c.OnlineContacts(ctx_)); }, R"({"online":["a",3]})", false},
      {"folders not json", [&](Client& c) { return ok(c.ListFolders(ctx_)); }, "not json", false},
      {"folder not an object", [&](Client& c) { return ok(c.GetFolder(ctx_, "f1")); }, "[]", false},
      {"heartbeat reads no body", [&](Client& c) { return c.Heartbeat(ctx_, "d"); }, "<html>", true},
      {"add contact reads no body", [&](Client& c) { return c.AddContact(ctx_, "b"); }, "<html>", true},
      {"logout reads no body", [&](Client& c) { return c.Logout(ctx_, "r"); }, "", true},
  };

  Client client(server_.base_url(), "tok");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.Handle("*", "*", [&](const RecordedRequest&) { return FakeResponse{200, c.body}; });
    Status st = c.call(client);
    EXPECT_EQ(st.ok(), c.want_ok) << (st.ok() ? "" : st.error().message());
    if (!st.ok()) {
      EXPECT_FALSE(st.error().message().empty());
      EXPECT_FALSE(base::Is(st.error(), ErrorKind::kHttpStatus));
    }
  }
}

// The folder pass and the network-share schedule read these lists leniently, as they always have:
// an odd entry or member reads as empty and costs no more than itself.
TEST_F(ClientTest, ListsDecodeIntoRecords) {
  server_.Handle("GET", "/folders", [](const RecordedRequest&) {
    return FakeResponse{200, R"json({"folders":[7,{"id":"f1","label":"Docs","syncthing_id":"abc","permission":5,
      "device_paths":[{"device_id":"d1","local_path":"/p"},"x",{"device_id":"d2","syncthing_device_id":"S2",
      "name":"Bob (Mac)"}]}]} trailing)json"};
  });
  server_.Handle("GET", "/devices/commands", [](const RecordedRequest&) {
    return FakeResponse{200, R"({"commands":["upgrade",3,"x"]})"};
  });
  server_.Handle("GET", "/nas/n1", [](const RecordedRequest&) { return FakeResponse{200, R"({"smb_password":"s"})"}; });
  Client client(server_.base_url(), "tok");

  auto folders = client.ListFolders(ctx_);
  ASSERT_TRUE(folders.ok()) << folders.error().message();
  ASSERT_EQ(folders->size(), 1u);
  const Folder& f = (*folders)[0];
  EXPECT_EQ(f.id, "f1");
  EXPECT_EQ(f.label, "Docs");
  EXPECT_EQ(f.syncthing_id, "abc");
  EXPECT_EQ(f.permission, "");
  ASSERT_EQ(f.device_paths.size(), 2u);
  EXPECT_EQ(f.device_paths[0].local_path, "/p");
  EXPECT_EQ(f.device_paths[0].syncthing_device_id, std::nullopt);
  EXPECT_EQ(f.device_paths[1].syncthing_device_id, "S2");
  EXPECT_EQ(f.device_paths[1].name, "Bob (Mac)");
  EXPECT_TRUE(f.KnowsMembers());

  auto commands = client.PendingCommands(ctx_, "E");
  ASSERT_TRUE(commands.ok()) << commands.error().message();
  EXPECT_THAT(*commands, ElementsAre("upgrade", "x"));
  auto password = client.NasPassword(ctx_, "n1");
  ASSERT_TRUE(password.ok()) << password.error().message();
  EXPECT_EQ(*password, "s");
}

// A port that refuses connections: bound, so nobody else takes it, but not listening.
class RefusingPort {
 public:
  RefusingPort() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    EXPECT_EQ(getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    port_ = ntohs(addr.sin_port);
  }
  ~RefusingPort() { close(fd_); }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST_F(ClientTest, UnreachableServer) {
  RefusingPort nobody;
  const std::string base = nobody.base_url();
  Client client(base, "tok");

  Status heartbeat = client.Heartbeat(ctx_, "d1");
  ASSERT_FALSE(heartbeat.ok());
  EXPECT_TRUE(heartbeat.error().message().starts_with("cannot reach server at " + base + ": "))
      << heartbeat.error().message();
  EXPECT_GT(heartbeat.error().message().size(), ("cannot reach server at " + base + ": ").size());
  EXPECT_TRUE(base::Is(heartbeat.error(), ErrorKind::kTransport));

  auto devices = client.ListDevices(ctx_);
  ASSERT_FALSE(devices.ok());
  EXPECT_TRUE(devices.error().message().starts_with("GET /devices: ")) << devices.error().message();
  EXPECT_TRUE(base::Is(devices.error(), ErrorKind::kTransport));

  auto commands = client.PendingCommands(ctx_, "E");
  ASSERT_FALSE(commands.ok());
  EXPECT_TRUE(commands.error().message().starts_with("GET /devices/commands: ")) << commands.error().message();
}

TEST_F(ClientTest, MalformedBaseURLIsReturnedUnchanged) {
  Client client("http://bad host", "tok");
  Status st = client.Heartbeat(ctx_, "d1");
  ASSERT_FALSE(st.ok());
  EXPECT_FALSE(st.error().message().starts_with("cannot reach server")) << st.error().message();
  EXPECT_NE(st.error().message().find("http://bad host/heartbeat/d1"), std::string::npos) << st.error().message();
  auto devices = client.ListDevices(ctx_);
  ASSERT_FALSE(devices.ok());
  EXPECT_FALSE(devices.error().message().starts_with("GET /devices")) << devices.error().message();
}

TEST_F(ClientTest, SlowServerHitsTheRequestTimeout) {
  Gate release;
  FakeHttpServer server;  // after the gate: it joins the handler that waits on it
  server.Handle("*", "*", [&](const RecordedRequest&) {
    release.Wait();
    return FakeResponse{200, "{}"};
  });
  OpenOnExit unblock{release};
  Client client(server.base_url(), "tok", 300ms);

  auto start = base::Clock::now();
  Status st = client.Heartbeat(ctx_, "d1");
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().message().starts_with("cannot reach server at " + server.base_url() + ": "))
      << st.error().message();
  EXPECT_TRUE(base::Is(st.error(), ErrorKind::kDeadlineExceeded));

  auto get = client.ListDevices(ctx_);
  ASSERT_FALSE(get.ok());
  EXPECT_TRUE(get.error().message().starts_with("GET /devices: ")) << get.error().message();
  EXPECT_TRUE(base::Is(get.error(), ErrorKind::kDeadlineExceeded));
  EXPECT_LT(base::Clock::now() - start, 20s);
}

TEST_F(ClientTest, CancellingTheContextAbortsLikeAnUnreachableServer) {
  Gate arrived;
  Gate release;
  FakeHttpServer server;  // after the gates: it joins the handler that waits on them
  server.Handle("*", "*", [&](const RecordedRequest&) {
    arrived.Open();
    release.Wait();
    return FakeResponse{200, "{}"};
  });
  OpenOnExit unblock{release};
  Client client(server.base_url(), "tok");
  auto ctx = base::WithCancel(ctx_);
  std::thread canceller([&] {
    if (arrived.Wait()) ctx->Cancel();
  });

  auto login = client.Login(ctx, "a@x.io", "pw");
  canceller.join();
  ASSERT_FALSE(login.ok());
  EXPECT_EQ(login.error().message(), "cannot reach server at " + server.base_url() + ": context canceled");
  EXPECT_TRUE(base::Is(login.error(), ErrorKind::kCanceled));
}

// Base URL and token are swapped while requests run: every request must use a whole base URL and
// a whole token as some setter wrote them, never a mix of bytes or a half-replaced string.
TEST_F(ClientTest, BaseAndTokenReplacedWhileRequestsRun) {
  FakeHttpServer other;
  std::atomic<int> at_first{0}, at_other{0};
  base::Mutex seen_mu;
  std::set<std::string> seen_auth;
  auto record = [&](std::atomic<int>& counter) {
    return [&](const RecordedRequest& r) {
      counter++;
      base::MutexLock lock(seen_mu);
      seen_auth.insert(r.Header("Authorization"));
      return FakeResponse{200, "{}"};
    };
  };
  server_.Handle("PUT", "/heartbeat/d1", record(at_first));
  other.Handle("PUT", "/heartbeat/d1", record(at_other));

  const std::string short_token = "s";
  const std::string long_token(4000, 'L');
  Client client(server_.base_url(), short_token);
  const std::set<std::string> bases = {server_.base_url(), other.base_url()};

  std::atomic<bool> stop{false};
  std::atomic<int> bad_reads{0};
  std::thread swapper([&] {
    for (int i = 0; !stop; i++) {
      client.SetBaseURL(i % 2 ? other.base_url() : server_.base_url());
      client.SetToken(i % 3 ? long_token : short_token);
      if (!bases.count(client.BaseURL())) bad_reads++;
    }
  });
  constexpr int kThreads = 3, kRequests = 150;
  std::atomic<int> failures{0};
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; t++) {
    senders.emplace_back([&] {
      for (int i = 0; i < kRequests; i++) {
        if (!client.Heartbeat(ctx_, "d1").ok()) failures++;
      }
    });
  }
  for (auto& s : senders) s.join();
  stop = true;
  swapper.join();

  EXPECT_EQ(failures, 0);
  EXPECT_EQ(bad_reads, 0);
  EXPECT_EQ(at_first + at_other, kThreads * kRequests);
  const std::set<std::string> tokens = {"Bearer " + short_token, "Bearer " + long_token};
  EXPECT_FALSE(seen_auth.empty());
  for (const auto& auth : seen_auth) EXPECT_TRUE(tokens.count(auth)) << auth.size() << " bytes: " << auth.substr(0, 40);

  client.SetBaseURL(other.base_url());
  EXPECT_EQ(client.BaseURL(), other.base_url());
}

TEST(OsUsernameTest, FirstNonEmptyVariableWins) {
  struct Case {
    std::optional<std::string> username, user, logname;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"u1", "u2", "u3", "u1"},
      {"", "u2", "u3", "u2"},
      {std::nullopt, std::nullopt, "u3", "u3"},
      {"", "", "", ""},
      {std::nullopt, std::nullopt, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    ScopedEnv a("USERNAME", c.username), b("USER", c.user), d("LOGNAME", c.logname);
    EXPECT_EQ(OsUsername(), c.want);
  }
}

}  // namespace
}  // namespace tavrin::api
