// The server's cryptography on libsodium: argon2id, SHA-256, random tokens and IDs, base64, the
// secret box over the key file, and ed25519 release signatures.
#include "server/crypto.h"

#include <sodium.h>
#include <sys/stat.h>

#include "base/fs.h"
#include "base/random.h"

namespace tavrin::server {

base::Status InitCrypto() {
  if (sodium_init() < 0) return base::Error("libsodium cannot be initialised");
  return base::Ok();
}

PasswordCost PasswordCost::Interactive() {
  return {crypto_pwhash_OPSLIMIT_INTERACTIVE, crypto_pwhash_MEMLIMIT_INTERACTIVE};
}

PasswordCost PasswordCost::Minimum() { return {crypto_pwhash_OPSLIMIT_MIN, crypto_pwhash_MEMLIMIT_MIN}; }

base::Result<std::string> HashPassword(std::string_view password, PasswordCost cost) {
  char out[crypto_pwhash_STRBYTES];
  if (crypto_pwhash_str_alg(out, password.data(), password.size(), cost.ops, cost.mem, crypto_pwhash_ALG_ARGON2ID13) !=
      0) {
    return base::Error("password hashing ran out of memory");
  }
  return std::string(out);
}

bool VerifyPassword(const std::string& hash, std::string_view password) {
  return crypto_pwhash_str_verify(hash.c_str(), password.data(), password.size()) == 0;
}

std::string Sha256Hex(std::string_view data) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(data.data()), data.size());
  return base::HexEncode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

base::Result<std::string> NewToken() {
  auto bytes = base::RandomBytes(32);
  if (!bytes) return bytes.error();
  return base::HexEncode(*bytes);
}

base::Result<std::string> NewId() {
  auto bytes = base::RandomBytes(16);
  if (!bytes) return bytes.error();
  std::string& b = *bytes;
  b[6] = static_cast<char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<char>((b[8] & 0x3f) | 0x80);
  std::string hex = base::HexEncode(b);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

base::Result<std::string> NewFolderId() {
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  auto bytes = base::RandomBytes(10);
  if (!bytes) return bytes.error();
  std::string id;
  for (size_t i = 0; i < bytes->size(); i++) {
    if (i == 5) id += '-';
    // 256 = 7 * 36 + 4: the bias is far too small to matter for an identifier.
    id += kAlphabet[static_cast<unsigned char>((*bytes)[i]) % 36];
  }
  return id;
}

std::string Base64Encode(std::string_view bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

base::Result<std::string> Base64Decode(std::string_view text) {
  std::string out(text.size(), '\0');
  size_t len = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), " \r\n",
                        &len, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0) {
    return base::Error("invalid base64");
  }
  out.resize(len);
  return out;
}

namespace {

// Reads a base64 key file of exactly `size` bytes, or makes one with `generate` when absent.
template <typename Generate>
base::Result<std::string> LoadOrCreateKeyFile(const std::string& path, size_t size, mode_t mode, Generate generate) {
  auto text = base::ReadFile(path);
  if (text) {
    std::string trimmed = *text;
    while (!trimmed.empty() && (trimmed.back() == '\n' || trimmed.back() == '\r')) trimmed.pop_back();
    auto key = Base64Decode(trimmed);
    if (!key || key->size() != size) return base::Errorf("{}: not a key of {} bytes", path, size);
    return *key;
  }
  if (!base::Is(text.error(), base::ErrorKind::kNotFound)) return text.error();
  std::string key = generate();
  if (auto st = base::WriteFile(path, Base64Encode(key) + "\n", mode); !st) return st.error();
  return key;
}

}  // namespace

base::Result<SecretBox> SecretBox::Open(const std::string& key_path) {
  auto key = LoadOrCreateKeyFile(key_path, crypto_secretbox_KEYBYTES, 0600, [] {
    std::string k(crypto_secretbox_KEYBYTES, '\0');
    crypto_secretbox_keygen(reinterpret_cast<unsigned char*>(k.data()));
    return k;
  });
  if (!key) return key.error();
  return SecretBox(std::move(*key));
}

base::Result<std::string> SecretBox::Seal(std::string_view plain) const {
  auto nonce = base::RandomBytes(crypto_secretbox_NONCEBYTES);
  if (!nonce) return nonce.error();
  std::string out = *nonce;
  out.resize(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES + plain.size());
  auto* u = reinterpret_cast<unsigned char*>(out.data());
  crypto_secretbox_easy(u + crypto_secretbox_NONCEBYTES, reinterpret_cast<const unsigned char*>(plain.data()),
                        plain.size(), u, reinterpret_cast<const unsigned char*>(key_.data()));
  return out;
}

base::Result<std::string> SecretBox::Unseal(std::string_view sealed) const {
  if (sealed.size() < crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES) {
    return base::Error("sealed secret too short");
  }
  const auto* u = reinterpret_cast<const unsigned char*>(sealed.data());
  std::string out(sealed.size() - crypto_secretbox_NONCEBYTES - crypto_secretbox_MACBYTES, '\0');
  if (crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(out.data()), u + crypto_secretbox_NONCEBYTES,
                                 sealed.size() - crypto_secretbox_NONCEBYTES, u,
                                 reinterpret_cast<const unsigned char*>(key_.data())) != 0) {
    return base::Error("sealed secret does not open with this server's key");
  }
  return out;
}

base::Result<SigningKey> SigningKey::LoadOrCreate(const std::string& dir) {
  if (auto st = base::MkdirAll(dir, 0700); !st) return st.error();
  std::string pub(crypto_sign_PUBLICKEYBYTES, '\0');
  bool generated = false;
  auto secret = LoadOrCreateKeyFile(base::JoinPath(dir, "release.key"), crypto_sign_SECRETKEYBYTES, 0600, [&] {
    std::string sk(crypto_sign_SECRETKEYBYTES, '\0');
    crypto_sign_keypair(reinterpret_cast<unsigned char*>(pub.data()), reinterpret_cast<unsigned char*>(sk.data()));
    generated = true;
    return sk;
  });
  if (!secret) return secret.error();
  // The public half is part of the secret key; the .pub file is for whoever builds the verifier.
  crypto_sign_ed25519_sk_to_pk(reinterpret_cast<unsigned char*>(pub.data()),
                               reinterpret_cast<const unsigned char*>(secret->data()));
  std::string pub_path = base::JoinPath(dir, "release.pub");
  if (generated || !base::ReadFile(pub_path)) {
    if (auto st = base::WriteFile(pub_path, Base64Encode(pub) + "\n", 0644); !st) return st.error();
  }
  return SigningKey{pub, *secret};
}

std::string SigningKey::Sign(std::string_view message) const {
  std::string sig(crypto_sign_BYTES, '\0');
  crypto_sign_detached(reinterpret_cast<unsigned char*>(sig.data()), nullptr,
                       reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                       reinterpret_cast<const unsigned char*>(secret_key.data()));
  return sig;
}

bool VerifySignature(std::string_view public_key, std::string_view message, std::string_view signature) {
  if (public_key.size() != crypto_sign_PUBLICKEYBYTES || signature.size() != crypto_sign_BYTES) return false;
  return crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(signature.data()),
                                     reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                                     reinterpret_cast<const unsigned char*>(public_key.data())) == 0;
}

}  // namespace tavrin::server
