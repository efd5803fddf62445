#include "server/releases.h"

#include <sys/stat.h>

#include <cstdio>

#include <fmt/format.h>

#include "base/fs.h"
#include "server/crypto.h"

namespace tavrin::server {
namespace {

// Only plain names are served, so no request reaches outside the directory.
bool SafeFileName(const std::string& name) {
  if (name.empty() || name.size() > 128 || name[0] == '.') return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
              c == '_';
    if (!ok) return false;
  }
  return true;
}

bool ValidPlatform(const std::string& p) {
  size_t slash = p.find('/');
  if (slash == std::string::npos || slash == 0 || slash + 1 == p.size() || p.find('/', slash + 1) != p.npos) {
    return false;
  }
  for (char c : p) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '/')) return false;
  }
  return true;
}

Response ServeFile(const std::string& dir, const std::string& name, const char* content_type) {
  if (dir.empty()) return ErrorResponse(404, "no releases published");
  if (!SafeFileName(name)) return ErrorResponse(404, "not found");
  std::string path = base::JoinPath(dir, name);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return ErrorResponse(404, "not found");
  auto data = base::ReadFile(path);
  if (!data) return ErrorResponse(404, "not found");
  Response r;
  r.headers.emplace_back("Content-Type", content_type);
  r.headers.emplace_back("Cache-Control", "no-cache");
  r.body = std::move(*data);
  return r;
}

// Writes beside the target and renames, so a download never sees half a file.
base::Status WriteAtomically(const std::string& path, std::string_view data, mode_t mode) {
  std::string tmp = path + ".tmp";
  ::unlink(tmp.c_str());
  if (auto st = base::WriteFile(tmp, data, mode); !st) return st;
  if (::rename(tmp.c_str(), path.c_str()) != 0) return base::ErrnoError("rename " + tmp, errno);
  return base::Ok();
}

}  // namespace

void AddReleaseRoutes(Router& router, const std::string& dir) {
  router.Add("GET", "/releases/version.json", [dir](const Request&, const Params&) {
    return ServeFile(dir, "version.json", "application/json");
  });
  router.Add("GET", "/releases/{file}", [dir](const Request&, const Params& p) {
    return ServeFile(dir, p[0], "application/octet-stream");
  });
}

std::string SignedBytes(const base::Json& manifest) {
  base::Json copy = manifest;
  copy.erase("signature");
  return base::EncodeJSON(copy);
}

base::Result<base::Json> MakeRelease(const ReleaseOptions& o) {
  if (auto st = InitCrypto(); !st) return st.error();
  if (o.version.empty()) return base::Error("version is empty");
  auto key = SigningKey::LoadOrCreate(o.key_dir);
  if (!key) return base::Wrapf(key.error(), "signing key");
  if (auto st = base::MkdirAll(o.out_dir, 0755); !st) return st.error();

  std::string url_base = o.url_base;
  while (!url_base.empty() && url_base.back() == '/') url_base.pop_back();
  base::Json platforms = base::Json::object();
  base::Json files = base::Json::object();
  for (const auto& [platform, path] : o.executables) {
    if (!ValidPlatform(platform)) return base::Errorf("platform \"{}\" is not OS/ARCH, e.g. darwin/amd64", platform);
    if (platforms.contains(platform)) return base::Errorf("platform {} given twice", platform);
    auto data = base::ReadFile(path);
    if (!data) return data.error();
    std::string name = "tavrin-agent-" + platform.substr(0, platform.find('/')) + "-" +
                       platform.substr(platform.find('/') + 1);
    if (auto st = WriteAtomically(base::JoinPath(o.out_dir, name), *data, 0755); !st) return st.error();
    platforms[platform] = url_base + "/" + name;
    files[platform] = {{"sha256", Sha256Hex(*data)}, {"size", data->size()}};
  }

  base::Json manifest = base::Json::object();
  manifest["version"] = o.version;
  manifest["released_at"] = base::FormatRFC3339(std::chrono::time_point_cast<std::chrono::seconds>(
      o.released_at.value_or(std::chrono::system_clock::now())));
  manifest["platforms"] = platforms;
  manifest["files"] = files;
  manifest["signature"] = Base64Encode(key->Sign(SignedBytes(manifest)));
  std::string text = base::EncodeJSONIndent(manifest) + "\n";
  if (auto st = WriteAtomically(base::JoinPath(o.out_dir, "version.json"), text, 0644); !st) return st.error();
  return manifest;
}

base::Status VerifyManifest(std::string_view manifest_json, std::string_view public_key) {
  if (auto st = InitCrypto(); !st) return st;
  auto manifest = base::ParseJSON(manifest_json);
  if (!manifest || !manifest->is_object()) return base::Error("manifest is not a JSON object");
  std::string sig_text = base::StringOr(*manifest, "signature");
  if (sig_text.empty()) return base::Error("manifest has no signature");
  auto sig = Base64Decode(sig_text);
  if (!sig) return base::Error("signature is not base64");
  std::string key(public_key);
  if (key.size() != 32) {
    while (!key.empty() && (key.back() == '\n' || key.back() == '\r')) key.pop_back();
    auto decoded = Base64Decode(key);
    if (!decoded) return base::Error("public key is not base64");
    key = *decoded;
  }
  if (!VerifySignature(key, SignedBytes(*manifest), *sig)) return base::Error("signature does not match");
  return base::Ok();
}

}  // namespace tavrin::server
