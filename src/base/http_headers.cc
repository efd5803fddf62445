// Header lookup, replacement and removal by case-insensitive name.
#include "base/http_headers.h"

#include <algorithm>

#include "base/strings.h"

namespace tavrin::base {

std::string HttpHeaders::Get(std::string_view name) const {
  const std::string* value = Find(name);
  return value != nullptr ? *value : std::string();
}

const std::string* HttpHeaders::Find(std::string_view name) const {
  for (const auto& [k, v] : fields_) {
    if (EqualFold(k, name)) return &v;
  }
  return nullptr;
}

void HttpHeaders::Set(std::string_view name, std::string value) {
  Del(name);
  Add(std::string(name), std::move(value));
}

void HttpHeaders::Del(std::string_view name) {
  fields_.erase(
      std::remove_if(fields_.begin(), fields_.end(), [&](const Field& f) { return EqualFold(f.first, name); }),
      fields_.end());
}

void HttpHeaders::AppendToLast(std::string_view more) {
  if (!fields_.empty()) fields_.back().second.append(" ").append(more);
}

}  // namespace tavrin::base
