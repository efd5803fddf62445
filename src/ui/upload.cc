// Files uploaded from the page into a synced folder.
#include "ui/upload.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/random.h"
#include "syncthing/client.h"
#include "ui/files.h"
#include "ui/http.h"

namespace tavrin::ui {
namespace {

constexpr std::size_t kChunk = 256 * 1024;

bool Inside(const std::string& dir, const std::string& root) {
  return dir == root || (dir.size() > root.size() && dir.compare(0, root.size(), root) == 0 &&
                         (root.back() == '/' || dir[root.size()] == '/'));
}

}  // namespace

std::string CleanUploadName(std::string_view name) {
  auto slash = name.find_last_of("/\\");
  if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
  std::string out;
  for (char c : name) {
    if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7f) out += c;
  }
  if (out == "." || out == "..") return "";
  return out;
}

std::string NumberedName(const std::string& name, int n) {
  if (n <= 1) return name;
  // Only the last extension stays behind the number; a leading dot is part of the name.
  auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return fmt::format("{} ({})", name, n);
  return fmt::format("{} ({}){}", name.substr(0, dot), n, name.substr(dot));
}

base::Result<std::string> StoreUpload(int dir_fd, const std::string& name, const BodyReader& read) {
  // The engine leaves files with this prefix alone, so a half-written upload is never synced.
  auto random = base::RandomBytes(8);
  if (!random.ok()) return random.error();
  const std::string tmp = ".syncthing.upload-" + base::HexEncode(*random) + ".tmp";
  int fd = ::openat(dir_fd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return base::ErrnoError("cannot write to the folder", errno);
  ::fchmod(fd, 0644);
  auto fail = [&](base::Error e) -> base::Result<std::string> {
    if (fd >= 0) ::close(fd);
    ::unlinkat(dir_fd, tmp.c_str(), 0);
    return e;
  };
  std::string buf(kChunk, '\0');
  for (;;) {
    auto n = read(buf.data(), buf.size());
    if (!n.ok()) return fail(n.error());
    if (*n == 0) break;
    for (std::size_t off = 0; off < *n;) {
      ssize_t w = ::write(fd, buf.data() + off, *n - off);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return fail(base::ErrnoError("cannot write " + name, errno));
      off += static_cast<std::size_t>(w);
    }
  }
  if (::fsync(fd) != 0) return fail(base::ErrnoError("cannot write " + name, errno));
  ::close(fd);
  fd = -1;
  for (int n = 1;; n++) {
    std::string final_name = NumberedName(name, n);
    // Never over an existing file: the rename fails instead, and the next number is tried.
    if (base::RenameNoReplaceAt(dir_fd, tmp, final_name) == 0) return final_name;
    if (errno != EEXIST || n >= 10000) return fail(base::ErrnoError("cannot save " + name, errno));
  }
}

void FilesArea::HandleUpload(Request& r, ResponseWriter& w) {
  std::string dir = r.Query("path");
  std::string name = CleanUploadName(r.Query("name"));
  if (dir.empty() || dir[0] != '/' || base::CleanPath(dir) != dir) {
    WriteError(w, 400, "Choose a folder to upload into");
    return;
  }
  if (name.empty()) {
    WriteError(w, 400, "The file needs a name");
    return;
  }
  std::string length = r.Header("Content-Length");
  std::uint64_t size = 0;
  if (length.empty() || std::from_chars(length.data(), length.data() + length.size(), size).ec != std::errc()) {
    WriteError(w, 411, "The upload must state its size");
    return;
  }
  if (size > kMaxUpload) {
    WriteError(w, 413, "That is too large to upload at once (at most 4 GiB)");
    return;
  }
  auto cfg = provider_.EngineConfig(*r.ctx);
  if (!cfg.ok() && base::Is(cfg.error(), base::ErrorKind::kNotReady)) {
    WriteError(w, 503, "The sync engine is not running");
    return;
  }
  if (!cfg.ok()) {
    WriteError(w, 502, "Can't reach the sync engine: " + cfg.error().message());
    return;
  }
  std::string root;  // the synced folder the upload goes into: the innermost holding dir
  for (const auto& folder : cfg->folders) {
    std::string path = base::CleanPath(folder.path);
    if (!folder.path.empty() && Inside(dir, path) && path.size() > root.size()) root = path;
  }
  if (root.empty()) {
    WriteError(w, 403, "Uploads go only into synced folders");
    return;
  }
  // Down from the folder without following a link: a synced link could lead anywhere.
  auto dir_fd = base::OpenDirBelow(root, dir);
  if (!dir_fd.ok() && base::Is(dir_fd.error(), base::ErrorKind::kRefused)) {
    WriteError(w, 403, "Uploads never follow links out of a synced folder");
    return;
  }
  if (!dir_fd.ok()) {
    WriteError(w, 404, "That folder does not exist");
    return;
  }
  auto stored = StoreUpload(*dir_fd, name, r.read_body);
  ::close(*dir_fd);
  if (!stored.ok()) {
    WriteError(w, 500, stored.error().message());
    return;
  }
  WriteJsonStatus(w, 201, base::Json::object({{"name", *stored}, {"path", base::JoinPath(dir, *stored)}}));
}

}  // namespace tavrin::ui
