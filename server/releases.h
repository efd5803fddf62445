#pragma once

// Agent releases: the signed manifest, the executables beside it, and the downloads routes.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "server/http.h"

namespace tavrin::server {

// GET /releases/version.json and GET /releases/{file}: the manifest and the executables it
// publishes, nothing else from the directory.
void AddReleaseRoutes(Router& router, const std::string& releases_dir);

// Whether inner is outer or lies below it, once both are made absolute and their links resolved
// (as far as they exist).
bool IsWithin(const std::string& inner, const std::string& outer);

struct ReleaseOptions {
  std::string key_dir;  // release.key / release.pub; made when absent
  std::string out_dir;  // receives the executables and version.json
  std::string version;
  // Where the executables will be downloaded from: the manifest's URLs are url_base + "/" + name.
  std::string url_base = "http://127.0.0.1:8080/releases";
  std::vector<std::pair<std::string, std::string>> executables;      // "linux/amd64" -> path
  std::optional<std::chrono::system_clock::time_point> released_at;  // now when unset
};

// Copies each executable to out_dir as "tavrin-agent-OS-ARCH" and writes the signed manifest
// version.json beside them; returns the manifest. Refuses a key_dir inside out_dir, which is
// published as it is.
base::Result<base::Json> MakeRelease(const ReleaseOptions& options);

// The bytes the signature covers: the manifest without "signature", encoded compactly with its
// keys sorted by byte order at every level.
std::string SignedBytes(const base::Json& manifest);

// Checks the manifest's "signature" against the base64 public key file content or raw key.
base::Status VerifyManifest(std::string_view manifest_json, std::string_view public_key);

}  // namespace tavrin::server
