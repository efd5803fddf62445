#pragma once

// The release manifest: which executable and checksum each platform gets, and its signature.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tavrin::updater {

// What the downloads server publishes for one platform's executable.
struct FileInfo {
  std::string sh_a256;           // lowercase hex; empty when the manifest gives none
  std::optional<uint64_t> size;  // bytes; unset when the manifest gives none
};

// The release manifest, releases/version.json. Members not listed here are ignored.
struct Manifest {
  std::string version;                           // "version"
  std::string released;                          // "released_at"; only logged
  std::map<std::string, std::string> platforms;  // "platforms": platform key -> URL
  std::map<std::string, FileInfo> files;         // "files": platform key -> checksum and size
};

// Decodes the manifest. The version is not checked here.
base::Result<Manifest> DecodeManifest(std::string_view body);

// Checks the manifest's ed25519 "signature" (base64) against the base64 public key. The signed bytes
// are the manifest without "signature", re-encoded compactly with sorted keys.
base::Status VerifySignature(std::string_view body, std::string_view public_key);

// "os/arch" of this build: the platform whose executable the updater fetches.
std::string PlatformKey();

}  // namespace tavrin::updater
