#pragma once

// Password hashes, tokens and row IDs, secrets sealed at rest, and the release signing key.

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tavrin::server {

// Must succeed once before anything below is used.
base::Status InitCrypto();

// argon2id work factors. Interactive is the production setting; Minimum keeps tests fast.
struct PasswordCost {
  unsigned long long ops;
  size_t mem;
  static PasswordCost Interactive();
  static PasswordCost Minimum();
};

// An argon2id hash string ("$argon2id$..."), salt and parameters included.
base::Result<std::string> HashPassword(std::string_view password, PasswordCost cost);
bool VerifyPassword(const std::string& hash, std::string_view password);

std::string Sha256Hex(std::string_view data);

// 32 bytes from the OS secure random source, hex encoded: bearer tokens.
base::Result<std::string> NewToken();
// A random (version 4) UUID: identifiers of rows.
base::Result<std::string> NewId();
// An engine folder ID in the engine's own style: "abcde-fgh12".
base::Result<std::string> NewFolderId();

std::string Base64Encode(std::string_view bytes);
base::Result<std::string> Base64Decode(std::string_view text);

// Authenticated encryption for secrets kept at rest, under a key file in the data directory that
// is created 0600 on first use.
class SecretBox {
 public:
  static base::Result<SecretBox> Open(const std::string& key_path);
  // nonce || ciphertext.
  base::Result<std::string> Seal(std::string_view plain) const;
  base::Result<std::string> Unseal(std::string_view sealed) const;

 private:
  explicit SecretBox(std::string key) : key_(std::move(key)) {}
  std::string key_;
};

// The release signing key pair: ed25519, kept as "release.key" (0600) and "release.pub" in a
// directory, both base64.
struct SigningKey {
  std::string public_key;  // 32 bytes
  std::string secret_key;  // 64 bytes
  static base::Result<SigningKey> LoadOrCreate(const std::string& dir);
  std::string Sign(std::string_view message) const;  // 64-byte detached signature
};
bool VerifySignature(std::string_view public_key, std::string_view message, std::string_view signature);

}  // namespace tavrin::server
