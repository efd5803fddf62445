#pragma once

// An engine's identity is its certificate: the device ID is a digest of it, and only the holder of
// the certificate's key can sign for it. The account server takes a computer's word for an engine
// ID only with such a signature over a nonce of its own (see ProofMessage).

#include <string>
#include <string_view>

#include "base/error.h"

namespace tavrin::identity {

// The engine's device ID of a DER certificate: SHA-256 of the DER in base32, with a Luhn check
// character after each quarter, in groups of seven joined by dashes (63 characters).
std::string DeviceIdOfCertificate(std::string_view der);

// The device ID of the first certificate in a PEM text; an error when there is none.
base::Result<std::string> DeviceIdOfPem(std::string_view certificate_pem);

// What a computer signs to prove an engine ID to the account server. The fixed first line keeps a
// signature made for this from meaning anything anywhere else the engine's key is used.
std::string ProofMessage(std::string_view nonce, std::string_view device_id);

struct Proof {
  std::string certificate_pem;
  std::string signature;  // bytes
};

// Signs ProofMessage(nonce, device_id) with the key of the engine whose home is engine_home
// ("cert.pem" and "key.pem" there), after checking that device_id is that certificate's. Errors
// name the files, never their content.
base::Result<Proof> Prove(const std::string& engine_home, std::string_view nonce, std::string_view device_id);

// As Prove, with the certificate and its key (PEM) given.
base::Result<Proof> ProveWith(std::string_view certificate_pem, std::string_view key_pem, std::string_view nonce,
                              std::string_view device_id);

// Ok when device_id is the certificate's and the signature over ProofMessage(nonce, device_id)
// holds under the certificate's key (ECDSA or RSA with SHA-256, or Ed25519). Nothing else about
// the certificate matters: the engine's are self-signed, and the ID pins the certificate itself.
base::Status Verify(std::string_view certificate_pem, std::string_view device_id, std::string_view nonce,
                    std::string_view signature);

}  // namespace tavrin::identity
