#pragma once

// The broker's wire format: envelopes, payload records and the broker URL. Pure functions, no I/O.

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tavrin::pairing {

// Message types, matched exactly and case-sensitively.
using MsgType = std::string;
inline constexpr char kMsgPairInvite[] = "pair_invite";      // agent to broker
inline constexpr char kMsgPairAccept[] = "pair_accept";      // agent to broker
inline constexpr char kMsgPairIncoming[] = "pair_incoming";  // broker to agent
inline constexpr char kMsgPairAccepted[] = "pair_accepted";  // broker to agent
inline constexpr char kMsgPairRejected[] = "pair_rejected";  // broker to agent
inline constexpr char kMsgError[] = "error";                 // broker to agent
inline constexpr char kMsgPong[] = "pong";                   // broker to agent
inline constexpr char kMsgSyncHint[] = "sync_hint";          // broker to agent

// One WebSocket text message in either direction.
struct WsEnvelope {
  MsgType type;           // "type"
  std::string payload;    // "payload": raw JSON text; the key is left out when empty
  std::string timestamp;  // "ts": RFC 3339 with the sender's offset; empty when missing or null
};

// "pair_invite" and "pair_incoming". Every member is always written.
struct PairInvitePayload {
  std::string to_user_id;    // "to_user_id"
  std::string from_user_id;  // "from_user_id"
  std::string from_name;     // "from_name"
  std::string device_name;   // "device_name"
  std::string syncthing_id;  // "syncthing_id"
};

// "pair_accept", "pair_accepted" and "pair_rejected".
struct PairResponsePayload {
  std::string to_user_id;    // "to_user_id"
  std::string from_user_id;  // "from_user_id"
  std::string from_name;     // "from_name"
  std::string syncthing_id;  // "syncthing_id", left out when empty
};

// The envelope as sent: keys in the order type, payload, ts, then a line feed.
std::string EncodeEnvelope(const WsEnvelope& env);

// Fails when the text is not a JSON object of the envelope's shape ("type" not a string, "ts"
// neither null nor a valid RFC 3339 string). Unknown keys are ignored; null reads as an empty
// envelope.
base::Result<WsEnvelope> DecodeEnvelope(std::string_view text);

std::string EncodePayload(const PairInvitePayload& p);
std::string EncodePayload(const PairResponsePayload& p);

// A payload decodes when it is an object whose known members are strings (or null), or null
// itself; a missing payload (empty text) does not.
base::Result<PairInvitePayload> DecodePairInvite(std::string_view raw);
base::Result<PairResponsePayload> DecodePairResponse(std::string_view raw);
// The strings of a "sync_hint" payload's "topics"; anything else is left out.
std::vector<std::string> DecodeSyncHintTopics(std::string_view raw);

// The "message" member of an "error" payload; empty when missing or when the payload is not an
// object of strings.
std::string ServerErrorMessage(std::string_view raw);

// The broker endpoint derived from the account server's base URL and the access token.
struct BrokerURL {
  std::string url;        // the whole URL; it holds the token, so it is never logged
  bool secure = false;    // "wss"
  std::string host;       // name or address to resolve (an IPv6 address without brackets)
  std::string port;       // the URL's port, or 80 / 443
  std::string host_port;  // the host as the URL writes it, with its port if it has one
  std::string target;     // "/ws?token=..."
};

// Only "https" (in any letter case) becomes "wss"; every other scheme becomes "ws". The path
// becomes "/ws" and the query "token=" with the form-escaped token. Host, port and user
// information stay. A URL that does not parse is an error.
base::Result<BrokerURL> MakeBrokerURL(std::string_view server_url, std::string_view token);

}  // namespace tavrin::pairing
