// Encoding and decoding envelopes and payloads, and building the broker URL from the server URL.
#include "pairing/protocol.h"

#include <initializer_list>
#include <utility>

#include <boost/url/encode.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <boost/url/url.hpp>

#include "base/json.h"
#include "base/strings.h"

namespace tavrin::pairing {
namespace {

using base::Error;
using base::Json;
using base::OrderedJson;

std::string EncodeString(const std::string& s) { return base::EncodeJSON(OrderedJson(s)); }

// Copies the string members of an object payload into the fields. A member of another type fails
// the whole payload; null leaves the field empty, as does a payload of null.
base::Status ReadStrings(std::string_view raw, std::initializer_list<std::pair<const char*, std::string*>> fields) {
  if (raw.empty()) return Error("unexpected end of JSON input");
  auto parsed = base::ParseJSON(raw);
  if (!parsed.ok()) return parsed.error();
  const Json& j = *parsed;
  if (j.is_null()) return base::Ok();
  if (!j.is_object()) return Error("payload is not an object");
  for (const auto& [key, field] : fields) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) continue;
    if (!it->is_string()) return base::Errorf("payload member \"{}\" is not a string", key);
    *field = it->get<std::string>();
  }
  return base::Ok();
}

}  // namespace

std::string EncodeEnvelope(const WsEnvelope& env) {
  std::string out = "{\"type\":" + EncodeString(env.type);
  if (!env.payload.empty()) out += ",\"payload\":" + env.payload;
  out += ",\"ts\":" + EncodeString(env.timestamp) + "}\n";
  return out;
}

base::Result<WsEnvelope> DecodeEnvelope(std::string_view text) {
  auto parsed = base::ParseJSON(text);
  if (!parsed.ok()) return parsed.error();
  const Json& j = *parsed;
  WsEnvelope env;
  if (j.is_null()) return env;
  if (!j.is_object()) return Error("envelope is not an object");
  if (auto it = j.find("type"); it != j.end() && !it->is_null()) {
    if (!it->is_string()) return Error("envelope \"type\" is not a string");
    env.type = it->get<std::string>();
  }
  if (auto it = j.find("payload"); it != j.end()) env.payload = base::EncodeJSON(*it);
  if (auto it = j.find("ts"); it != j.end() && !it->is_null()) {
    if (!it->is_string()) return Error("envelope \"ts\" is not a string");
    env.timestamp = it->get<std::string>();
    auto ts = base::ParseRFC3339(env.timestamp);
    if (!ts.ok()) return ts.error();
  }
  return env;
}

std::string EncodePayload(const PairInvitePayload& p) {
  OrderedJson j = OrderedJson::object();
  j["to_user_id"] = p.to_user_id;
  j["from_user_id"] = p.from_user_id;
  j["from_name"] = p.from_name;
  j["device_name"] = p.device_name;
  j["syncthing_id"] = p.syncthing_id;
  return base::EncodeJSON(j);
}

std::string EncodePayload(const PairResponsePayload& p) {
  OrderedJson j = OrderedJson::object();
  j["to_user_id"] = p.to_user_id;
  j["from_user_id"] = p.from_user_id;
  j["from_name"] = p.from_name;
  base::SetIfNotEmpty(j, "syncthing_id", p.syncthing_id);
  return base::EncodeJSON(j);
}

base::Result<PairInvitePayload> DecodePairInvite(std::string_view raw) {
  PairInvitePayload p;
  auto st = ReadStrings(raw, {{"to_user_id", &p.to_user_id},
                              {"from_user_id", &p.from_user_id},
                              {"from_name", &p.from_name},
                              {"device_name", &p.device_name},
                              {"syncthing_id", &p.syncthing_id}});
  if (!st.ok()) return st.error();
  return p;
}

base::Result<PairResponsePayload> DecodePairResponse(std::string_view raw) {
  PairResponsePayload p;
  auto st = ReadStrings(raw, {{"to_user_id", &p.to_user_id},
                              {"from_user_id", &p.from_user_id},
                              {"from_name", &p.from_name},
                              {"syncthing_id", &p.syncthing_id}});
  if (!st.ok()) return st.error();
  return p;
}

std::vector<std::string> DecodeSyncHintTopics(std::string_view raw) {
  std::vector<std::string> out;
  auto parsed = base::ParseJSON(raw);
  if (!parsed.ok() || !parsed->is_object()) return out;
  auto it = parsed->find("topics");
  if (it == parsed->end() || !it->is_array()) return out;
  for (const auto& t : *it) {
    if (t.is_string()) out.push_back(t.get<std::string>());
  }
  return out;
}

std::string ServerErrorMessage(std::string_view raw) {
  auto parsed = base::ParseJSON(raw);
  if (!parsed.ok() || !parsed->is_object()) return {};
  for (const auto& [key, value] : parsed->items()) {
    if (!value.is_string() && !value.is_null()) return {};
  }
  return base::StringOr(*parsed, "message");
}

base::Result<BrokerURL> MakeBrokerURL(std::string_view server_url, std::string_view token) {
  namespace urls = boost::urls;
  auto parsed = urls::parse_uri_reference(server_url);
  if (!parsed) return base::Errorf("parse {}: {}", base::Quote(server_url), parsed.error().message());
  urls::url u = *parsed;

  BrokerURL out;
  out.secure = u.scheme_id() == urls::scheme::https;
  u.set_scheme(out.secure ? "wss" : "ws");
  u.set_path("/ws");
  urls::encoding_opts form;
  form.space_as_plus = true;
  u.set_encoded_query("token=" + urls::encode(token, urls::unreserved_chars, form));

  out.url = std::string(u.buffer());
  out.host = u.host_address();
  out.port = u.has_port() && !u.port().empty() ? std::string(u.port()) : (out.secure ? "443" : "80");
  out.host_port = std::string(u.encoded_host_and_port());
  out.target = std::string(u.encoded_target());
  return out;
}

}  // namespace tavrin::pairing
