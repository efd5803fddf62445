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

std::string EncodeEnvelope(const wsEnvelope& env) {
  std::string out = "{\"type\":" + EncodeString(env.Type);
  if (!env.Payload.empty()) out += ",\"payload\":" + env.Payload;
  out += ",\"ts\":" + EncodeString(env.Timestamp) + "}\n";
  return out;
}

base::Result<wsEnvelope> DecodeEnvelope(std::string_view text) {
  auto parsed = base::ParseJSON(text);
  if (!parsed.ok()) return parsed.error();
  const Json& j = *parsed;
  wsEnvelope env;
  if (j.is_null()) return env;
  if (!j.is_object()) return Error("envelope is not an object");
  if (auto it = j.find("type"); it != j.end() && !it->is_null()) {
    if (!it->is_string()) return Error("envelope \"type\" is not a string");
    env.Type = it->get<std::string>();
  }
  if (auto it = j.find("payload"); it != j.end()) env.Payload = base::EncodeJSON(*it);
  if (auto it = j.find("ts"); it != j.end() && !it->is_null()) {
    if (!it->is_string()) return Error("envelope \"ts\" is not a string");
    env.Timestamp = it->get<std::string>();
    auto ts = base::ParseRFC3339(env.Timestamp);
    if (!ts.ok()) return ts.error();
  }
  return env;
}

std::string EncodePayload(const pairInvitePayload& p) {
  OrderedJson j = OrderedJson::object();
  j["to_user_id"] = p.ToUserID;
  j["from_user_id"] = p.FromUserID;
  j["from_name"] = p.FromName;
  j["device_name"] = p.DeviceName;
  j["syncthing_id"] = p.SyncthingID;
  return base::EncodeJSON(j);
}

std::string EncodePayload(const pairResponsePayload& p) {
  OrderedJson j = OrderedJson::object();
  j["to_user_id"] = p.ToUserID;
  j["from_user_id"] = p.FromUserID;
  j["from_name"] = p.FromName;
  base::SetIfNotEmpty(j, "syncthing_id", p.SyncthingID);
  return base::EncodeJSON(j);
}

base::Result<pairInvitePayload> DecodePairInvite(std::string_view raw) {
  pairInvitePayload p;
  auto st = ReadStrings(raw, {{"to_user_id", &p.ToUserID},
                              {"from_user_id", &p.FromUserID},
                              {"from_name", &p.FromName},
                              {"device_name", &p.DeviceName},
                              {"syncthing_id", &p.SyncthingID}});
  if (!st.ok()) return st.error();
  return p;
}

base::Result<pairResponsePayload> DecodePairResponse(std::string_view raw) {
  pairResponsePayload p;
  auto st = ReadStrings(raw, {{"to_user_id", &p.ToUserID},
                              {"from_user_id", &p.FromUserID},
                              {"from_name", &p.FromName},
                              {"syncthing_id", &p.SyncthingID}});
  if (!st.ok()) return st.error();
  return p;
}

std::string ServerErrorMessage(std::string_view raw) {
  auto parsed = base::ParseJSON(raw);
  if (!parsed.ok() || !parsed->is_object()) return {};
  for (const auto& [key, value] : parsed->items()) {
    if (!value.is_string() && !value.is_null()) return {};
  }
  return base::StringOr(*parsed, "message");
}

base::Result<BrokerURL> MakeBrokerURL(std::string_view serverURL, std::string_view token) {
  namespace urls = boost::urls;
  auto parsed = urls::parse_uri_reference(serverURL);
  if (!parsed) return base::Errorf("parse {}: {}", base::Quote(serverURL), parsed.error().message());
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
  out.hostPort = std::string(u.encoded_host_and_port());
  out.target = std::string(u.encoded_target());
  return out;
}

}  // namespace tavrin::pairing
