// The env-file parser on arbitrary text. Whatever parses must write back out as double-quoted
// values and parse again to the very same pairs.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/env_file.h"

namespace {

std::string DoubleQuoted(std::string_view value) {
  std::string out = "\"";
  for (char c : value) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\n':
        out += "\\n";
        break;
      default:
        out += c;
    }
  }
  return out + "\"";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto vars = tavrin::base::ParseEnvFile(text);
  if (!vars.ok()) {
    // An error always names its line.
    if (vars.error().message().rfind("line ", 0) != 0) std::abort();
    return 0;
  }
  std::string again;
  for (const auto& [key, value] : *vars) {
    if (key.empty() || key.find_first_of("= \t\n#") != std::string::npos) std::abort();
    again += key + "=" + DoubleQuoted(value) + "\n";
  }
  auto reparsed = tavrin::base::ParseEnvFile(again);
  if (!reparsed.ok() || *reparsed != *vars) std::abort();
  return 0;
}
