#pragma once

// Fixed at build time: the version and date, the target platform, and the built-in URLs and key.

namespace tavrin::base {

// Fixed for a release; the account server and the updater compare the version. Defined in an object
// of its own (version.cc), so a test build can link the same libraries with another version.
extern const char* const kVersion;
inline constexpr char kBuildDate[] = "2026.03.28";

// The platform words come from the compile target: the updater fetches the executable for the
// platform it actually runs on.
#if defined(__APPLE__)
inline constexpr char kOS[] = "darwin";
#elif defined(__linux__)
inline constexpr char kOS[] = "linux";
#else
#error "unsupported operating system"
#endif

#if defined(__x86_64__)
inline constexpr char kArch[] = "amd64";
#elif defined(__aarch64__)
inline constexpr char kArch[] = "arm64";
#else
#error "unsupported architecture"
#endif

// Build settings (CMake cache variables), defined in the generated build_settings.cc.
extern const char* const kDefaultServerURL;
extern const char* const kDefaultDownloadsURL;
extern const char* const kEngineDownloadURL;
// Base64 ed25519 key that update manifests must be signed with; empty when the build has none.
extern const char* const kReleasePublicKey;

}  // namespace tavrin::base
