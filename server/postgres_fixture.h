#pragma once

// The PostgreSQL server the tests use: the one a ctest run started for all of them
// (TAVRIN_TEST_POSTGRES names its state directory, see server/CMakeLists.txt), else one this
// process starts with server/scratch-postgres on first use and stops when it exits. Each test
// gets a database of its own.

#include <cstdlib>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/random.h"
#include "base/subprocess.h"
#include "server/db.h"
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

  // The URI of a database on this server.
  std::string Uri(const std::string& name) const {
    return "postgresql:///" + name + "?host=" + host_ + "&user=tavrin";
  }
  // The server's data directory (base/ holds the databases' files).
  std::string DataDir() const { return host_ + "/data"; }

  // A fresh, empty database; its URI.
  base::Result<std::string> CreateDatabase() {
    auto bytes = base::RandomBytes(8);
    if (!bytes) return bytes.error();
    std::string name = "t_" + base::HexEncode(*bytes);
    if (auto st = Admin("CREATE DATABASE " + name); !st) return st.error();
    return Uri(name);
  }
  // Ends its connections (a killed instance's may linger) and drops it.
  base::Status DropDatabase(const std::string& uri) {
    std::string name = uri.substr(uri.find(":///") + 4);
    if (size_t query = name.find('?'); query != std::string::npos) name.resize(query);
    return Admin("DROP DATABASE IF EXISTS " + name + " WITH (FORCE)");
  }

  base::Status Admin(const std::string& sql) const {
    auto db = Db::Open(Uri("postgres"));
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
    o.program = TAVRIN_SCRATCH_POSTGRES;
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
