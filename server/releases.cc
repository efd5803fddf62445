// Making a signed release into a directory, and serving only what its manifest publishes.
#include "server/releases.h"

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <set>

#include <fmt/format.h>

#include "base/fs.h"
#include "server/crypto.h"

namespace tavrin::server {
namespace {

// Only plain names are served, so no request reaches outside the directory.
bool SafeFileName(const std::string& name) {
  if (name.empty() || name.size() > 128 || name[0] == '.') return false;
  for (char c : name) {
    bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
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

std::string ExecutableName(const std::string& platform) {
  size_t slash = platform.find('/');
  return "tavrin-agent-" + platform.substr(0, slash) + "-" + platform.substr(slash + 1);
}

// The executables the manifest in dir publishes: for each platform, the file the release command
// writes for it, when the manifest's URL for the platform names that file.
std::set<std::string> PublishedNames(const std::string& dir) {
  std::set<std::string> names;
  auto text = base::ReadFile(base::JoinPath(dir, "version.json"));
  if (!text) return names;
  auto manifest = base::ParseJSON(*text);
  if (!manifest || !manifest->is_object()) return names;
  auto platforms = manifest->find("platforms");
  if (platforms == manifest->end() || !platforms->is_object()) return names;
  for (const auto& [platform, url] : platforms->items()) {
    if (!ValidPlatform(platform) || !url.is_string()) continue;
    std::string name = ExecutableName(platform);
    const std::string& u = url.get_ref<const std::string&>();
    if (u.size() > name.size() && u.compare(u.size() - name.size(), name.size(), name) == 0 &&
        u[u.size() - name.size() - 1] == '/') {
      names.insert(name);
    }
  }
  return names;
}

Response ServeFile(const std::string& dir, const std::string& name, const char* content_type) {
  if (dir.empty()) return ErrorResponse(404, "no releases published");
  if (!SafeFileName(name)) return ErrorResponse(404, "not found");
  if (name != "version.json" && PublishedNames(dir).count(name) == 0) return ErrorResponse(404, "not found");
  // Regular files only, never through a link: one planted in the folder could lead anywhere.
  auto file = http::OpenFile::Open(base::JoinPath(dir, name));
  if (!file) return ErrorResponse(404, "not found");
  Response r;
  r.headers.Add("Content-Type", content_type);
  r.headers.Add("Cache-Control", "no-cache");
  // Streamed from disk: a connection holds a piece of it, not the whole executable.
  r.file = std::move(*file);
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
  router.Add("GET", "/releases/version.json",
             [dir](const Request&, const Params&) { return ServeFile(dir, "version.json", "application/json"); });
  router.Add("GET", "/releases/{file}",
             [dir](const Request&, const Params& p) { return ServeFile(dir, p[0], "application/octet-stream"); });
}

bool IsWithin(const std::string& inner, const std::string& outer) {
  namespace fs = std::filesystem;
  auto resolve = [](const std::string& p) {
    std::error_code ec;
    fs::path abs = fs::absolute(p, ec);
    fs::path out = fs::weakly_canonical(abs, ec);
    if (ec) out = abs.lexically_normal();
    // "a/b/" and "a/b" are the same directory.
    if (!out.has_filename() && out.has_parent_path() && out != out.root_path()) out = out.parent_path();
    return out;
  };
  fs::path in = resolve(inner);
  fs::path out = resolve(outer);
  auto [out_end, in_at] = std::mismatch(out.begin(), out.end(), in.begin(), in.end());
  return out_end == out.end();
}

std::string SignedBytes(const base::Json& manifest) {
  base::Json copy = manifest;
  copy.erase("signature");
  return base::EncodeJSON(copy);
}

base::Result<base::Json> MakeRelease(const ReleaseOptions& o) {
  if (auto st = InitCrypto(); !st) return st.error();
  if (o.version.empty()) return base::Error("version is empty");
  if (IsWithin(o.key_dir, o.out_dir)) {
    return base::Errorf("key directory {} is inside the output directory {}, which is published", o.key_dir, o.out_dir);
  }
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
    std::string name = ExecutableName(platform);
    if (auto st = WriteAtomically(base::JoinPath(o.out_dir, name), *data, 0755); !st) return st.error();
    platforms[platform] = url_base + "/" + name;
    files[platform] = {{"sha256", Sha256Hex(*data)}, {"size", data->size()}};
  }

  base::Json manifest = base::Json::object();
  manifest["version"] = o.version;
  manifest["released_at"] = base::FormatRFC3339(
      std::chrono::time_point_cast<std::chrono::seconds>(o.released_at.value_or(std::chrono::system_clock::now())));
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
