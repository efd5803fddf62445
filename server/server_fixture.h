#pragma once

// The server tests' fixture: a real tavrin-server on an ephemeral port with its data in a
// temporary directory, a clock the test can move, and small helpers to call it over HTTP. A suite
// whose cases are TEST_P and instantiated with BothStores() runs each case on SQLite and on a
// PostgreSQL schema of its own; TEST_F cases run on SQLite.

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "base/context.h"
#include "base/http_client.h"
#include "base/json.h"
#include "base/random.h"
#include "identity/identity.h"
#include "server/postgres_fixture.h"
#include "server/server.h"
#include "testing/temp_dir.h"
#include "testing/test_certificate.h"

namespace tavrin::server {

struct Reply {
  int status = 0;
  base::Json json;  // null when the body is not JSON
  std::string body;
  base::HttpHeaders headers;

  std::string Error() const { return json.is_object() ? base::StringOr(json, "error") : ""; }
  std::string Header(std::string_view name) const {
    base::HttpResponse r;
    r.headers = headers;
    return r.Header(name);
  }
};

struct TestUser {
  std::string id;
  std::string email;
  std::string password;
  std::string name;
  std::string access;
  std::string refresh;
};

enum class StoreKind { kSqlite, kPostgres };

inline auto BothStores() { return ::testing::Values(StoreKind::kSqlite, StoreKind::kPostgres); }

inline void PrintTo(StoreKind kind, std::ostream* os) { *os << (kind == StoreKind::kSqlite ? "sqlite" : "postgres"); }

inline std::string StoreName(const ::testing::TestParamInfo<StoreKind>& info) {
  return info.param == StoreKind::kSqlite ? "sqlite" : "postgres";
}

class ServerTest : public ::testing::TestWithParam<StoreKind> {
 protected:
  void SetUp() override {
    if (::testing::UnitTest::GetInstance()->current_test_info()->value_param() != nullptr) store_ = GetParam();
    if (store_ == StoreKind::kPostgres) {
      auto pg = TestPostgres::Get();
      ASSERT_TRUE(pg.ok()) << pg.error().message();
      postgres_ = *pg;
      auto uri = postgres_->CreateStore();
      ASSERT_TRUE(uri.ok()) << uri.error().message();
      database_ = *uri;
    }
    StartServer();
  }
  void TearDown() override {
    server_.reset();
    if (!database_.empty()) {
      auto st = postgres_->DropStore(database_);
      EXPECT_TRUE(st.ok()) << st.error().message();
    }
  }

  virtual void Configure(ServerOptions&) {}

  void StartServer() {
    ServerOptions o;
    o.address = "127.0.0.1";
    o.port = 0;
    o.threads = 2;
    o.data_dir = dir_.Join("data");
    o.database = database_;
    o.password_cost = PasswordCost::Minimum();
    o.now = [this] { return std::chrono::system_clock::now() + std::chrono::seconds(offset_.load()); };
    Configure(o);
    auto s = Server::Start(o);
    ASSERT_TRUE(s.ok()) << s.error().message();
    server_ = std::move(*s);
  }

  void RestartServer() {
    server_.reset();
    StartServer();
  }

  // Moves the server's clock forward.
  void Advance(std::chrono::seconds d) { offset_ += d.count(); }

  // Calls go to via_ when set (another instance on the same database), else to server_.
  std::string Url(const std::string& path) const { return (via_.empty() ? server_->BaseURL() : via_) + path; }

  // Sends the body as it is (any text, JSON or not).
  Reply CallRaw(const std::string& method, const std::string& path, const std::string& token,
                std::optional<std::string> body, base::HttpHeaders headers = {}) {
    base::HttpRequest req;
    req.method = method;
    req.url = Url(path);
    req.headers = std::move(headers);
    if (!token.empty()) req.headers.Add("Authorization", "Bearer " + token);
    if (body) {
      req.headers.Add("Content-Type", "application/json");
      req.body = *body;
    }
    auto res = client_.Do(*base::Context::Background(), req);
    Reply out;
    if (!res.ok()) {
      ADD_FAILURE() << method << " " << path << ": " << res.error().message();
      return out;
    }
    out.status = res->status;
    out.body = res->body;
    out.headers = res->headers;
    auto parsed = base::ParseJSON(res->body);
    if (parsed) out.json = *parsed;
    return out;
  }

  // Sends the JSON value, or no body.
  Reply Call(const std::string& method, const std::string& path, const std::string& token = "",
             const std::optional<base::Json>& body = std::nullopt, base::HttpHeaders headers = {}) {
    return CallRaw(method, path, token, body ? std::optional(base::EncodeJSON(*body)) : std::nullopt,
                   std::move(headers));
  }

  TestUser Register(const std::string& email, const std::string& name = "") {
    TestUser u{"", email, "password-" + email, name.empty() ? email.substr(0, email.find('@')) : name, "", ""};
    Reply r = Call("POST", "/auth/register", "",
                   base::Json{{"email", u.email}, {"password", u.password}, {"display_name", name}});
    EXPECT_EQ(r.status, 201) << r.body;
    u.id = base::StringOr(r.json, "id");
    return u;
  }

  void Login(TestUser& u) {
    Reply r = Call("POST", "/auth/login", "",
                   base::Json{{"email", u.email}, {"password", u.password}, {"device_name", "test (darwin)"}});
    ASSERT_EQ(r.status, 200) << r.body;
    u.access = base::StringOr(r.json, "access_token");
    u.refresh = base::StringOr(r.json, "refresh_token");
  }

  TestUser SignUp(const std::string& email, const std::string& name = "") {
    TestUser u = Register(email, name);
    Login(u);
    return u;
  }

  // The engine of the computer a test calls by this label: a key and certificate of its own, made
  // on first use and the same for the rest of the test.
  const testing::Pem& Engine(const std::string& label) {
    auto it = engines_.find(label);
    if (it == engines_.end()) it = engines_.emplace(label, testing::MakeEngineIdentity()).first;
    return it->second;
  }

  // The engine device ID of the labelled computer.
  std::string EngineId(const std::string& label) {
    auto id = identity::DeviceIdOfPem(Engine(label).cert);
    EXPECT_TRUE(id.ok()) << id.error().message();
    return id.ok() ? *id : "";
  }

  // A fresh nonce for the user to prove an engine with.
  std::string Challenge(const TestUser& u) {
    Reply r = Call("POST", "/devices/challenge", u.access);
    EXPECT_EQ(r.status, 200) << r.body;
    return base::StringOr(r.json, "nonce");
  }

  // The registration body of the labelled computer, proven with the nonce (a fresh one when empty).
  base::Json DeviceBody(const TestUser& u, const std::string& label, const std::string& name = "mac",
                        std::string nonce = "") {
    if (nonce.empty()) nonce = Challenge(u);
    const testing::Pem& engine = Engine(label);
    std::string id = EngineId(label);
    auto proof = identity::ProveWith(engine.cert, engine.key, nonce, id);
    EXPECT_TRUE(proof.ok()) << proof.error().message();
    return base::Json{{"name", name},
                      {"username", "user"},
                      {"platform", "darwin"},
                      {"syncthing_device_id", id},
                      {"agent_version", "0.4.21"},
                      {"certificate", engine.cert},
                      {"nonce", nonce},
                      {"signature", proof.ok() ? base::HexEncode(proof->signature) : ""}};
  }

  // Registers the labelled computer for the user, with proof; returns its server ID.
  std::string AddDevice(const TestUser& u, const std::string& label, const std::string& name = "mac") {
    Reply r = Call("POST", "/devices", u.access, DeviceBody(u, label, name));
    EXPECT_TRUE(r.status == 200 || r.status == 201) << r.body;
    return base::StringOr(r.json, "id");
  }

  std::string DatabaseTarget() const { return store_ == StoreKind::kSqlite ? dir_.Join("data/tavrin.db") : database_; }

  // Makes the computers with this engine ID look as if registered before proofs were asked.
  void ForgetProof(const std::string& engine_id) {
    auto db = Db::Open(DatabaseTarget());
    ASSERT_TRUE(db.ok()) << db.error().message();
    (*db)->Sql("UPDATE devices SET proven_at = NULL WHERE syncthing_device_id = ?", engine_id).Run();
    EXPECT_GT((*db)->Changes(), 0);
  }

  // Makes a and b contacts of each other.
  void Befriend(const TestUser& a, const TestUser& b) {
    EXPECT_EQ(Call("POST", "/contacts", a.access, base::Json{{"email", b.email}}).status, 201);
    EXPECT_EQ(Call("POST", "/contacts", b.access, base::Json{{"email", a.email}}).status, 201);
  }

  StoreKind store_ = StoreKind::kSqlite;
  TestPostgres* postgres_ = nullptr;
  std::string database_;  // the PostgreSQL URI; empty on SQLite
  std::string via_;
  std::map<std::string, testing::Pem> engines_;
  testing::TempDir dir_;
  std::atomic<long> offset_{0};
  std::unique_ptr<Server> server_;
  base::HttpClient client_{base::HttpClient::Options{
      .timeout = std::chrono::seconds(30), .proxy_from_environment = false, .follow_redirects = false}};
};

}  // namespace tavrin::server
