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

}  // namespace tavrin::testing
