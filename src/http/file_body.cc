// File bodies: opened once, then read with pread a piece at a time between the writes.
#include "http/file_body.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>

namespace tavrin::http {

base::Result<std::shared_ptr<const OpenFile>> OpenFile::Open(const std::string& path) {
  // O_NOFOLLOW: a link planted in a served folder could lead anywhere. O_NONBLOCK: opening a FIFO
  // must not wait for a writer; reads of a regular file do not heed it.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    int err = errno;
    base::Error e = base::ErrnoError("open " + path, err);
    if (err == ELOOP) return base::Error(e.message(), base::ErrorKind::kNotFound);
    return e;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return base::Error("open " + path + ": not a regular file", base::ErrorKind::kNotFound);
  }
  return std::shared_ptr<const OpenFile>(new OpenFile(fd, static_cast<std::uint64_t>(st.st_size)));
}

OpenFile::~OpenFile() { ::close(fd_); }

namespace {

// One file on its way out: the piece in memory and where the next begins.
class FileSend : public std::enable_shared_from_this<FileSend> {
 public:
  FileSend(std::shared_ptr<Exchange> exchange, std::shared_ptr<const OpenFile> file, base::Duration piece_timeout,
           std::function<void(bool)> done)
      : exchange_(std::move(exchange)),
        file_(std::move(file)),
        piece_timeout_(piece_timeout),
        done_(std::move(done)),
        piece_(std::make_unique<char[]>(kFilePiece)) {}

  void Next() {
    const std::uint64_t size = file_->size();
    if (offset_ >= size) {
      End(true);
      return;
    }
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kFilePiece, size - offset_));
    std::size_t got = 0;
    while (got < want) {
      ssize_t n = ::pread(file_->fd(), piece_.get() + got, want - got, static_cast<off_t>(offset_ + got));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        End(false);
        return;
      }
      got += static_cast<std::size_t>(n);
    }
    offset_ += want;
    exchange_->WriteView(std::string_view(piece_.get(), want), base::Clock::now() + piece_timeout_,
                         [self = shared_from_this()](bool ok) {
                           if (ok) {
                             self->Next();
                           } else {
                             self->End(false);
                           }
                         });
  }

 private:
  void End(bool ok) {
    auto done = std::move(done_);
    done_ = nullptr;
    if (done) done(ok);
  }

  const std::shared_ptr<Exchange> exchange_;
  const std::shared_ptr<const OpenFile> file_;
  const base::Duration piece_timeout_;
  std::function<void(bool)> done_;
  std::unique_ptr<char[]> piece_;
  std::uint64_t offset_ = 0;
};

}  // namespace

void SendFile(std::shared_ptr<Exchange> exchange, std::shared_ptr<const OpenFile> file, base::Duration piece_timeout,
              std::function<void(bool ok)> done) {
  std::make_shared<FileSend>(std::move(exchange), std::move(file), piece_timeout, std::move(done))->Next();
}

}  // namespace tavrin::http
