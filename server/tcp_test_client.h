#pragma once

// A raw TCP client for the tests that hold connections open, send half a request or read an answer
// slowly: it connects from a chosen loopback address (all of 127/8 is this machine), so that one
// test can be several clients, and every wait has a deadline.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/fd.h"

namespace tavrin::server {

class TcpPeer {
 public:
  // receive_buffer: the socket's receive buffer in bytes (0: the system's), set before the
  // connection so that a slow reader holds the server back early.
  TcpPeer(const std::string& source, uint16_t port, int receive_buffer = 0) {
    fd_ = base::Socket(AF_INET, SOCK_STREAM, 0);
    if (fd_ < 0) return;
    if (receive_buffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, source.c_str(), &from.sin_addr);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) return;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
  }
  ~TcpPeer() {
    if (fd_ >= 0) ::close(fd_);
  }
  TcpPeer(const TcpPeer&) = delete;
  TcpPeer& operator=(const TcpPeer&) = delete;

  bool connected() const { return connected_; }
  bool Send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // Up to size bytes into out, waiting until the deadline; 0 when the server closed (or reset) the
  // connection, -1 when nothing came in time.
  ssize_t ReadSome(char* out, size_t size, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() < 0) return -1;
      pollfd p{fd_, POLLIN, 0};
      int ready = ::poll(&p, 1, static_cast<int>(left.count()));
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) return -1;
      ssize_t n = ::recv(fd_, out, size, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return errno == ECONNRESET ? 0 : -1;
      return n;
    }
  }

  // What arrives until the server ends the connection, or the deadline; *closed tells which.
  std::string ReadToClose(std::chrono::steady_clock::time_point deadline, bool* closed) {
    std::string out;
    char buf[4096];
    for (;;) {
      ssize_t n = ReadSome(buf, sizeof buf, deadline);
      if (n <= 0) {
        *closed = n == 0;
        return out;
      }
      out.append(buf, static_cast<size_t>(n));
    }
  }

  // One answer's head (through the blank line), or what came before the deadline or the close.
  std::string ReadHead(std::chrono::steady_clock::time_point deadline, std::string* rest) {
    std::string out;
    char buf[4096];
    for (;;) {
      size_t end = out.find("\r\n\r\n");
      if (end != std::string::npos) {
        *rest = out.substr(end + 4);
        return out.substr(0, end + 4);
      }
      ssize_t n = ReadSome(buf, sizeof buf, deadline);
      if (n <= 0) return out;
      out.append(buf, static_cast<size_t>(n));
    }
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

}  // namespace tavrin::server
