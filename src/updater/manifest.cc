// Decoding the release manifest and verifying its ed25519 signature over the canonical encoding.
#include "updater/manifest.h"

#include <sodium.h>

#include <cctype>

#include "base/build_info.h"
#include "base/json.h"

namespace tavrin::updater {
namespace {

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

base::Result<std::string> Base64Decode(std::string_view text) {
  std::string out(text.size(), '\0');
  size_t len = 0;
  const char* end = nullptr;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                        &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return base::Error("not valid base64");
  }
  out.resize(len);
  return out;
}

}  // namespace

base::Result<Manifest> DecodeManifest(std::string_view body) {
  auto parsed = base::ParseJSON(body);
  if (!parsed.ok()) return parsed.error();
  const base::Json& j = *parsed;
  if (!j.is_object()) return base::Error("manifest is not a JSON object");
  Manifest m;
  try {
    // A member of the wrong type is an error, as it would be for a typed decoder.
    if (j.contains("version") && !j["version"].is_null()) m.version = j["version"].get<std::string>();
    if (j.contains("released_at") && !j["released_at"].is_null()) m.released = j["released_at"].get<std::string>();
    if (j.contains("platforms") && !j["platforms"].is_null()) {
      m.platforms = j["platforms"].get<std::map<std::string, std::string>>();
    }
    if (auto files = j.find("files"); files != j.end() && files->is_object()) {
      for (const auto& [platform, info] : files->items()) {
        if (!info.is_object()) continue;
        FileInfo f;
        f.sh_a256 = base::StringOr(info, "sha256");
        if (auto size = info.find("size"); size != info.end() && size->is_number_unsigned()) {
          f.size = size->get<uint64_t>();
        }
        m.files[platform] = std::move(f);
      }
    }
  } catch (const base::Json::exception& e) {
    return base::Error(e.what());
  }
  return m;
}

base::Status VerifySignature(std::string_view body, std::string_view public_key) {
  if (sodium_init() < 0) return base::Error("crypto library unavailable");
  auto key = Base64Decode(TrimSpace(public_key));
  if (!key.ok() || key->size() != crypto_sign_PUBLICKEYBYTES) return base::Error("release public key is not valid");
  auto parsed = base::ParseJSON(body);
  if (!parsed.ok() || !parsed->is_object()) return base::Error("manifest is not a JSON object");
  base::Json manifest = std::move(*parsed);
  std::string sig_text = base::StringOr(manifest, "signature");
  if (sig_text.empty()) return base::Error("manifest is not signed");
  auto sig = Base64Decode(sig_text);
  if (!sig.ok() || sig->size() != crypto_sign_BYTES) return base::Error("manifest signature is malformed");
  manifest.erase("signature");
  // The publisher signed exactly this encoding: sorted keys, compact, "<", ">" and "&" escaped.
  std::string signed_bytes = base::EncodeJSON(manifest);
  if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(sig->data()),
                                  reinterpret_cast<const unsigned char*>(signed_bytes.data()), signed_bytes.size(),
                                  reinterpret_cast<const unsigned char*>(key->data())) != 0) {
    return base::Error("manifest signature does not match");
  }
  return base::Ok();
}

std::string PlatformKey() { return std::string(base::kOS) + "/" + base::kArch; }

}  // namespace tavrin::updater
