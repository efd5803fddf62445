// What survives a restart, no password or token in the database files, the key file needed for
// share passwords, and a database of a newer schema refused; on SQLite and PostgreSQL.
#include "server/schema.h"

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "server/crypto.h"
#include "server/server_fixture.h"

namespace tavrin::server {
namespace {

using base::Json;

class StorageTest : public ServerTest {
 protected:
  // Everything the store keeps on disk for the database.
  std::string DatabaseBytes() {
    if (store_ == StoreKind::kSqlite) {
      std::string db = dir_.Join("data/tavrin.db");
      return testing::ReadFile(db) + testing::ReadFile(db + "-wal");
    }
    std::string oid;
    {
      auto db = Db::Open(database_);
      if (!db.ok()) return "";
      (*db)->Exec("CHECKPOINT");
      Query q = (*db)->Sql("SELECT oid FROM pg_database WHERE datname = current_database()");
      if (q.Next()) oid = q.Text(0);
    }
    std::string bytes;
    for (const auto& dir : {postgres_->DataDir() + "/base/" + oid, postgres_->DataDir() + "/pg_wal"}) {
      for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        if (entry.is_regular_file()) bytes += testing::ReadFile(entry.path().string());
      }
    }
    return bytes;
  }
};

TEST_P(StorageTest, RestartKeepsAllData) {
  TestUser ann = SignUp("ann@example.org", "Ann");
  TestUser bob = SignUp("bob@example.org", "Bob");
  Befriend(ann, bob);
  std::string dev = AddDevice(ann, "ANN");
  ASSERT_LT(Call("PUT", "/heartbeat/" + dev, ann.access).status, 300);
  ASSERT_EQ(Call("POST", "/devices/" + dev + "/command", ann.access, Json{{"command", "upgrade"}}).status, 201);
  Reply folder = Call("POST", "/folders", ann.access, Json{{"label", "Photos"}});
  std::string folder_id = folder.json["id"];
  ASSERT_EQ(Call("PUT", "/folder-paths/" + folder_id + "/" + dev, ann.access, Json{{"local_path", "/p"}}).status, 200);
  Reply share = Call("POST", "/folder-shares/" + folder_id, ann.access, Json{{"email", bob.email}});
  ASSERT_EQ(Call("POST", "/folder-invites/" + std::string(share.json["id"]) + "/accept", bob.access).status, 200);
  Reply nas =
      Call("POST", "/nas", ann.access, Json{{"host", "nas.local"}, {"share", "media"}, {"smb_password", "pw1"}});
  std::string nas_id = nas.json["id"];
  Json devices_before = Call("GET", "/devices", ann.access).json;
  Json folders_before = Call("GET", "/folders", ann.access).json;

  RestartServer();

  // Sessions survive: the old tokens still work, and the password still signs in.
  EXPECT_EQ(Call("GET", "/me", ann.access).status, 200);
  Reply refreshed = Call("POST", "/auth/refresh", "", Json{{"refresh_token", bob.refresh}});
  EXPECT_EQ(refreshed.status, 200);
  Login(ann);

  EXPECT_EQ(Call("GET", "/devices", ann.access).json, devices_before);
  EXPECT_FALSE(devices_before["devices"][0]["last_seen_at"].is_null());
  EXPECT_EQ(Call("GET", "/folders", ann.access).json, folders_before);
  EXPECT_EQ(Call("GET", "/devices/commands", ann.access, std::nullopt, {{"X-Agent-Device-Id", EngineId("ANN")}})
                .json["commands"],
            Json{"upgrade"});
  EXPECT_EQ(Call("GET", "/contacts", ann.access).json["contacts"][0]["mutual"], true);
  std::string bob_access = refreshed.json["access_token"];
  EXPECT_EQ(Call("GET", "/folders", bob_access).json["folders"][0]["id"], folder_id);
  EXPECT_EQ(Call("GET", "/nas/" + nas_id, ann.access).json["smb_password"], "pw1");
}

TEST_P(StorageTest, NoPasswordOrTokenInTheDatabaseFiles) {
  TestUser ann = Register("ann@example.org");
  ann.password = "password-ann@example.org";
  Login(ann);
  ASSERT_EQ(Call("POST", "/nas", ann.access,
                 Json{{"host", "nas.local"}, {"share", "media"}, {"smb_password", "smb-Secret-4711"}})
                .status,
            201);

  std::string bytes = DatabaseBytes();
  ASSERT_FALSE(bytes.empty());
  EXPECT_EQ(bytes.find(ann.password), std::string::npos);
  EXPECT_EQ(bytes.find("smb-Secret-4711"), std::string::npos);
  EXPECT_EQ(bytes.find(ann.access), std::string::npos);
  EXPECT_EQ(bytes.find(ann.refresh), std::string::npos);
  // What is there instead: an argon2id hash and the tokens' SHA-256.
  EXPECT_NE(bytes.find("$argon2id$"), std::string::npos);
  EXPECT_NE(bytes.find(Sha256Hex(ann.access)), std::string::npos);

  EXPECT_EQ(testing::FileMode(dir_.Join("data")), 0700);
  if (store_ == StoreKind::kSqlite) {
    EXPECT_EQ(testing::FileMode(dir_.Join("data/tavrin.db")), 0600);
  }
  EXPECT_EQ(testing::FileMode(dir_.Join("data/secret.key")), 0600);
}

TEST_P(StorageTest, KeyFileIsNeededToReadSharePasswords) {
  TestUser ann = SignUp("ann@example.org");
  Reply nas = Call("POST", "/nas", ann.access, Json{{"host", "nas.local"}, {"share", "m"}, {"smb_password", "pw"}});
  std::string id = nas.json["id"];
  server_.reset();
  // Another server key: the sealed password does not open, and that is not hidden.
  ASSERT_EQ(::unlink(dir_.Join("data/secret.key").c_str()), 0);
  StartServer();
  Login(ann);
  EXPECT_EQ(Call("GET", "/nas/" + id, ann.access).status, 500);
  EXPECT_EQ(Call("GET", "/nas", ann.access).json["nas"].size(), 1u);
}

TEST_P(StorageTest, RefusesADatabaseOfANewerSchema) {
  server_.reset();
  {
    auto db = Db::Open(DatabaseTarget());
    ASSERT_TRUE(db.ok());
    SetStoredSchemaVersion(**db, SchemaVersion() + 1);
  }
  ServerOptions o;
  o.port = 0;
  o.data_dir = dir_.Join("data");
  o.database = database_;
  o.password_cost = PasswordCost::Minimum();
  auto s = Server::Start(o);
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.error().message().find("newer"), std::string::npos) << s.error().message();
}

INSTANTIATE_TEST_SUITE_P(Stores, StorageTest, BothStores(), StoreName);

}  // namespace
}  // namespace tavrin::server
