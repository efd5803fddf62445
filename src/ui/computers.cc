// The account's computers and the commands sent to them, the user's contacts, and pairing with a
// contact or a device.
#include "ui/computers.h"

#include "base/json.h"
#include "ui/answer.h"

namespace tavrin::ui {
namespace {

using base::OrderedJson;

OrderedJson DeviceJSON(const DeviceInfo& d) {
  OrderedJson j;
  j["id"] = d.id;
  j["name"] = d.name;
  j["username"] = d.username;
  j["platform"] = d.platform;
  j["syncthing_device_id"] = d.syncthing_device_id;
  j["agent_version"] = d.agent_version;
  j["last_seen_at"] = d.last_seen_at ? OrderedJson(base::FormatRFC3339(*d.last_seen_at)) : OrderedJson(nullptr);
  j["is_online"] = d.is_online;
  return j;
}

OrderedJson ContactJSON(const ContactInfo& c) {
  OrderedJson j;
  j["id"] = c.id;
  j["email"] = c.email;
  j["display_name"] = c.display_name;
  j["mutual"] = c.mutual;
  j["is_online"] = c.is_online;
  return j;
}

template <typename List, typename Fn>
OrderedJson ListJSON(const List& list, Fn fn) {
  if (!list) return OrderedJson(nullptr);
  OrderedJson arr = OrderedJson::array();
  for (const auto& item : *list) arr.push_back(fn(item));
  return arr;
}

}  // namespace

void ComputersArea::HandleDevices(Request& r, ResponseWriter& w) {
  OrderedJson j;
  j["devices"] = ListJSON(provider_.Devices(), DeviceJSON);
  WriteJson(w, j);
}

void ComputersArea::HandleContacts(Request& r, ResponseWriter& w) {
  OrderedJson j;
  j["contacts"] = ListJSON(provider_.Contacts(), ContactJSON);
  WriteJson(w, j);
}

void ComputersArea::HandleContactAdd(Request& r, ResponseWriter& w) {
  auto body = DecodeTextFields(r.body, {"email"});
  if (!body.ok()) {
    WriteError(w, 400, "bad request");
    return;
  }
  if (base::Status st = provider_.AddContact(r.ctx, (*body)[0]); !st.ok()) {
    WriteError(w, 400, st.error().message());
    return;
  }
  w.WriteHeader(201);
}

void ComputersArea::HandleDeviceCommand(Request& r, ResponseWriter& w) {
  // The whole rest of the path, slashes included: it goes on as one segment.
  std::string device = r.Param("device");
  if (device.empty()) {
    WriteError(w, 400, "device id required");
    return;
  }
  auto body = DecodeFirstJSON(r.body);
  bool ok = false;
  if (body.ok() && body->is_object()) {
    auto command = body->find("command");
    ok = command != body->end() && command->is_string() && !command->get<std::string>().empty();
  }
  if (!ok) {
    WriteError(w, 400, "{\"error\":\"command required\"}");
    return;
  }
  WriteAnswer(w, provider_.SendDeviceCommand(r.ctx, device, {base::EncodeJSON(*body)}));
}

void ComputersArea::HandlePair(Request& r, ResponseWriter& w) {
  auto body = DecodeTextFields(r.body, {"contact_user_id"});
  if (!body.ok()) {
    WriteError(w, 400, "bad request");
    return;
  }
  if (base::Status st = provider_.PairWithContact(r.ctx, (*body)[0]); !st.ok()) {
    WriteError(w, 500, st.error().message());
    return;
  }
  w.WriteHeader(202);
}

void ComputersArea::HandlePairManual(Request& r, ResponseWriter& w) {
  auto body = DecodeTextFields(r.body, {"device_id", "name"});
  if (!body.ok()) {
    WriteError(w, 400, "bad request");
    return;
  }
  if (base::Status st = provider_.PairManual(r.ctx, (*body)[0], (*body)[1]); !st.ok()) {
    WriteError(w, 500, st.error().message());
    return;
  }
  w.WriteHeader(202);
}

}  // namespace tavrin::ui
