#pragma once

// Certificates for tests that need a TLS peer the client can be told to trust.

#include <string>
#include <vector>

namespace tavrin::testing {

struct Pem {
  std::string cert;
  std::string key;
};

// A self-signed certificate that is its own CA, for the given host names and IP addresses; valid
// from an hour ago for a day. Throws on an OpenSSL failure.
Pem MakeCertificate(const std::vector<std::string>& names);

// A self-signed certificate like the ones an engine makes for itself, with a key of the given
// kind: "P-384" (what the engine makes), "P-256", "RSA" (2048 bits, as older engines made) or
// "ED25519". The key is PEM in PKCS #8. Throws on an OpenSSL failure.
Pem MakeEngineIdentity(const std::string& key_kind = "P-384");

}  // namespace tavrin::testing
