// File bodies through the server core: a file of several pieces arrives whole and the connection
// goes on; one that shrank after it was opened ends the connection short.
#include "http/file_body.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <future>
#include <string>

#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace tavrin::http {
namespace {

using namespace std::chrono_literals;

// Bytes that differ from piece to piece, so a piece repeated or skipped shows.
std::string Content(std::size_t size) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; i++) out[i] = static_cast<char>('a' + (i / 1000) % 26);
  return out;
}

// What comes on a connection until the server closes it or 10 s pass without a byte.
std::string Fetch(int port, const std::string& request, bool* closed) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string out;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
    (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    char buf[65536];
    for (;;) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) {
        *closed = n == 0 || errno == ECONNRESET;
        break;
      }
      out.append(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return out;
}

TEST(FileBody, SentWholeInPiecesOrCutShortWhenTheFileShrank) {
  const std::size_t size = 3 * kFilePiece + 123;
  const std::string content = Content(size);
  struct Case {
    std::string name;
    std::size_t truncate_to;  // after opening; size: left as it is
    bool sent;
  };
  const Case cases[] = {
      {"as it is", size, true},
      {"shrank in its second piece", kFilePiece + 10, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const std::string path = dir.Join("file");
    testing::WriteFile(path, content);
    auto file = OpenFile::Open(path);
    ASSERT_TRUE(file.ok()) << file.error().message();
    ASSERT_EQ((*file)->size(), size);
    ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(c.truncate_to)), 0);

    std::promise<bool> result;
    Hooks hooks;
    hooks.request = [&](std::shared_ptr<Exchange> ex) {
      // The head, then the file; the second request on the connection gets a short answer.
      if (ex->head().path == "/again") {
        ex->FinishWith("HTTP/1.1 204 No Content\r\n\r\n", base::Clock::now() + 10s, false);
        return;
      }
      ex->Write("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n", base::Clock::now() + 10s,
                nullptr);
      SendFile(ex, *file, 10s, [ex, &result](bool ok) {
        result.set_value(ok);
        if (ok) {
          ex->Finish(true);
        } else {
          ex->Abort();
        }
      });
    };
    Server server(Limits(), hooks);
    ASSERT_TRUE(server.Listen("127.0.0.1", 0).ok());
    server.Serve(nullptr);
    bool closed = false;
    std::string got =
        Fetch(server.port(), "GET /file HTTP/1.1\r\nHost: x\r\n\r\nGET /again HTTP/1.1\r\nHost: x\r\n\r\n", &closed);
    auto done = result.get_future();
    ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(done.get(), c.sent);
    EXPECT_TRUE(closed);
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n";
    if (c.sent) {
      EXPECT_EQ(got, head + content + "HTTP/1.1 204 No Content\r\n\r\n");
    } else {
      // What was read before the file ended, and nothing after.
      EXPECT_EQ(got, head + content.substr(0, kFilePiece));
    }
    server.Stop();
  }
}

TEST(FileBody, OnlyRegularFilesOpen) {
  testing::TempDir dir;
  testing::WriteFile(dir.Join("real"), "x");
  ASSERT_EQ(::symlink(dir.Join("real").c_str(), dir.Join("link").c_str()), 0);
  ASSERT_EQ(::mkfifo(dir.Join("fifo").c_str(), 0600), 0);
  EXPECT_TRUE(OpenFile::Open(dir.Join("real")).ok());
  for (const char* name : {"link", "fifo", "none", ""}) {
    auto file = OpenFile::Open(dir.Join(name));
    ASSERT_FALSE(file.ok()) << name;
    EXPECT_TRUE(base::Is(file.error(), base::ErrorKind::kNotFound)) << name << ": " << file.error().message();
  }
}

}  // namespace
}  // namespace tavrin::http
