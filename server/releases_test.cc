// Making signed releases, refusals, serving only the published files, and where the releases,
// data and key directories may lie.
#include "server/releases.h"

#include <unistd.h>

#include <string>
#include <vector>

#include "server/crypto.h"
#include "server/server_fixture.h"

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

TEST_F(ServerTest, NoReleasesDirectoryMeansNoDownloads) {
  Reply r = Call("GET", "/releases/version.json");
  EXPECT_EQ(r.status, 404);
  EXPECT_FALSE(r.Error().empty());
}

}  // namespace
}  // namespace tavrin::server
