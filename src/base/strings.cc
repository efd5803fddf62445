// UTF-8 decoding, quoting for logs and AppleScript, HTML escaping, and compact durations.
#include "base/strings.h"

#include <algorithm>
#include <cctype>
#include <cstdint>

#include <fmt/format.h>

namespace tavrin::base {
namespace {

// Code points that are valid UTF-8 but not printed as they are: controls, separators, format marks.
bool IsUnprintable(unsigned code) {
  return code < 0x20 || (code >= 0x7f && code < 0xa0) || code == 0xad || code == 0x2028 || code == 0x2029 ||
         code == 0xfeff || (code >= 0x200b && code <= 0x200f);
}

}  // namespace

size_t DecodeUtf8(std::string_view s, size_t i, unsigned& code) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned c = byte(i);
  size_t len;
  unsigned min;
  if (c < 0x80) {
    code = c;
    return 1;
  } else if (c >= 0xc2 && c <= 0xdf) {
    len = 2, code = c & 0x1f, min = 0x80;
  } else if (c >= 0xe0 && c <= 0xef) {
    len = 3, code = c & 0x0f, min = 0x800;
  } else if (c >= 0xf0 && c <= 0xf4) {
    len = 4, code = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (size_t k = 1; k < len; k++) {
    if ((byte(i + k) & 0xc0) != 0x80) return 0;
    code = (code << 6) | (byte(i + k) & 0x3f);
  }
  if (code < min || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)) return 0;
  return len;
}

std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    unsigned code = 0;
    size_t len = DecodeUtf8(s, i, code);
    if (len == 0) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
      i++;
      continue;
    }
    switch (code) {
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      default:
        if (!IsUnprintable(code)) {
          out.append(s.substr(i, len));
        } else if (code < 0x80) {
          out += fmt::format("\\x{:02x}", code);
        } else {
          out += fmt::format("\\u{:04x}", code);
        }
    }
    i += len;
  }
  out += '"';
  return out;
}

std::string AppleScriptQuote(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

std::string FormatDuration(std::chrono::nanoseconds d) {
  std::int64_t ns = d.count();
  if (ns == 0) return "0s";
  bool negative = ns < 0;
  std::uint64_t u = negative ? static_cast<std::uint64_t>(-(ns + 1)) + 1 : static_cast<std::uint64_t>(ns);
  std::string out;

  // Fraction digits of v below 10^prec, with trailing zeros and a bare point dropped.
  auto fraction = [](std::uint64_t v, int prec) {
    std::string digits;
    bool print = false;
    for (int i = 0; i < prec; i++) {
      unsigned digit = v % 10;
      print = print || digit != 0;
      if (print) digits.insert(digits.begin(), static_cast<char>('0' + digit));
      v /= 10;
    }
    if (print) digits.insert(digits.begin(), '.');
    return std::pair{digits, v};
  };

  if (u < 1'000'000'000) {
    // Below one second: the largest unit that keeps an integer part.
    int prec;
    const char* unit;
    if (u < 1'000) {
      return (negative ? "-" : "") + std::to_string(u) + "ns";
    } else if (u < 1'000'000) {
      prec = 3, unit = "µs";
    } else {
      prec = 6, unit = "ms";
    }
    auto [frac, whole] = fraction(u, prec);
    out = std::to_string(whole) + frac + unit;
  } else {
    auto [frac, secs] = fraction(u, 9);
    out = std::to_string(secs % 60) + frac + "s";
    std::uint64_t mins = secs / 60;
    if (mins > 0) {
      out = std::to_string(mins % 60) + "m" + out;
      std::uint64_t hours = mins / 60;
      if (hours > 0) out = std::to_string(hours) + "h" + out;
    }
  }
  return (negative ? "-" : "") + out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
  });
}

std::string HtmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace tavrin::base
