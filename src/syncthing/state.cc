// Reading st_state.json leniently and rewriting it with the key and device ID.
#include "syncthing/state.h"

#include <algorithm>
#include <cctype>

#include "base/fs.h"
#include "base/json.h"
#include "base/random.h"
#include "base/strings.h"

namespace tavrin::syncthing {
namespace {

constexpr char kStateFile[] = "st_state.json";

struct StateFile {
  std::string api_key;
  std::string device_id;
};

// Reads the record the way a lenient JSON decoder fills a struct: unknown keys are skipped, keys
// match case-insensitively, null leaves a field empty, and a member of
// the wrong type fails the read while the other members are still taken. False on any failure.
bool ParseState(const std::string& text, StateFile& out) {
  auto parsed = base::ParseJSON(text);
  if (!parsed.ok()) return false;
  const base::Json& doc = *parsed;
  if (doc.is_null()) return true;
  if (!doc.is_object()) return false;
  bool ok = true;
  for (const auto& [key, value] : doc.items()) {
    std::string* field = nullptr;
    if (base::EqualFold(key, "api_key")) {
      field = &out.api_key;
    } else if (base::EqualFold(key, "device_id")) {
      field = &out.device_id;
    }
    if (field == nullptr || value.is_null()) continue;
    if (!value.is_string()) {
      ok = false;
      continue;
    }
    *field = value.get<std::string>();
  }
  return ok;
}

base::Status WriteState(const std::string& path, const StateFile& st) {
  base::OrderedJson doc = base::OrderedJson::object();
  doc["api_key"] = st.api_key;
  base::SetIfNotEmpty(doc, "device_id", st.device_id);
  return base::WriteFile(path, base::EncodeJSONIndent(doc), 0600);
}

}  // namespace

base::Result<std::string> LoadOrCreateAPIKey(const std::string& data_dir) {
  std::string path = base::JoinPath(data_dir, kStateFile);
  if (auto text = base::ReadFile(path); text.ok()) {
    StateFile st;
    if (ParseState(*text, st) && !st.api_key.empty()) return st.api_key;
  }
  auto bytes = base::RandomBytes(32);
  if (!bytes.ok()) return bytes.error();
  StateFile fresh{base::HexEncode(*bytes), ""};
  if (auto written = WriteState(path, fresh); !written.ok()) return written.error();
  return fresh.api_key;
}

base::Status SaveDeviceID(const std::string& data_dir, const std::string& device_id) {
  std::string path = base::JoinPath(data_dir, kStateFile);
  StateFile st;
  if (auto text = base::ReadFile(path); text.ok()) (void)ParseState(*text, st);
  st.device_id = device_id;
  return WriteState(path, st);
}

}  // namespace tavrin::syncthing
