#pragma once

// A stand-in for the account server's WebSocket broker, for the pairing client's and agent's tests.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "testing/fake_http_server.h"

namespace tavrin::testing {

struct FakeBrokerOptions {
  bool tls = false;
  // What the generated TLS certificate is for: DNS names and IP addresses.
  std::vector<std::string> cert_names = {"localhost", "127.0.0.1"};
};

// One opening handshake as the broker received it, accepted or refused.
struct BrokerHandshake {
  std::string target;
  Headers headers;
  std::string sni;  // the TLS server name; empty when none was sent or without TLS
  std::chrono::steady_clock::time_point at;

  // The first value of the header, by case-insensitive name; empty when absent.
  std::string Header(std::string_view name) const;
};

// Sessions are numbered from 1 in the order their handshakes were accepted.
struct BrokerMessage {
  int session;
  std::string text;
};

// A close frame a client sent.
struct BrokerClose {
  int session;
  int code;
  std::string reason;
};

// An in-process WebSocket broker on 127.0.0.1 with an ephemeral port, plain or TLS with a
// certificate generated for the test (trust it through ca_file()). It records what clients
// send, pushes messages, closes sessions and refuses handshakes on request. Everything runs on
// one I/O thread of its own; the methods may be called from any thread.
class FakeBroker {
 public:
  explicit FakeBroker(FakeBrokerOptions options = {});
  ~FakeBroker();
  FakeBroker(const FakeBroker&) = delete;
  FakeBroker& operator=(const FakeBroker&) = delete;

  int port() const;
  std::string base_url() const;  // "http://127.0.0.1:PORT", or "https://..." with TLS
  std::string ca_file() const;   // PEM file of the certificate; empty without TLS

  // Answers the following upgrade requests with this HTTP status; 0 accepts them again.
  void RefuseHandshakes(int status);
  // Sessions accepted from now on are closed (1000) right after the handshake.
  void CloseOnAccept(bool on);
  // Sessions accepted from now on are never read: pings go unanswered and nothing they send is
  // recorded.
  void WithholdPongs(bool on);

  // Relaying as the account server's broker does. A session whose handshake query is exactly
  // "token=" + token (so use tokens that need no escaping) belongs to the user added here; its
  // "pair_invite", "pair_accept" and "pair_reject" go out as "pair_incoming", "pair_accepted" and
  // "pair_rejected" to every open session of the payload's "to_user_id", with "from_user_id" and
  // "from_name" set from the sender's account. Anything else from such a session, or a recipient
  // with no open session, is answered with an "error" envelope. There is no contact check: the
  // agents' own check is what tests look at. Every message is still recorded.
  void AddUser(std::string token, std::string user_id, std::string display_name);
  // Open sessions that belong to the user.
  int UserSessions(const std::string& user_id) const;

  // Act on the newest accepted session that is still open; nothing happens when there is none.
  void Push(std::string text);
  void Close(int code, std::string reason = {});

  std::vector<BrokerHandshake> Handshakes() const;
  int Sessions() const;  // handshakes accepted
  std::vector<BrokerMessage> Messages() const;
  std::vector<BrokerClose> Closes() const;
  int Pings() const;

  // Waits until pred holds, checking it again after everything the broker records; false when
  // the timeout passes first.
  bool WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tavrin::testing
