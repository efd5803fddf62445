// The handlers' side of HTTP: query and path parameters, JSON and error answers, body decoders.
#include "ui/http.h"

#include <algorithm>
#include <cctype>
#include <sstream>

#include <boost/url/decode_view.hpp>
#include <boost/url/parse_query.hpp>

#include "base/json.h"
#include "base/strings.h"

namespace tavrin::ui {

std::string Request::Query(std::string_view key) const {
  auto params = boost::urls::parse_query(raw_query);
  if (!params) return {};
  boost::urls::encoding_opts opts;
  opts.space_as_plus = true;
  for (auto param : *params) {
    if (boost::urls::decode_view(param.key, opts) == key) {
      if (!param.has_value) return {};
      std::string out;
      for (char c : boost::urls::decode_view(param.value, opts)) out += c;
      return out;
    }
  }
  return {};
}

std::string Request::Param(std::string_view name) const {
  for (const auto& [key, value] : params) {
    if (key == name) return value;
  }
  return {};
}

void WriteJson(ResponseWriter& w, const base::Json& value) {
  w.Header().Set("Content-Type", "application/json");
  (void)w.Write(base::EncodeJSON(value) + "\n");
}

void WriteJson(ResponseWriter& w, const base::OrderedJson& value) {
  w.Header().Set("Content-Type", "application/json");
  (void)w.Write(base::EncodeJSON(value) + "\n");
}

void WriteJsonStatus(ResponseWriter& w, int code, const base::Json& value) {
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(code);
  (void)w.Write(base::EncodeJSON(value) + "\n");
}

void WriteError(ResponseWriter& w, int code, std::string_view message) {
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(code);
  std::string body(message);
  body += '\n';
  (void)w.Write(body);
}

std::vector<std::string> SplitPath(std::string_view path) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    if (end > pos) out.emplace_back(path.substr(pos, end - pos));
    pos = end + 1;
  }
  return out;
}

base::Result<base::Json> DecodeFirstJSON(std::string_view body) {
  std::istringstream in{std::string(body)};
  base::Json value;
  try {
    in >> value;  // reads one value and leaves the rest, as a stream decoder does
  } catch (const base::Json::exception& e) {
    return base::Error(e.what());
  }
  return value;
}

base::Json BodyObject(std::string_view body) {
  auto v = DecodeFirstJSON(body);
  return v.ok() && v->is_object() ? *v : base::Json(nullptr);
}

base::Result<std::vector<std::string>> DecodeTextFields(std::string_view body, const std::vector<std::string>& keys) {
  auto value = DecodeFirstJSON(body);
  if (!value.ok()) return value.error();
  std::vector<std::string> out(keys.size());
  if (value->is_null()) return out;
  if (!value->is_object())
    return base::Error("json: cannot decode " + std::string(value->type_name()) + " into an object");
  for (size_t i = 0; i < keys.size(); i++) {
    const base::Json* member = nullptr;
    if (auto it = value->find(keys[i]); it != value->end()) {
      member = &*it;
    } else {
      for (auto it2 = value->begin(); it2 != value->end(); ++it2) {
        if (base::EqualFold(it2.key(), keys[i])) member = &it2.value();  // the last such key wins
      }
    }
    if (member == nullptr || member->is_null()) continue;
    if (!member->is_string())
      return base::Error("json: cannot decode " + std::string(member->type_name()) + " into " + keys[i]);
    out[i] = member->get<std::string>();
  }
  return out;
}

}  // namespace tavrin::ui
