// Downloading a release into the temporary file: status and size checks, progress states, SHA-256.
#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <optional>

#include "base/http_client.h"
#include "logging/log.h"
#include "updater/updater.h"

namespace tavrin::updater {
namespace {

// The download is handled in pieces of at most this many bytes.
constexpr std::size_t kBufferSize = 32768;

std::string Hex(const unsigned char* data, std::size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    out += kDigits[data[i] >> 4];
    out += kDigits[data[i] & 0xf];
  }
  return out;
}

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return s;
}

std::optional<uint64_t> DeclaredLength(const base::HttpResponse& head) {
  std::string text = head.Header("Content-Length");
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

}  // namespace

std::string FormatBytes(uint64_t count) {
  if (count >= 1048576) return fmt::format("{:.1f} MB", static_cast<double>(count) / 1048576);
  if (count >= 1024) return fmt::format("{:.1f} KB", static_cast<double>(count) / 1024);
  return fmt::format("{} B", count);
}

base::Status Updater::DownloadWithProgress(const base::ContextPtr& ctx, const std::string& url, int fd,
                                           const std::string& path, const std::string& version, const FileInfo& file) {
  if (sodium_init() < 0) return base::Error("crypto library unavailable");
  std::optional<uint64_t> length;
  uint64_t total = 0;
  int last_pct = -1;
  bool got_head = false;
  bool own_error = false;  // the failure is ours (status, file, checks), not the transfer's
  crypto_hash_sha256_state sha;
  crypto_hash_sha256_init(&sha);

  auto fail = [&](base::Error err) -> base::Status {
    own_error = true;
    return err;
  };
  const uint64_t limit = file.size.value_or(options_.max_unsized_download);
  auto too_much = [&] {
    return fail(file.size ? base::Errorf("size mismatch: more than the expected {} bytes", *file.size)
                          : base::Errorf("more than {} without a size in the manifest", FormatBytes(limit)));
  };
  auto on_head = [&](const base::HttpResponse& head) -> base::Status {
    got_head = true;
    if (head.status != 200) return fail(base::Errorf("server returned HTTP {}", head.status));
    length = DeclaredLength(head);
    if (length && *length > limit) return too_much();
    return base::Ok();
  };
  auto on_body = [&](std::string_view chunk) -> base::Status {
    while (!chunk.empty()) {
      std::string_view piece = chunk.substr(0, std::min(chunk.size(), kBufferSize));
      chunk.remove_prefix(piece.size());
      // A server that sends more than the release holds is not sending the release; not a byte
      // past the limit reaches the disk.
      if (piece.size() > limit - total) return too_much();
      for (std::string_view rest = piece; !rest.empty();) {
        ssize_t n = ::write(fd, rest.data(), rest.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(base::Wrapf(base::ErrnoError("write " + path, errno), "write"));
        rest.remove_prefix(static_cast<std::size_t>(n));
      }
      crypto_hash_sha256_update(&sha, reinterpret_cast<const unsigned char*>(piece.data()), piece.size());
      total += piece.size();
      int pct = length && *length > 0 ? static_cast<int>(total * 100 / *length) : 0;
      if (pct == last_pct) continue;
      std::string message =
          length ? fmt::format("Downloading v{}… {} / {} ({}%)", version, FormatBytes(total), FormatBytes(*length), pct)
                 : fmt::format("Downloading v{}… {}", version, FormatBytes(total));
      SetState(MakeState("downloading", version, pct, message));
      if (pct % 10 == 0) TLOG("[updater] {}", message);
      last_pct = pct;
    }
    return base::Ok();
  };

  base::HttpRequest req;
  req.url = url;
  auto resp = http_->Do(*ctx, req, on_body, on_head);
  if (!resp.ok()) {
    if (own_error) return resp.error();
    return base::Error::Wrap(got_head ? "read" : "connect", resp.error());
  }
  if (::fsync(fd) != 0) return base::Wrapf(base::ErrnoError("fsync " + path, errno), "write");
  TLOG("[updater] download complete: {}", FormatBytes(total));

  if (file.size && total != *file.size) {
    return base::Errorf("size mismatch: got {} bytes, expected {}", total, *file.size);
  }
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256_final(&sha, digest);
  if (!file.sh_a256.empty() && Hex(digest, sizeof digest) != Lower(file.sh_a256)) {
    return base::Error("checksum mismatch");
  }
  return base::Ok();
}

}  // namespace tavrin::updater
