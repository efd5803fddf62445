#pragma once

// The PostgreSQL server the tests use: the one a ctest run started for all of them
// (TAVRIN_TEST_POSTGRES names its state directory, see server/CMakeLists.txt), else one this
// process starts with server/scratch-postgres on first use and stops when it exits. Each test
// gets a schema of its own.

#include <cstdlib>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/random.h"
#include "base/subprocess.h"
#include "server/db.h"
#include "testing/build_paths.h"
#include "testing/temp_dir.h"

namespace tavrin::server {

class TestPostgres {
 public:
  // Starts the server the first time; an error (no PostgreSQL installed) each time after that too.
  static base::Result<TestPostgres*> Get() {
    static base::Result<std::unique_ptr<TestPostgres>> instance = Start();
    if (!instance) return instance.error();
    return instance->get();
  }

  ~TestPostgres() {
    if (own_) (void)base::Run(*base::Context::Background(), Script("stop"));
  }

  // The URI of the server's one database, where a schema of its own (the first on the search
  // path) makes an empty database for a test; "" for the database itself.
  std::string Uri(const std::string& schema = "") const {
    std::string uri = "postgresql:///postgres?host=" + host_ + "&user=tavrin";
    return schema.empty() ? uri : uri + "&options=-c%20search_path%3D" + schema;
  }
  // The server's data directory (base/ holds the database's files).
  std::string DataDir() const { return host_ + "/data"; }

  // A fresh, empty schema, far cheaper than a database (CREATE DATABASE and DROP DATABASE take
  // checkpoints); its URI. Notification channels are shared, which the broker's random instance
  // channels do not mind.
  base::Result<std::string> CreateStore() {
    auto bytes = base::RandomBytes(8);
    if (!bytes) return bytes.error();
    std::string name = "t_" + base::HexEncode(*bytes);
    if (auto st = Admin("CREATE SCHEMA " + name); !st) return st.error();
    return Uri(name);
  }
  base::Status DropStore(const std::string& uri) {
    return Admin("DROP SCHEMA IF EXISTS " + uri.substr(uri.rfind("%3D") + 3) + " CASCADE");
  }

  base::Status Admin(const std::string& sql) const {
    auto db = Db::Open(Uri());
    if (!db) return db.error();
    try {
      (*db)->Exec(sql);
    } catch (const DbError& e) {
      return base::Errorf("{}", e.what());
    }
    return base::Ok();
  }

 private:
  TestPostgres() = default;

  static base::Result<std::unique_ptr<TestPostgres>> Start() {
    std::unique_ptr<TestPostgres> pg(new TestPostgres);
    if (const char* shared = std::getenv("TAVRIN_TEST_POSTGRES"); shared != nullptr && *shared != '\0') {
      pg->state_ = shared;
    } else {
      pg->own_dir_ = std::make_unique<testing::TempDir>();
      pg->state_ = pg->own_dir_->path();
      pg->own_ = true;
      auto run = base::Run(*base::Context::Background(), pg->Script("start"));
      if (!run) return run.error();
      if (!run->status.Success()) {
        pg->own_ = false;
        return base::Errorf("server/scratch-postgres start: {}: {}", run->status.String(), run->output);
      }
    }
    pg->host_ = testing::ReadFile(pg->state_ + "/host");
    while (!pg->host_.empty() && pg->host_.back() == '\n') pg->host_.pop_back();
    if (pg->host_.empty()) return base::Errorf("no PostgreSQL server described in {}/host", pg->state_);
    return pg;
  }

  base::SubprocessOptions Script(const std::string& command) const {
    base::SubprocessOptions o;
    o.program = std::string(testing::kSourceDir) + "/server/scratch-postgres";
    o.args = {command, state_};
    o.output = base::OutputMode::kCapture;
    return o;
  }

  std::unique_ptr<testing::TempDir> own_dir_;
  std::string state_;
  std::string host_;
  bool own_ = false;
};

}  // namespace tavrin::server
