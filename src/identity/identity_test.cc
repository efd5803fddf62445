// Device IDs checked against the real engine, and proofs made and checked with every kind of key
// an engine may hold.
#include "identity/identity.h"

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/context.h"
#include "base/subprocess.h"
#include "testing/temp_dir.h"
#include "testing/test_certificate.h"

namespace tavrin::identity {
namespace {

std::string Trimmed(std::string s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
  return s;
}

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

constexpr char kNonce[] = "6f1c0d5e2b9a8374a1c3e5f70921b4d6c8e0a2f4b6d8f0a1c3e5b7d9f1a3c5e7";

// Runs the engine with its own HOME, so that nothing of the machine's account is read or made.
std::string Engine(const testing::TempDir& dir, const std::vector<std::string>& args) {
  base::SubprocessOptions o;
  o.program = "/usr/bin/syncthing";
  o.args = args;
  o.inherit_env = false;
  o.env = testing::ChildEnv({{"HOME", dir.path()}, {"STNODEFAULTFOLDER", "1"}, {"PATH", "/usr/bin:/bin"}});
  o.output = base::OutputMode::kCapture;
  auto run = base::Run(*base::Context::Background(), o);
  EXPECT_TRUE(run.ok()) << run.error().message();
  if (!run.ok()) return "";
  EXPECT_TRUE(run->status.Success()) << run->output;
  return run->output;
}

TEST(IdentityTest, DeviceIdIsTheEngines) {
  // Several homes, so that the check characters meet many values.
  for (int i = 0; i < 4; i++) {
    testing::TempDir dir;
    std::string home = dir.Join("engine");
    Engine(dir, {"generate", "--home=" + home});
    std::string engine_says = Trimmed(Engine(dir, {"--device-id", "--home=" + home}));
    ASSERT_EQ(engine_says.size(), 63u) << engine_says;

    auto ours = DeviceIdOfPem(testing::ReadFile(home + "/cert.pem"));
    ASSERT_TRUE(ours.ok()) << ours.error().message();
    EXPECT_EQ(*ours, engine_says);
  }
}

TEST(IdentityTest, ProofFromAnEngineHomeVerifies) {
  testing::TempDir dir;
  std::string home = dir.Join("engine");
  Engine(dir, {"generate", "--home=" + home});
  ASSERT_EQ(testing::ReadFile(home + "/key.pem").rfind("-----BEGIN EC PRIVATE KEY-----", 0), 0u);
  std::string id = Trimmed(Engine(dir, {"--device-id", "--home=" + home}));

  auto proof = Prove(home, kNonce, id);
  ASSERT_TRUE(proof.ok()) << proof.error().message();
  EXPECT_EQ(proof->certificate_pem, testing::ReadFile(home + "/cert.pem"));
  auto st = Verify(proof->certificate_pem, id, kNonce, proof->signature);
  EXPECT_TRUE(st.ok()) << st.error().message();

  // Another engine's home cannot prove this ID.
  std::string other = dir.Join("other");
  Engine(dir, {"generate", "--home=" + other});
  auto wrong = Prove(other, kNonce, id);
  ASSERT_FALSE(wrong.ok());
  EXPECT_NE(wrong.error().message().find("not " + id), std::string::npos) << wrong.error().message();

  auto missing = Prove(dir.Join("none"), kNonce, id);
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().message().find("read engine certificate"), std::string::npos);
}

TEST(IdentityTest, ProveRefusesAKeyThatIsNotTheCertificates) {
  testing::Pem mine = testing::MakeEngineIdentity();
  testing::Pem other = testing::MakeEngineIdentity();
  std::string id = *DeviceIdOfPem(mine.cert);
  auto proof = ProveWith(mine.cert, other.key, kNonce, id);
  ASSERT_FALSE(proof.ok());
  EXPECT_EQ(proof.error().message(), "the key is not the certificate's");
  // Nothing of either key reaches the text.
  EXPECT_EQ(proof.error().message().find("PRIVATE"), std::string::npos);
}

TEST(IdentityTest, EveryKindOfEngineKeyProves) {
  for (const char* kind : {"P-384", "P-256", "RSA", "ED25519"}) {
    SCOPED_TRACE(kind);
    testing::Pem pem = testing::MakeEngineIdentity(kind);
    auto id = DeviceIdOfPem(pem.cert);
    ASSERT_TRUE(id.ok()) << id.error().message();
    auto proof = ProveWith(pem.cert, pem.key, kNonce, *id);
    ASSERT_TRUE(proof.ok()) << proof.error().message();
    auto st = Verify(pem.cert, *id, kNonce, proof->signature);
    EXPECT_TRUE(st.ok()) << st.error().message();
  }
}

TEST(IdentityTest, VerifyRefusesWhatDoesNotProve) {
  testing::Pem victim = testing::MakeEngineIdentity();
  testing::Pem thief = testing::MakeEngineIdentity();
  std::string victim_id = *DeviceIdOfPem(victim.cert);
  std::string thief_id = *DeviceIdOfPem(thief.cert);
  std::string good = ProveWith(victim.cert, victim.key, kNonce, victim_id)->signature;
  std::string thiefs = ProveWith(thief.cert, thief.key, kNonce, thief_id)->signature;
  std::string flipped = good;
  flipped[flipped.size() / 2] = static_cast<char>(flipped[flipped.size() / 2] ^ 1);
  std::string other_nonce = std::string(kNonce).replace(0, 1, "7");

  struct Case {
    const char* name;
    std::string cert;
    std::string id;
    std::string nonce;
    std::string signature;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"thief's own certificate and signature for the victim's ID", thief.cert, victim_id, kNonce, thiefs,
       "the certificate is that of device " + thief_id},
      {"victim's certificate, thief's signature", victim.cert, victim_id, kNonce, thiefs,
       "the signature does not hold"},
      {"signature over another nonce", victim.cert, victim_id, other_nonce, good, "the signature does not hold"},
      {"one bit changed", victim.cert, victim_id, kNonce, flipped, "the signature does not hold"},
      {"signature cut short", victim.cert, victim_id, kNonce, good.substr(0, good.size() - 1),
       "the signature does not hold"},
      {"no signature", victim.cert, victim_id, kNonce, "", "the signature does not hold"},
      {"ID in lower case", victim.cert, Lower(victim_id), kNonce, good,
       "the certificate is that of device " + victim_id},
      {"no certificate", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n", victim_id, kNonce, good,
       "no PEM certificate"},
      {"a key where the certificate goes", victim.key, victim_id, kNonce, good, "no PEM certificate"},
  };
  ASSERT_TRUE(Verify(victim.cert, victim_id, kNonce, good).ok());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = Verify(c.cert, c.id, c.nonce, c.signature);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message(), c.error);
  }
}

}  // namespace
}  // namespace tavrin::identity
