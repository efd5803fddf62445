// Reading and rewriting tokens.json under one process-wide lock.
#include "api/tokens.h"

#include "base/fs.h"
#include "base/json.h"
#include "base/mutex.h"

namespace tavrin::api {
namespace {

constexpr char kFileName[] = "tokens.json";

// Held across a whole rewrite, and by readers so they never see one half-written.
base::Mutex& FileLock() {
  static base::Mutex mu;
  return mu;
}

base::Result<std::string> MemberOf(const base::Json& object, const char* key, const std::string& path) {
  auto it = object.find(key);
  // A null member counts as missing: {"access":null} loads with an empty access token.
  if (it == object.end() || it->is_null()) return std::string();
  if (!it->is_string()) {
    return base::Errorf("decode {}: \"{}\" is a JSON {}, not a string", path, key, it->type_name());
  }
  return it->get<std::string>();
}

}  // namespace

base::Status SaveTokens(const std::string& data_dir, const std::string& access, const std::string& refresh) {
  base::OrderedJson record;
  record["access"] = access;
  record["refresh"] = refresh;
  const std::string data = base::EncodeJSONIndent(record);
  const std::string path = base::JoinPath(data_dir, kFileName);
  base::MutexLock lock(FileLock());
  return base::WriteFile(path, data, 0600);
}

base::Result<Tokens> LoadTokens(const std::string& data_dir) {
  const std::string path = base::JoinPath(data_dir, kFileName);
  base::Result<std::string> data = [&] {
    base::MutexLock lock(FileLock());
    return base::ReadFile(path);
  }();
  if (!data) return data.error();
  auto parsed = base::ParseJSON(*data);
  if (!parsed) return base::Wrapf(parsed.error(), "decode {}", path);
  if (!parsed->is_object()) return base::Errorf("decode {}: a JSON {}, not an object", path, parsed->type_name());
  auto access = MemberOf(*parsed, "access", path);
  if (!access) return access.error();
  auto refresh = MemberOf(*parsed, "refresh", path);
  if (!refresh) return refresh.error();
  return Tokens{std::move(*access), std::move(*refresh)};
}

}  // namespace tavrin::api
