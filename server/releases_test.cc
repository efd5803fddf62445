// Making signed releases, refusals, serving only the published files, and where the releases,
// data and key directories may lie.
#include "server/releases.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>

#include "server/crypto.h"
#include "server/server_fixture.h"
#include "server/server_process.h"
#include "server/tcp_test_client.h"
#include "testing/eventually.h"
#include "testing/process_state.h"

namespace tavrin::server {
namespace {

using base::Json;

class ReleaseTest : public ::testing::Test {
 protected:
  ReleaseOptions Options() {
    testing::WriteFile(dir_.Join("in/mac"), "mac executable", 0755);
    testing::WriteFile(dir_.Join("in/linux"), std::string(100000, 'L'), 0755);
    ReleaseOptions o;
    o.key_dir = dir_.Join("keys");
    o.out_dir = dir_.Join("out");
    o.version = "0.4.22";
    o.url_base = "https://downloads.example/releases/";
    o.executables = {{"darwin/amd64", dir_.Join("in/mac")}, {"linux/amd64", dir_.Join("in/linux")}};
    o.released_at = std::chrono::system_clock::time_point(std::chrono::seconds(1714557600));
    return o;
  }
  testing::TempDir dir_;
};

TEST_F(ReleaseTest, WritesASignedManifestBesideTheExecutables) {
  auto made = MakeRelease(Options());
  ASSERT_TRUE(made.ok()) << made.error().message();
  std::string text = testing::ReadFile(dir_.Join("out/version.json"));
  auto manifest = base::ParseJSON(text);
  ASSERT_TRUE(manifest.ok()) << text;
  Json& m = *manifest;
  EXPECT_EQ(m["version"], "0.4.22");
  EXPECT_EQ(m["released_at"], "2024-05-01T10:00:00Z");
  // What the updater reads: a URL string per platform.
  EXPECT_EQ(m["platforms"]["darwin/amd64"], "https://downloads.example/releases/tavrin-agent-darwin-amd64");
  EXPECT_EQ(m["platforms"]["linux/amd64"], "https://downloads.example/releases/tavrin-agent-linux-amd64");
  EXPECT_EQ(m["files"]["darwin/amd64"]["sha256"], Sha256Hex("mac executable"));
  EXPECT_EQ(m["files"]["darwin/amd64"]["size"], 14);
  EXPECT_EQ(m["files"]["linux/amd64"]["size"], 100000);

  EXPECT_EQ(testing::ReadFile(dir_.Join("out/tavrin-agent-darwin-amd64")), "mac executable");
  EXPECT_EQ(testing::FileMode(dir_.Join("out/tavrin-agent-linux-amd64")), 0755);
  EXPECT_EQ(testing::FileMode(dir_.Join("keys/release.key")), 0600);

  std::string pub = testing::ReadFile(dir_.Join("keys/release.pub"));
  ASSERT_FALSE(pub.empty());
  EXPECT_TRUE(VerifyManifest(text, pub).ok());

  // Any change to what the signature covers is caught.
  const std::vector<std::pair<std::string, Json>> tampered = {
      {"/version", "9.9.9"},
      {"/platforms/darwin~1amd64", "https://evil.example/x"},
      {"/files/linux~1amd64/sha256", Sha256Hex("other")},
      {"/released_at", "2030-01-01T00:00:00Z"},
  };
  for (const auto& [pointer, value] : tampered) {
    SCOPED_TRACE(pointer);
    Json copy = m;
    copy[Json::json_pointer(pointer)] = value;
    EXPECT_FALSE(VerifyManifest(base::EncodeJSON(copy), pub).ok());
  }
  // Another key does not verify it.
  {
    testing::TempDir other;
    auto key = SigningKey::LoadOrCreate(other.path());
    ASSERT_TRUE(key.ok());
    EXPECT_FALSE(VerifyManifest(text, key->public_key).ok());
  }

  // A second release reuses the key pair.
  ReleaseOptions next = Options();
  next.version = "0.4.23";
  ASSERT_TRUE(MakeRelease(next).ok());
  EXPECT_EQ(testing::ReadFile(dir_.Join("keys/release.pub")), pub);
  EXPECT_TRUE(VerifyManifest(testing::ReadFile(dir_.Join("out/version.json")), pub).ok());
}

TEST_F(ReleaseTest, Refusals) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> executables;
    std::string version;
  };
  const std::string mac = dir_.Join("in/mac");
  Options();  // writes the inputs
  const std::vector<Case> cases = {
      {"platform without arch", {{"darwin", mac}}, "1.0"},
      {"upper case", {{"Darwin/amd64", mac}}, "1.0"},
      {"three parts", {{"darwin/amd64/x", mac}}, "1.0"},
      {"missing file", {{"darwin/amd64", dir_.Join("in/none")}}, "1.0"},
      {"platform twice", {{"darwin/amd64", mac}, {"darwin/amd64", mac}}, "1.0"},
      {"no version", {{"darwin/amd64", mac}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReleaseOptions o = Options();
    o.out_dir = dir_.Join("out-" + std::to_string(&c - cases.data()));
    o.executables = c.executables;
    o.version = c.version;
    EXPECT_FALSE(MakeRelease(o).ok());
    EXPECT_EQ(testing::ReadFile(o.out_dir + "/version.json"), "");
  }
}

TEST_F(ReleaseTest, KeyDirectoryInsideTheOutputIsRefused) {
  testing::WriteFile(dir_.Join("elsewhere/.keep"), "", 0644);
  testing::WriteFile(dir_.Join("out/.keep"), "", 0644);  // left by an earlier release
  ASSERT_EQ(::symlink(dir_.Join("out").c_str(), dir_.Join("link-to-out").c_str()), 0);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"same directory", dir_.Join("out")},
      {"below it", dir_.Join("out/keys")},
      {"below it, spelled with dots", dir_.Join("elsewhere/../out/./keys")},
      {"through a link", dir_.Join("link-to-out/keys")},
  };
  for (const auto& [name, key_dir] : cases) {
    SCOPED_TRACE(name);
    ReleaseOptions o = Options();
    o.key_dir = key_dir;
    auto made = MakeRelease(o);
    ASSERT_FALSE(made.ok());
    EXPECT_NE(made.error().message().find("inside the output directory"), std::string::npos) << made.error().message();
    EXPECT_EQ(testing::ReadFile(dir_.Join("out/version.json")), "");
    EXPECT_EQ(testing::ReadFile(key_dir + "/release.key"), "");
  }
  // A sibling whose name merely begins like the output's is fine.
  ReleaseOptions o = Options();
  o.key_dir = dir_.Join("out-keys");
  EXPECT_TRUE(MakeRelease(o).ok());
}

class ReleaseServingTest : public ServerTest {
 protected:
  void Configure(ServerOptions& o) override { o.releases_dir = dir_.Join("releases"); }
  // A release of a darwin/amd64 executable into the served folder, its key beside it.
  bool Publish() {
    testing::WriteFile(dir_.Join("in/mac"), "mac executable", 0755);
    ReleaseOptions o;
    o.key_dir = dir_.Join("keys");
    o.out_dir = dir_.Join("releases");
    o.version = "0.4.22";
    o.executables = {{"darwin/amd64", dir_.Join("in/mac")}};
    return MakeRelease(o).ok();
  }
};

TEST_F(ReleaseServingTest, ServesTheManifestAndExecutablesOnly) {
  ASSERT_TRUE(Publish());
  testing::WriteFile(dir_.Join("releases/.hidden"), "no", 0644);
  // What must never leave the folder: a database, a key, an executable the manifest does not list.
  testing::WriteFile(dir_.Join("releases/tavrin.db"), "SQLite format 3", 0600);
  testing::WriteFile(dir_.Join("releases/release.key"), "secret", 0600);
  testing::WriteFile(dir_.Join("releases/tavrin-agent-linux-amd64"), "unlisted", 0755);
  testing::WriteFile(dir_.Join("releases/notes.txt"), "notes", 0644);

  Reply manifest = Call("GET", "/releases/version.json");
  EXPECT_EQ(manifest.status, 200);
  EXPECT_EQ(manifest.body, testing::ReadFile(dir_.Join("releases/version.json")));
  EXPECT_EQ(manifest.Header("Content-Type"), "application/json");
  Reply exe = Call("GET", "/releases/tavrin-agent-darwin-amd64");
  EXPECT_EQ(exe.status, 200);
  EXPECT_EQ(exe.body, "mac executable");

  for (const std::string path :
       {"/releases/none", "/releases/.hidden", "/releases/..%2Fkeys%2Frelease.key", "/releases/%2e%2e", "/releases/",
        "/releases", "/releases/tavrin.db", "/releases/release.key", "/releases/tavrin-agent-linux-amd64",
        "/releases/notes.txt", "/releases/%2E%2E/data/tavrin.db", "/releases/../data/tavrin.db"}) {
    SCOPED_TRACE(path);
    Reply r = Call("GET", path);
    EXPECT_EQ(r.status, 404) << r.body;
  }
}

TEST_F(ReleaseServingTest, PublishedNameThatIsALinkIsNotFollowed) {
  ASSERT_TRUE(Publish());
  std::string exe = dir_.Join("releases/tavrin-agent-darwin-amd64");
  ASSERT_EQ(::unlink(exe.c_str()), 0);
  ASSERT_EQ(::symlink(dir_.Join("keys/release.key").c_str(), exe.c_str()), 0);
  EXPECT_EQ(Call("GET", "/releases/tavrin-agent-darwin-amd64").status, 404);
}

// The downloads are open to anyone, so the two folders must be apart.
TEST(ServerStartTest, RefusesReleasesAndDataInsideOneAnother) {
  testing::TempDir dir;
  testing::WriteFile(dir.Join("real/.keep"), "", 0644);
  ASSERT_EQ(::symlink(dir.Join("real").c_str(), dir.Join("link").c_str()), 0);
  struct Case {
    std::string name;
    std::string data;
    std::string releases;
    bool starts;
  };
  const std::vector<Case> cases = {
      {"releases inside data", dir.Join("a/data"), dir.Join("a/data/releases"), false},
      {"data inside releases", dir.Join("b/releases/data"), dir.Join("b/releases"), false},
      {"the same folder", dir.Join("c/both"), dir.Join("c/both/"), false},
      {"inside through a link", dir.Join("real"), dir.Join("link/releases"), false},
      {"inside, spelled with dots", dir.Join("d/data"), dir.Join("d/x/../data/releases"), false},
      {"siblings with a common prefix", dir.Join("e/data"), dir.Join("e/data-releases"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServerOptions o;
    o.port = 0;
    o.threads = 1;
    o.data_dir = c.data;
    o.releases_dir = c.releases;
    o.password_cost = PasswordCost::Minimum();
    auto server = Server::Start(o);
    EXPECT_EQ(server.ok(), c.starts) << (server.ok() ? "" : server.error().message());
    if (!server.ok()) {
      EXPECT_NE(server.error().message().find("inside the"), std::string::npos);
    }
  }
}

// A release file of the download tests: sparse, with its own offset written every kMarkEvery bytes
// (no multiple of any piece size), so that a piece sent twice, skipped or out of order shows.
constexpr uint64_t kMarkEvery = 61 * 1024;

void WriteMarkedFile(const std::string& path, uint64_t size) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
  for (uint64_t mark = kMarkEvery; mark + 8 <= size; mark += kMarkEvery) {
    ASSERT_EQ(::pwrite(fd, &mark, 8, static_cast<off_t>(mark)), 8);
  }
  ::close(fd);
}

// Whether data is what WriteMarkedFile wrote at offset.
bool IsMarkedContent(uint64_t size, uint64_t offset, const char* data, size_t n) {
  if (n == 0) return true;
  std::vector<char> want(n, 0);
  for (uint64_t mark = offset / kMarkEvery * kMarkEvery; mark < offset + n; mark += kMarkEvery) {
    if (mark == 0 || mark + 8 > size) continue;
    for (uint64_t at = std::max(mark, offset); at < std::min(mark + 8, offset + n); at++) {
      want[at - offset] = static_cast<char>(mark >> (8 * (at - mark)));
    }
  }
  return std::memcmp(want.data(), data, n) == 0;
}

// Twenty clients download a 200 MiB release at once and take it slowly. The server must hold
// a piece of the file per connection, not the file: its resident memory may grow by less than
// 100 MB, and every byte must arrive as it is on disk.
TEST(ReleaseDownloadTest, SlowReadersCostThePieceInFlightNotTheFile) {
  constexpr uint64_t kSize = 200ull << 20;
  constexpr int kReaders = 20;
  constexpr uint64_t kGrowthLimit = 100'000'000;
  // Far past the limit: the server is stopped there, so that a server that does hold whole files
  // fails the test without taking the machine's memory with it.
  constexpr uint64_t kGiveUp = 1ull << 30;
  const std::string name = "tavrin-agent-linux-amd64";

  testing::TempDir dir;
  testing::WriteFile(
      dir.Join("releases/version.json"),
      R"({"version": "0.4.22", "platforms": {"linux/amd64": "http://127.0.0.1/releases/)" + name + "\"}}\n");
  WriteMarkedFile(dir.Join("releases/" + name), kSize);
  if (HasFatalFailure()) return;
  ServerProcess server({"--listen", "127.0.0.1:0", "--data", dir.Join("data"), "--releases", dir.Join("releases")});
  ASSERT_TRUE(server.started());
  const uint16_t port = server.WaitForPort();
  ASSERT_NE(port, 0) << server.Output();
  const pid_t pid = server.process().pid();
  {
    // Once through the code that serves a download, so that the baseline has it paged in.
    TcpPeer warm("127.0.0.1", port);
    ASSERT_TRUE(warm.Send("GET /releases/version.json HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"));
    bool closed = false;
    EXPECT_THAT(warm.ReadToClose(std::chrono::steady_clock::now() + std::chrono::seconds(30), &closed),
                ::testing::StartsWith("HTTP/1.1 200 OK"));
  }
  const uint64_t baseline = testing::ResidentBytes(pid);
  ASSERT_GT(baseline, 0u);
  std::atomic<uint64_t> peak{baseline};
  std::atomic<bool> gave_up{false};
  std::atomic<bool> done{false};
  std::atomic<int> samples{0};
  std::thread watch([&] {
    while (!done) {
      uint64_t rss = testing::ResidentBytes(pid);
      samples++;
      if (rss > peak) peak = rss;
      if (rss > baseline + kGiveUp && !gave_up.exchange(true)) (void)server.process().Signal(SIGKILL);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
  struct Download {
    std::unique_ptr<TcpPeer> peer;
    uint64_t got = 0;
    bool intact = true;
  };
  std::vector<Download> downloads;
  // Apart, so that a failed assertion still ends the watch below.
  auto download = [&] {
    for (int i = 0; i < kReaders; i++) {
      // A small receive buffer: the server meets a slow reader after a few pieces.
      downloads.push_back({std::make_unique<TcpPeer>("127.0.0.1", port, 64 * 1024)});
      ASSERT_TRUE(downloads.back().peer->Send("GET /releases/" + name +
                                              " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"));
    }
    // Every one has its answer begun while the server has the rest of twenty files still to send.
    for (auto& d : downloads) {
      std::string rest;
      std::string head = d.peer->ReadHead(deadline, &rest);
      if (gave_up) return;
      ASSERT_THAT(head, ::testing::StartsWith("HTTP/1.1 200 OK\r\n"));
      ASSERT_THAT(head, ::testing::HasSubstr("Content-Length: " + std::to_string(kSize) + "\r\n"));
      d.intact = IsMarkedContent(kSize, 0, rest.data(), rest.size());
      d.got = rest.size();
    }
    // None reads for a while: the server has twenty downloads stalled on full sockets.
    const int stalled_from = samples;
    EXPECT_TRUE(testing::Eventually([&] { return samples >= stalled_from + 100; }));
    // Then they read on in turns, a little each, until every one has the whole file.
    std::vector<char> buf(256 * 1024);
    for (bool reading = true; reading;) {
      reading = false;
      for (auto& d : downloads) {
        if (d.got >= kSize) continue;
        ssize_t n = d.peer->ReadSome(buf.data(), std::min<uint64_t>(buf.size(), kSize - d.got), deadline);
        if (n <= 0) continue;
        d.intact = d.intact && IsMarkedContent(kSize, d.got, buf.data(), static_cast<size_t>(n));
        d.got += static_cast<uint64_t>(n);
        reading = true;
      }
    }
  };
  download();
  done = true;
  watch.join();
  ASSERT_FALSE(gave_up) << "the server grew by more than " << (kGiveUp >> 20) << " MiB and was stopped";
  for (size_t i = 0; i < downloads.size(); i++) {
    EXPECT_EQ(downloads[i].got, kSize) << "download " << i;
    EXPECT_TRUE(downloads[i].intact) << "download " << i;
  }
  const uint64_t growth = peak - baseline;
  std::printf("[ figures  ] server RSS %.1f MB before, %.1f MB at most during %d downloads of %llu MiB (+%.1f MB)\n",
              baseline / 1e6, peak / 1e6, kReaders, static_cast<unsigned long long>(kSize >> 20), growth / 1e6);
  ::testing::Test::RecordProperty("rss_growth_bytes", std::to_string(growth));
  EXPECT_LT(growth, kGrowthLimit);
}

TEST_F(ServerTest, NoReleasesDirectoryMeansNoDownloads) {
  Reply r = Call("GET", "/releases/version.json");
  EXPECT_EQ(r.status, 404);
  EXPECT_FALSE(r.Error().empty());
}

}  // namespace
}  // namespace tavrin::server
