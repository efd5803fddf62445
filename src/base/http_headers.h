#pragma once

// HTTP header fields, shared by the outgoing client, both servers and the test peers.

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavrin::base {

// Header fields in the order sent or received; names compare case-insensitively.
class HttpHeaders {
 public:
  using Field = std::pair<std::string, std::string>;

  HttpHeaders() = default;
  HttpHeaders(std::initializer_list<Field> fields) : fields_(fields) {}

  // The first value, or empty when absent.
  std::string Get(std::string_view name) const;
  // The first field of that name, or null when absent: tells absent from empty.
  const std::string* Find(std::string_view name) const;
  bool Has(std::string_view name) const { return Find(name) != nullptr; }
  // Replaces every field of that name with one.
  void Set(std::string_view name, std::string value);
  void Add(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }
  void Del(std::string_view name);
  void Clear() { fields_.clear(); }
  // Continues the last field's value (an obsolete folded line); nothing when there is none.
  void AppendToLast(std::string_view more);

  const std::vector<Field>& fields() const { return fields_; }
  std::vector<Field>::const_iterator begin() const { return fields_.begin(); }
  std::vector<Field>::const_iterator end() const { return fields_.end(); }
  bool empty() const { return fields_.empty(); }
  size_t size() const { return fields_.size(); }

 private:
  std::vector<Field> fields_;
};

}  // namespace tavrin::base
