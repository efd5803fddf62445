// The update manifest and version parsing on arbitrary text. A manifest that parses as a JSON
// object and is signed with the same canonical encoding the publisher uses must verify; versions
// compare as a strict order.
#include <sodium.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/json.h"
#include "updater/manifest.h"
#include "updater/version.h"

namespace {

namespace updater = tavrin::updater;

void Check(bool ok) {
  if (!ok) std::abort();
}

std::string Base64(const unsigned char* bytes, size_t len) {
  std::string out(sodium_base64_encoded_len(len, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes, len, sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

struct KeyPair {
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  std::string pk_text;
};

const KeyPair& Keys() {
  static const KeyPair* keys = [] {
    Check(sodium_init() >= 0);
    auto* k = new KeyPair;
    crypto_sign_keypair(k->pk, k->sk);
    k->pk_text = Base64(k->pk, sizeof k->pk);
    return k;
  }();
  return *keys;
}

void CheckVersions(std::string_view a, std::string_view b) {
  Check(!updater::IsNewer(a, a));
  Check(!(updater::IsNewer(a, b) && updater::IsNewer(b, a)));
  auto v = updater::ParseVer(a);
  if (v[0] >= 0 && v[1] >= 0 && v[2] >= 0) {
    Check(updater::ParseVer(fmt::format("v{}.{}.{}", v[0], v[1], v[2])) == v);
  }
}

void CheckSignature(std::string_view body) {
  auto parsed = tavrin::base::ParseJSON(body);
  if (!parsed.ok() || !parsed->is_object()) {
    Check(!updater::VerifySignature(body, Keys().pk_text).ok());
    return;
  }
  tavrin::base::Json manifest = std::move(*parsed);
  manifest.erase("signature");
  std::string canonical = tavrin::base::EncodeJSON(manifest);
  unsigned char sig[crypto_sign_BYTES];
  crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(canonical.data()), canonical.size(),
                       Keys().sk);
  manifest["signature"] = Base64(sig, sizeof sig);
  std::string signed_body = tavrin::base::EncodeJSON(manifest);
  auto st = updater::VerifySignature(signed_body, Keys().pk_text);
  Check(st.ok());
  // One more member and the signature no longer covers the bytes.
  manifest["tavrin_fuzz_extra"] = true;
  Check(!updater::VerifySignature(tavrin::base::EncodeJSON(manifest), Keys().pk_text).ok());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto m = updater::DecodeManifest(text); m.ok()) {
    CheckVersions(m->version, "0.4.21");
  }
  CheckSignature(text);
  auto nl = text.find('\n');
  CheckVersions(text.substr(0, nl), nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1));
  return 0;
}
