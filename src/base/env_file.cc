// The env-file parser: keys, quoting, escapes and comments; and setting its variables all or none.
#include "base/env_file.h"

#include <cstdlib>
#include <set>

#include "base/fs.h"

namespace tavrin::base {
namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

bool ValidKey(std::string_view key) {
  if (key.empty()) return false;
  auto alpha = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
  if (!alpha(key[0])) return false;
  for (char c : key.substr(1)) {
    if (!alpha(c) && !(c >= '0' && c <= '9') && c != '.') return false;
  }
  return true;
}

// After a closing quote only whitespace and a comment may follow.
bool OnlyCommentLeft(std::string_view rest) {
  rest = Trim(rest);
  return rest.empty() || rest[0] == '#';
}

// The value part of a line (everything after "="), or an error text without the line number.
Result<std::string> ParseValue(std::string_view raw) {
  std::string_view v = raw;
  while (!v.empty() && IsSpace(v.front())) v.remove_prefix(1);
  if (!v.empty() && v[0] == '\'') {
    auto close = v.find('\'', 1);
    if (close == std::string_view::npos) return Error("unterminated single quote");
    if (!OnlyCommentLeft(v.substr(close + 1))) return Error("unexpected text after closing quote");
    return std::string(v.substr(1, close - 1));
  }
  if (!v.empty() && v[0] == '"') {
    std::string out;
    for (size_t i = 1; i < v.size(); ++i) {
      char c = v[i];
      if (c == '"') {
        if (!OnlyCommentLeft(v.substr(i + 1))) return Error("unexpected text after closing quote");
        return out;
      }
      if (c == '\\' && i + 1 < v.size()) {
        char next = v[++i];
        switch (next) {
          case 'n':
            out += '\n';
            break;
          case 't':
            out += '\t';
            break;
          case '"':
            out += '"';
            break;
          case '\\':
            out += '\\';
            break;
          default:
            out += '\\';
            out += next;
            break;
        }
        continue;
      }
      out += c;
    }
    return Error("unterminated double quote");
  }
  // Unquoted: a "#" starts a comment only after whitespace, so KEY=a#b keeps its "#".
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '#' && (i == 0 || IsSpace(raw[i - 1]))) {
      raw = raw.substr(0, i);
      break;
    }
  }
  return std::string(Trim(raw));
}

}  // namespace

Result<std::vector<std::pair<std::string, std::string>>> ParseEnvFile(std::string_view content) {
  std::vector<std::pair<std::string, std::string>> vars;
  int line_no = 0;
  while (!content.empty()) {
    auto nl = content.find('\n');
    std::string_view line = content.substr(0, nl);
    content = nl == std::string_view::npos ? std::string_view() : content.substr(nl + 1);
    ++line_no;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = Trim(line);
    if (line.empty() || line[0] == '#') continue;
    if (line.substr(0, 6) == "export" && line.size() > 6 && IsSpace(line[6])) {
      line = Trim(line.substr(6));
    }
    auto eq = line.find('=');
    if (eq == std::string_view::npos) return Errorf("line {}: expected KEY=VALUE", line_no);
    std::string_view key = Trim(line.substr(0, eq));
    if (!ValidKey(key)) return Errorf("line {}: invalid key \"{}\"", line_no, key);
    auto value = ParseValue(line.substr(eq + 1));
    if (!value.ok()) return Errorf("line {}: {}", line_no, value.error().message());
    vars.emplace_back(std::string(key), std::move(*value));
  }
  return vars;
}

void LoadEnvFile(const std::string& path, bool override) {
  auto content = ReadFile(path);
  if (!content.ok()) return;
  auto vars = ParseEnvFile(*content);
  if (!vars.ok()) return;
  // Decide from the environment as it was, so a key repeated in the file still ends at its last value.
  std::set<std::string> keep;
  if (!override) {
    for (const auto& [key, value] : *vars) {
      if (std::getenv(key.c_str()) != nullptr) keep.insert(key);
    }
  }
  for (const auto& [key, value] : *vars) {
    if (keep.count(key) == 0) ::setenv(key.c_str(), value.c_str(), 1);
  }
}

}  // namespace tavrin::base
