// The broker's wire format on arbitrary text: envelopes, their payloads and timestamps, and the
// broker URL built from a server URL and a token. Decoded values must encode and decode again to
// themselves.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <boost/url/decode_view.hpp>
#include <boost/url/pct_string_view.hpp>

#include "base/json.h"
#include "pairing/protocol.h"

namespace {

namespace pairing = tavrin::pairing;

void Check(bool ok) {
  if (!ok) std::abort();
}

bool Same(const pairing::PairInvitePayload& a, const pairing::PairInvitePayload& b) {
  return a.to_user_id == b.to_user_id && a.from_user_id == b.from_user_id && a.from_name == b.from_name &&
         a.device_name == b.device_name && a.syncthing_id == b.syncthing_id;
}

bool Same(const pairing::PairResponsePayload& a, const pairing::PairResponsePayload& b) {
  return a.to_user_id == b.to_user_id && a.from_user_id == b.from_user_id && a.from_name == b.from_name &&
         a.syncthing_id == b.syncthing_id;
}

void CheckPayloads(std::string_view raw) {
  if (auto p = pairing::DecodePairInvite(raw); p.ok()) {
    auto again = pairing::DecodePairInvite(pairing::EncodePayload(*p));
    Check(again.ok() && Same(*again, *p));
  }
  if (auto p = pairing::DecodePairResponse(raw); p.ok()) {
    auto again = pairing::DecodePairResponse(pairing::EncodePayload(*p));
    Check(again.ok() && Same(*again, *p));
  }
  (void)pairing::ServerErrorMessage(raw);
}

void CheckBrokerURL(std::string_view input) {
  auto nl = input.find('\n');
  if (nl == std::string_view::npos) return;
  std::string_view token = input.substr(nl + 1);
  auto u = pairing::MakeBrokerURL(input.substr(0, nl), token);
  if (!u.ok()) return;
  Check(u->target.rfind("/ws?token=", 0) == 0);
  Check(u->port == "80" || u->port == "443" || u->host_port.size() > u->port.size());
  boost::urls::encoding_opts form;
  form.space_as_plus = true;
  auto escaped = boost::urls::make_pct_string_view(std::string_view(u->target).substr(10));
  Check(escaped.has_value());
  std::string decoded;
  for (char c : boost::urls::decode_view(*escaped, form)) decoded += c;
  Check(decoded == token);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto env = pairing::DecodeEnvelope(text); env.ok()) {
    CheckPayloads(env->payload);
    if (!env->timestamp.empty()) {
      // A timestamp that was accepted formats and parses back to the same instant.
      auto t = tavrin::base::ParseRFC3339(env->timestamp);
      Check(t.ok());
      auto again = tavrin::base::ParseRFC3339(tavrin::base::FormatRFC3339(*t));
      Check(again.ok() && *again == *t);
      auto round = pairing::DecodeEnvelope(pairing::EncodeEnvelope(*env));
      Check(round.ok() && round->type == env->type && round->payload == env->payload &&
            round->timestamp == env->timestamp);
    }
  }
  CheckPayloads(text);
  CheckBrokerURL(text);
  return 0;
}
