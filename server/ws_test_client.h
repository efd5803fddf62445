#pragma once

// A WebSocket client for the broker and cluster tests, with a deadline on every wait.

#include <chrono>
#include <deque>
#include <optional>
#include <string>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>

#include "base/json.h"

namespace tavrin::server {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace net = boost::asio;

// A WebSocket client for the tests, driven from the test's thread: a read is always outstanding
// (so pings are answered and control frames seen) while the test waits for a condition. Every
// wait has a deadline, so a broken server fails the test instead of hanging it.
class WsClient {
 public:
  // source: the loopback address to connect from (all of 127/8 is this machine), so that tests can
  // be several clients.
  WsClient(uint16_t port, const std::string& token, const std::string& source = "127.0.0.1") : ws_(ioc_) {
    auto& socket = beast::get_lowest_layer(ws_).socket();
    socket.open(net::ip::tcp::v4());
    socket.bind(net::ip::tcp::endpoint(net::ip::make_address(source), 0));
    beast::get_lowest_layer(ws_).expires_after(std::chrono::seconds(10));
    beast::get_lowest_layer(ws_).connect(net::ip::tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::pong) pongs_++;
      if (kind == websocket::frame_type::ping) pings_++;
    });
    websocket::response_type res;
    beast::error_code ec;
    ws_.handshake(res, "127.0.0.1:" + std::to_string(port), "/ws?token=" + token, ec);
    status_ = static_cast<int>(res.result_int());
    accepted_ = !ec;
    beast::get_lowest_layer(ws_).expires_never();
    if (accepted_) StartRead();
  }

  bool accepted() const { return accepted_; }
  int status() const { return status_; }
  int pongs() const { return pongs_; }
  int pings() const { return pings_; }
  bool closed() const { return closed_; }
  websocket::close_reason close_reason() const { return ws_.reason(); }

  void Send(const std::string& text) {
    bool done = false;
    ws_.text(true);
    ws_.async_write(net::buffer(text), [&](beast::error_code, size_t) { done = true; });
    RunUntil([&] { return done; });
  }
  void Send(const base::Json& j) { Send(base::EncodeJSON(j)); }
  void Ping() {
    bool done = false;
    ws_.async_ping({}, [&](beast::error_code) { done = true; });
    RunUntil([&] { return done; });
  }
  void Close() {
    bool done = false;
    ws_.async_close(websocket::close_code::normal, [&](beast::error_code) { done = true; });
    RunUntil([&] { return done && closed_; });
  }

  // The next message, or nullopt when the connection ended or nothing came in time.
  std::optional<base::Json> Read(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    RunUntil([&] { return !messages_.empty() || closed_; }, limit);
    if (messages_.empty()) return std::nullopt;
    std::string text = messages_.front();
    messages_.pop_front();
    auto j = base::ParseJSON(text);
    EXPECT_TRUE(j.ok()) << text;
    return j.ok() ? std::optional<base::Json>(*j) : std::nullopt;
  }

  // Handles what has arrived (answers the server's pings) without waiting.
  void Poll() {
    ioc_.restart();
    ioc_.poll();
  }

  template <typename Pred>
  bool RunUntil(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!pred() && std::chrono::steady_clock::now() < deadline) {
      ioc_.restart();
      ioc_.run_for(std::chrono::milliseconds(20));
    }
    return pred();
  }

 private:
  void StartRead() {
    ws_.async_read(buffer_, [this](beast::error_code ec, size_t) {
      if (ec) {
        closed_ = true;
        return;
      }
      messages_.push_back(beast::buffers_to_string(buffer_.data()));
      buffer_.consume(buffer_.size());
      StartRead();
    });
  }

  net::io_context ioc_;
  websocket::stream<beast::tcp_stream> ws_;
  beast::flat_buffer buffer_;
  std::deque<std::string> messages_;
  bool closed_ = false;
  bool accepted_ = false;
  int status_ = 0;
  int pongs_ = 0;
  int pings_ = 0;
};

}  // namespace tavrin::server
