// A folder's version history with two real engines in one network namespace: a file replaced or
// deleted by the other computer is kept as a version here, and restoring it brings its bytes back
// here and there. Run through ctest (netns-run), as root.

#include <dirent.h>
#include <sys/stat.h>

#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/fs.h"
#include "base/http_client.h"
#include "base/json.h"
#include "syncthing/binary.h"
#include "syncthing/client.h"
#include "syncthing/conflicts.h"
#include "syncthing/process.h"
#include "syncthing/state.h"
#include "testing/eventually.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace tavrin::syncthing {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using testing::Eventually;
using testing::TempHome;

constexpr char kFolder[] = "docs";

std::vector<std::string> NetworkInterfaces() {
  std::vector<std::string> names;
  std::istringstream in(testing::ReadFile("/proc/self/net/dev"));
  std::string line;
  while (std::getline(in, line)) {
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    auto start = line.find_first_not_of(' ');
    names.push_back(line.substr(start, colon - start));
  }
  return names;
}

// The file's bytes, or nullopt when it is not there.
std::optional<std::string> Content(const std::string& path) {
  auto text = base::ReadFile(path);
  if (!text.ok()) return std::nullopt;
  return *text;
}

// One engine: its home, API port and sync port on loopback.
struct Engine {
  Engine(const std::string& bin, const std::string& home, int api_port, int sync_port)
      : home(home), api_port(api_port), sync_port(sync_port) {
    EXPECT_TRUE(base::MkdirAll(home, 0700).ok());
    auto k = LoadOrCreateAPIKey(home);
    EXPECT_TRUE(k.ok());
    key = k.ok() ? *k : "";
    process = std::make_unique<Process>(bin, home + "/st", api_port, key);
    client = std::make_unique<Client>(Client::BaseURLForPort(api_port), key);
  }

  // A request of the engine's API that the client has no call for.
  void Call(const base::ContextPtr& ctx, const std::string& method, const std::string& path,
            const nlohmann::json& body = nullptr) const {
    base::HttpClient::Options options;
    options.timeout = 10s;
    options.proxy_from_environment = false;
    base::HttpClient http(options);
    base::HttpRequest req{method, Client::BaseURLForPort(api_port) + path, {{"X-API-Key", key}}, {}};
    if (!body.is_null()) {
      req.headers.Add("Content-Type", "application/json");
      req.body = body.dump();
    }
    auto res = http.Do(*ctx, req);
    ASSERT_TRUE(res.ok()) << res.error().message();
    ASSERT_LT(res->status, 300) << method << " " << path << ": " << res->body;
  }

  std::string home;
  int api_port;
  int sync_port;
  std::string key;
  std::string id;
  std::unique_ptr<Process> process;
  std::unique_ptr<Client> client;
};

class VersionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_THAT(NetworkInterfaces(), ElementsAre("lo")) << "run these tests through ctest (netns-run), as root";
    auto bin = ResolveBinary();
    ASSERT_TRUE(bin.ok()) << bin.error().message();
    a_ = std::make_unique<Engine>(*bin, home_.Join("a"), 8384, 22101);
    b_ = std::make_unique<Engine>(*bin, home_.Join("b"), 8385, 22102);
    for (Engine* e : {a_.get(), b_.get()}) {
      ASSERT_TRUE(e->process->Start(ctx_).ok());
      auto id = e->client->DeviceID(*ctx_);
      ASSERT_TRUE(id.ok()) << id.error().message();
      e->id = *id;
      // Only each other, directly on loopback, and soon after a change.
      e->Call(ctx_, "PATCH", "/rest/config/options",
              {{"listenAddresses", {"tcp://127.0.0.1:" + std::to_string(e->sync_port)}},
               {"relaysEnabled", false},
               {"natEnabled", false},
               {"localAnnounceEnabled", false},
               {"globalAnnounceEnabled", false},
               {"reconnectionIntervalS", 1}});
    }
    for (auto [e, peer] : {std::pair{a_.get(), b_.get()}, std::pair{b_.get(), a_.get()}}) {
      e->Call(ctx_, "POST", "/rest/config/devices",
              {{"deviceID", peer->id},
               {"name", peer == a_.get() ? "A" : "B"},
               {"addresses", {"tcp://127.0.0.1:" + std::to_string(peer->sync_port)}}});
      ASSERT_TRUE(base::MkdirAll(Dir(*e), 0750).ok());
      // Added as the agent adds folders: with its versioning.
      ASSERT_TRUE(e->client->AddFolder(*ctx_, kFolder, "Docs", Dir(*e)).ok());
      ASSERT_TRUE(e->client->AddDeviceToFolder(*ctx_, kFolder, peer->id).ok());
    }
  }

  void TearDown() override {
    for (Engine* e : {a_.get(), b_.get()}) {
      if (e != nullptr) e->process.reset();
    }
  }

  static std::string Dir(const Engine& e) { return e.home + "/Docs"; }

  // Written and scanned at once, rather than waiting for the engine's watcher.
  void Write(const Engine& e, const std::string& name, const std::string& content) {
    testing::WriteFile(Dir(e) + "/" + name, content);
    e.Call(ctx_, "POST", std::string("/rest/db/scan?folder=") + kFolder);
  }

  std::vector<VersionedFile> Versions(const Engine& e) {
    auto files = e.client->FolderVersions(*ctx_, kFolder);
    EXPECT_TRUE(files.ok()) << files.error().message();
    return files.ok() ? *files : std::vector<VersionedFile>{};
  }

  // The versions of one file, newest first.
  std::vector<FileVersion> VersionsOf(const Engine& e, const std::string& path) {
    for (auto& f : Versions(e)) {
      if (f.path == path) return f.versions;
    }
    return {};
  }

  TempHome home_;
  base::ContextPtr ctx_ = base::Context::Background();
  testing::LogCapture log_;
  std::unique_ptr<Engine> a_;
  std::unique_ptr<Engine> b_;
};

TEST_F(VersionsTest, ReplacedAndDeletedFilesAreKeptAndRestored) {
  auto cfg = b_->client->GetConfig(*ctx_);
  ASSERT_TRUE(cfg.ok());
  ASSERT_EQ(cfg->folders.size(), 2u);  // the engine's own "default" and ours
  const FolderConfig& docs = cfg->folders[0].id == kFolder ? cfg->folders[0] : cfg->folders[1];
  EXPECT_EQ(docs.versioning_type, "staggered");
  EXPECT_EQ(KeepDays(docs), kDefaultKeepDays);

  const std::string on_a = Dir(*a_) + "/notes/report.txt";
  const std::string on_b = Dir(*b_) + "/notes/report.txt";
  ASSERT_TRUE(base::MkdirAll(Dir(*a_) + "/notes", 0750).ok());
  testing::WriteFile(Dir(*a_) + "/old.txt", "kept for a while");
  Write(*a_, "notes/report.txt", "first draft");
  ASSERT_TRUE(Eventually([&] { return Content(on_b) == "first draft"; }, 90s)) << "never synced to B";
  EXPECT_TRUE(Versions(*b_).empty());

  // Replaced on A: B keeps what it had as a version, under the engine's naming.
  Write(*a_, "notes/report.txt", "second, longer draft");
  ASSERT_TRUE(Eventually([&] { return Content(on_b) == "second, longer draft"; }, 60s));
  std::vector<FileVersion> kept;
  ASSERT_TRUE(Eventually([&] { return (kept = VersionsOf(*b_, "notes/report.txt")).size() == 1; }, 30s));
  EXPECT_EQ(kept[0].size, 11);
  EXPECT_FALSE(kept[0].version_time.empty());
  EXPECT_FALSE(kept[0].mod_time.empty());

  // Restored on B: its bytes come back on B, the replacing version is kept in turn (the staggered
  // versioning keeps one version per 30 s in the first hour, so it takes the older one's place),
  // and A follows.
  ASSERT_TRUE(b_->client->RestoreVersion(*ctx_, kFolder, "notes/report.txt", kept[0].version_time).ok());
  EXPECT_EQ(Content(on_b), "first draft");
  auto newest = [&] {
    auto v = VersionsOf(*b_, "notes/report.txt");
    return v.empty() ? FileVersion{} : v[0];
  };
  EXPECT_EQ(newest().size, 20);
  ASSERT_TRUE(Eventually([&] { return Content(on_a) == "first draft"; }, 60s)) << "the restore never reached A";

  // Deleted on A: gone on B, listed there, and restored from B on both. Another file: the staggered
  // versioning would keep only one of two versions of one file made within 30 s.
  const std::string old_on_a = Dir(*a_) + "/old.txt";
  const std::string old_on_b = Dir(*b_) + "/old.txt";
  ASSERT_EQ(Content(old_on_b), "kept for a while");
  ASSERT_EQ(::unlink(old_on_a.c_str()), 0);
  a_->Call(ctx_, "POST", std::string("/rest/db/scan?folder=") + kFolder);
  ASSERT_TRUE(Eventually([&] { return !Content(old_on_b).has_value(); }, 60s));
  ASSERT_TRUE(Eventually([&] { return VersionsOf(*b_, "old.txt").size() == 1; }, 30s));
  kept = VersionsOf(*b_, "old.txt");
  EXPECT_EQ(kept[0].size, 16);
  ASSERT_TRUE(b_->client->RestoreVersion(*ctx_, kFolder, "old.txt", kept[0].version_time).ok());
  EXPECT_EQ(Content(old_on_b), "kept for a while");
  ASSERT_TRUE(Eventually([&] { return Content(old_on_a) == "kept for a while"; }, 60s)) << "never back on A";
  EXPECT_TRUE(VersionsOf(*b_, "old.txt").empty());

  // A version that is not there is refused in the engine's words.
  auto refused = b_->client->RestoreVersion(*ctx_, kFolder, "notes/report.txt", "2001-01-01T00:00:00Z");
  EXPECT_FALSE(refused.ok());
}

TEST_F(VersionsTest, VersioningTurnedOffKeepsNothing) {
  ASSERT_TRUE(b_->client->SetFolderVersioning(*ctx_, kFolder, 0).ok());
  auto cfg = b_->client->GetConfig(*ctx_);
  ASSERT_TRUE(cfg.ok());
  for (const auto& f : cfg->folders) {
    if (f.id == kFolder) {
      EXPECT_EQ(KeepDays(f), 0);
    }
  }
  const std::string on_b = Dir(*b_) + "/plain.txt";
  Write(*a_, "plain.txt", "one");
  ASSERT_TRUE(Eventually([&] { return Content(on_b) == "one"; }, 90s)) << "never synced to B";
  Write(*a_, "plain.txt", "two, replaced");
  ASSERT_TRUE(Eventually([&] { return Content(on_b) == "two, replaced"; }, 60s));
  // The engine has no list for a folder without versioning (the agent answers an empty one).
  EXPECT_FALSE(b_->client->FolderVersions(*ctx_, kFolder).ok());
  struct stat st {};
  EXPECT_NE(::stat((Dir(*b_) + "/.stversions/plain.txt").c_str(), &st), 0);
}

// The same file changed on both while they cannot meet: once they do, each lists the one conflict
// within seconds of the engine's copy; resolving "both" on A leaves two readable files on both and
// no conflict on either.
TEST_F(VersionsTest, ConflictsAreFoundThroughTheEngineAndResolved) {
  const std::string on_a = Dir(*a_) + "/report.txt";
  const std::string on_b = Dir(*b_) + "/report.txt";
  Write(*a_, "report.txt", "shared start");
  ASSERT_TRUE(Eventually([&] { return Content(on_b) == "shared start"; }, 90s)) << "never synced to B";

  ConflictWatch watch_a(*a_->client, [&] { return a_->id; });
  ConflictWatch watch_b(*b_->client, [&] { return b_->id; });
  auto watching = base::WithCancel(ctx_);
  // As the agent's events loop does: the walk, then the engine's file events, handed to the watch.
  auto follow = [&](ConflictWatch& watch, const Client& client) {
    watch.WalkFolders(*watching);
    int64_t since = 0;
    while (!watching->Done()) {
      auto events = client.Events(watching, since, {"LocalIndexUpdated", "ItemFinished"}, 5s);
      if (!events.ok()) {
        since = 0;
        if (!watching->Sleep(1s)) return;
        continue;
      }
      for (const auto& e : *events) {
        since = std::max(since, e.id);
        watch.OnEvent(e);
      }
    }
  };
  std::thread run_a([&] { follow(watch_a, *a_->client); });
  std::thread run_b([&] { follow(watch_b, *b_->client); });
  struct Join {
    base::ContextPtr ctx;
    std::thread& a;
    std::thread& b;
    ~Join() {
      ctx->Cancel();
      a.join();
      b.join();
    }
  } join{watching, run_a, run_b};

  for (auto [e, peer] : {std::pair{a_.get(), b_.get()}, std::pair{b_.get(), a_.get()}}) {
    e->Call(ctx_, "PATCH", "/rest/config/devices/" + peer->id, {{"paused", true}});
  }
  ASSERT_TRUE(Eventually(
      [&] {
        auto c = a_->client->ConnectedDevices(*ctx_);
        return c.ok() && c->empty();
      },
      30s));
  Write(*a_, "report.txt", "edited on A");
  // Later, so that B's edit wins and A's becomes the conflict copy.
  ASSERT_TRUE(ctx_->Sleep(1100ms));
  Write(*b_, "report.txt", "edited on B, longer");
  for (auto [e, peer] : {std::pair{a_.get(), b_.get()}, std::pair{b_.get(), a_.get()}}) {
    e->Call(ctx_, "PATCH", "/rest/config/devices/" + peer->id, {{"paused", false}});
  }

  // When the copy is first on each disk, and when each watch first lists it.
  auto copy_in = [](const Engine& e) -> std::string {
    auto d = std::unique_ptr<DIR, int (*)(DIR*)>(::opendir(Dir(e).c_str()), ::closedir);
    if (!d) return {};
    while (dirent* ent = ::readdir(d.get())) {
      std::string name = ent->d_name;
      if (name.find(".sync-conflict-") != std::string::npos) return name;
    }
    return {};
  };
  using Clock = std::chrono::steady_clock;
  std::optional<Clock::time_point> on_disk[2], listed[2];
  std::vector<Conflict> lists[2];
  const Engine* engines[2] = {a_.get(), b_.get()};
  ConflictWatch* watches[2] = {&watch_a, &watch_b};
  ASSERT_TRUE(Eventually(
      [&] {
        for (int i = 0; i < 2; i++) {
          if (!on_disk[i] && !copy_in(*engines[i]).empty()) on_disk[i] = Clock::now();
          if (!listed[i]) {
            auto l = watches[i]->List(*ctx_);
            if (l.ok() && !l->empty()) {
              listed[i] = Clock::now();
              lists[i] = *l;
            }
          }
        }
        return listed[0] && listed[1];
      },
      120s))
      << "not listed on both";
  for (int i = 0; i < 2; i++) {
    ASSERT_TRUE(on_disk[i]);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*listed[i] - *on_disk[i]).count();
    std::fprintf(stderr, "conflict copy on disk to listed on %s: %lld ms\n", i == 0 ? "A" : "B",
                 static_cast<long long>(ms));
    EXPECT_LT(ms, 10000);
    ASSERT_EQ(lists[i].size(), 1u);
    const Conflict& c = lists[i][0];
    EXPECT_EQ(c.folder_id, kFolder);
    EXPECT_EQ(c.folder_label, "Docs");
    EXPECT_EQ(c.path, "report.txt");
    EXPECT_EQ(c.conflict_path, copy_in(*engines[i]));
    EXPECT_EQ(c.size, 11);           // A's edit, the losing one
    EXPECT_EQ(c.original_size, 19);  // B's
    EXPECT_FALSE(c.original_mod_time.empty());
    // The device in the engine's name (1.19) is the one that made the version that won, B's here,
    // though the copy holds A's edit.
    EXPECT_EQ(c.from, i == 0 ? "B" : "this computer");
  }
  EXPECT_EQ(Content(on_a), "edited on B, longer");

  FolderConfig docs;
  docs.id = kFolder;
  docs.label = "Docs";
  docs.path = Dir(*a_);
  auto kept = watch_a.Resolve(*ctx_, docs, lists[0][0].conflict_path, Keep::kBoth);
  ASSERT_TRUE(kept.ok()) << kept.error().message();
  EXPECT_THAT(*kept, ::testing::MatchesRegex(R"(report \(from B, [0-9]{4}-[0-9]{2}-[0-9]{2}\)\.txt)"));
  EXPECT_EQ(Content(Dir(*a_) + "/" + *kept), "edited on A");
  ASSERT_TRUE(Eventually([&] { return Content(Dir(*b_) + "/" + *kept) == "edited on A"; }, 60s));
  ASSERT_TRUE(Eventually([&] { return copy_in(*b_).empty(); }, 60s));
  for (ConflictWatch* w : watches) {
    auto l = w->List(*ctx_);
    ASSERT_TRUE(l.ok());
    EXPECT_TRUE(l->empty());
  }
  EXPECT_EQ(Content(on_b), "edited on B, longer");
}

}  // namespace
}  // namespace tavrin::syncthing
