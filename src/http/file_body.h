#pragma once

// Answers whose body is a file on disk, sent a piece at a time as the connection takes it, so
// that a large download costs a connection one piece of memory however slowly its client reads.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "http/server.h"

namespace tavrin::http {

// A regular file open for reading; closed with its last holder. A file replaced on disk (renamed
// over) while it is being sent is sent as it was when opened.
class OpenFile {
 public:
  // Anything but a regular file, a link among them, is refused like a missing one (kNotFound).
  static base::Result<std::shared_ptr<const OpenFile>> Open(const std::string& path);
  ~OpenFile();
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;

  int fd() const { return fd_; }
  std::uint64_t size() const { return size_; }  // when it was opened: what an answer declares

 private:
  OpenFile(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
  int fd_;
  std::uint64_t size_;
};

// How much of a file SendFile holds in memory at a time.
inline constexpr std::size_t kFilePiece = 64 * 1024;

// Writes file->size() bytes of the file to the exchange, after what was queued before, one piece
// at a time: the next is read once the last has gone out. Each piece has piece_timeout to go out.
// done runs once, on the connection's I/O thread (or the caller's when the first read fails):
// false when a read failed or came short (the file shrank) or a piece did not go out. The client
// then has part of the body, so the connection must end (Abort).
void SendFile(std::shared_ptr<Exchange> exchange, std::shared_ptr<const OpenFile> file, base::Duration piece_timeout,
              std::function<void(bool ok)> done);

}  // namespace tavrin::http
