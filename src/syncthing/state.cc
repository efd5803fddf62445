#include "syncthing/state.h"

#include <algorithm>
#include <cctype>

#include "base/fs.h"
#include "base/json.h"
#include "base/random.h"

namespace tavrin::syncthing {
namespace {

constexpr char kStateFile[] = "st_state.json";

struct stateFile {
  std::string APIKey;
  std::string DeviceID;
};

bool EqualFold(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
  });
}

// Reads the record the way a lenient JSON decoder fills a struct: unknown keys are skipped, keys
// match case-insensitively, null leaves a field empty, and a member of
// the wrong type fails the read while the other members are still taken. False on any failure.
bool parseState(const std::string& text, stateFile& out) {
  auto parsed = base::ParseJSON(text);
  if (!parsed.ok()) return false;
  const base::Json& doc = *parsed;
  if (doc.is_null()) return true;
  if (!doc.is_object()) return false;
  bool ok = true;
  for (const auto& [key, value] : doc.items()) {
    std::string* field = nullptr;
    if (EqualFold(key, "api_key")) {
      field = &out.APIKey;
    } else if (EqualFold(key, "device_id")) {
      field = &out.DeviceID;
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

base::Status writeState(const std::string& path, const stateFile& st) {
  base::OrderedJson doc = base::OrderedJson::object();
  doc["api_key"] = st.APIKey;
  base::SetIfNotEmpty(doc, "device_id", st.DeviceID);
  return base::WriteFile(path, base::EncodeJSONIndent(doc), 0600);
}

}  // namespace

base::Result<std::string> LoadOrCreateAPIKey(const std::string& dataDir) {
  std::string path = base::JoinPath(dataDir, kStateFile);
  if (auto text = base::ReadFile(path); text.ok()) {
    stateFile st;
    if (parseState(*text, st) && !st.APIKey.empty()) return st.APIKey;
  }
  auto bytes = base::RandomBytes(32);
  if (!bytes.ok()) return bytes.error();
  stateFile fresh{base::HexEncode(*bytes), ""};
  if (auto written = writeState(path, fresh); !written.ok()) return written.error();
  return fresh.APIKey;
}

base::Status SaveDeviceID(const std::string& dataDir, const std::string& deviceID) {
  std::string path = base::JoinPath(dataDir, kStateFile);
  stateFile st;
  if (auto text = base::ReadFile(path); text.ok()) (void)parseState(*text, st);
  st.DeviceID = deviceID;
  return writeState(path, st);
}

}  // namespace tavrin::syncthing
