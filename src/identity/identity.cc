// Device IDs as the engine computes them, and signatures with the engine's key over OpenSSL.
#include "identity/identity.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <array>
#include <memory>

#include <fmt/format.h>

#include "base/fs.h"

namespace tavrin::identity {
namespace {

using base::Error;
using base::Result;

struct FreeBio {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct FreeX509 {
  void operator()(X509* x) const { X509_free(x); }
};
struct FreeKey {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct FreeMdCtx {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using Bio = std::unique_ptr<BIO, FreeBio>;
using Certificate = std::unique_ptr<X509, FreeX509>;
using Key = std::unique_ptr<EVP_PKEY, FreeKey>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, FreeMdCtx>;

constexpr char kBase32[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

// OpenSSL keeps its reasons on a per-thread queue; a failure here must not leave them for the
// next caller to misread.
void ClearErrors() { ERR_clear_error(); }

std::string Base32(const unsigned char* data, size_t n) {
  std::string out;
  unsigned buffer = 0;
  int bits = 0;
  for (size_t i = 0; i < n; i++) {
    buffer = (buffer << 8) | data[i];
    bits += 8;
    while (bits >= 5) {
      out += kBase32[(buffer >> (bits - 5)) & 31];
      bits -= 5;
    }
  }
  if (bits > 0) out += kBase32[(buffer << (5 - bits)) & 31];
  return out;
}

// The engine's Luhn mod 32 over base32 characters: factors 1, 2, 1, ... from the first.
char LuhnCheck(std::string_view group) {
  int factor = 1;
  int sum = 0;
  for (char c : group) {
    int codepoint = (c >= 'A' && c <= 'Z') ? c - 'A' : c - '2' + 26;
    int addend = factor * codepoint;
    factor = factor == 2 ? 1 : 2;
    sum += addend / 32 + addend % 32;
  }
  return kBase32[(32 - sum % 32) % 32];
}

Result<Certificate> ParseCertificate(std::string_view pem) {
  Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return Error("out of memory");
  Certificate cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  ClearErrors();
  if (!cert) return Error("no PEM certificate");
  return cert;
}

Result<std::string> DeviceIdOf(X509* cert) {
  unsigned char* der = nullptr;
  int len = i2d_X509(cert, &der);
  if (len <= 0) {
    ClearErrors();
    return Error("cannot encode the certificate");
  }
  std::string id =
      DeviceIdOfCertificate(std::string_view(reinterpret_cast<const char*>(der), static_cast<size_t>(len)));
  OPENSSL_free(der);
  return id;
}

// SHA-256 for ECDSA and RSA keys; Ed25519 hashes the message itself and takes no digest.
Result<const EVP_MD*> DigestFor(EVP_PKEY* key) {
  switch (EVP_PKEY_get_base_id(key)) {
    case EVP_PKEY_EC:
    case EVP_PKEY_RSA:
      return EVP_sha256();
    case EVP_PKEY_ED25519:
      return static_cast<const EVP_MD*>(nullptr);
    default:
      return Error(fmt::format("unsupported key type {}", EVP_PKEY_get0_type_name(key)));
  }
}

}  // namespace

std::string DeviceIdOfCertificate(std::string_view der) {
  std::array<unsigned char, 32> digest{};
  unsigned int len = 0;
  EVP_Digest(der.data(), der.size(), digest.data(), &len, EVP_sha256(), nullptr);
  std::string b32 = Base32(digest.data(), digest.size());  // 52 characters
  std::string checked;
  for (size_t i = 0; i < 4; i++) {
    std::string_view group = std::string_view(b32).substr(i * 13, 13);
    checked.append(group);
    checked += LuhnCheck(group);
  }
  std::string out;
  for (size_t i = 0; i < checked.size(); i += 7) {
    if (i > 0) out += '-';
    out.append(checked, i, 7);
  }
  return out;
}

Result<std::string> DeviceIdOfPem(std::string_view certificate_pem) {
  auto cert = ParseCertificate(certificate_pem);
  if (!cert) return cert.error();
  return DeviceIdOf(cert->get());
}

std::string ProofMessage(std::string_view nonce, std::string_view device_id) {
  return fmt::format("tavrin device proof\n{}\n{}", nonce, device_id);
}

Result<Proof> ProveWith(std::string_view certificate_pem, std::string_view key_pem, std::string_view nonce,
                        std::string_view device_id) {
  auto cert = ParseCertificate(certificate_pem);
  if (!cert) return cert.error();
  auto id = DeviceIdOf(cert->get());
  if (!id) return id.error();
  if (*id != device_id) return Error(fmt::format("the certificate is that of device {}, not {}", *id, device_id));

  Bio bio(BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size())));
  if (!bio) return Error("out of memory");
  Key key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  ClearErrors();
  if (!key) return Error("no PEM private key");
  if (X509_check_private_key(cert->get(), key.get()) != 1) {
    ClearErrors();
    return Error("the key is not the certificate's");
  }
  auto md = DigestFor(key.get());
  if (!md) return md.error();

  std::string message = ProofMessage(nonce, device_id);
  MdCtx ctx(EVP_MD_CTX_new());
  size_t len = 0;
  auto data = reinterpret_cast<const unsigned char*>(message.data());
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, *md, nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &len, data, message.size()) != 1) {
    ClearErrors();
    return Error("cannot sign with the key");
  }
  std::string signature(len, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &len, data, message.size()) != 1) {
    ClearErrors();
    return Error("cannot sign with the key");
  }
  signature.resize(len);
  return Proof{std::string(certificate_pem), std::move(signature)};
}

Result<Proof> Prove(const std::string& engine_home, std::string_view nonce, std::string_view device_id) {
  std::string cert_path = base::JoinPath(engine_home, "cert.pem");
  std::string key_path = base::JoinPath(engine_home, "key.pem");
  auto cert = base::ReadFile(cert_path);
  if (!cert) return base::Wrapf(cert.error(), "read engine certificate");
  auto key = base::ReadFile(key_path);
  if (!key) return base::Wrapf(key.error(), "read engine key");
  auto proof = ProveWith(*cert, *key, nonce, device_id);
  if (!proof) return base::Wrapf(proof.error(), "engine identity in {}", engine_home);
  return proof;
}

base::Status Verify(std::string_view certificate_pem, std::string_view device_id, std::string_view nonce,
                    std::string_view signature) {
  auto cert = ParseCertificate(certificate_pem);
  if (!cert) return cert.error();
  auto id = DeviceIdOf(cert->get());
  if (!id) return id.error();
  if (*id != device_id) return Error(fmt::format("the certificate is that of device {}", *id));
  EVP_PKEY* key = X509_get0_pubkey(cert->get());
  if (key == nullptr) {
    ClearErrors();
    return Error("the certificate's key cannot be read");
  }
  auto md = DigestFor(key);
  if (!md) return md.error();
  std::string message = ProofMessage(nonce, device_id);
  MdCtx ctx(EVP_MD_CTX_new());
  bool ok = ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, *md, nullptr, key) == 1 &&
            EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                             reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  ClearErrors();
  if (!ok) return Error("the signature does not hold");
  return base::Ok();
}

}  // namespace tavrin::identity
