// The byte-exact JSON encoder, member reads with fallbacks, and RFC 3339 times.
#include "base/json.h"

#include <charconv>
#include <cmath>
#include <ctime>

#include "base/strings.h"

namespace tavrin::base {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void AppendUnicodeEscape(std::string& out, unsigned code) {
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(code >> shift) & 0xf];
}

void AppendString(std::string& out, std::string_view s) {
  out += '"';
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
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
        case '<':
        case '>':
        case '&':
          AppendUnicodeEscape(out, c);
          break;
        default:
          if (c < 0x20) {
            AppendUnicodeEscape(out, c);
          } else {
            out += static_cast<char>(c);
          }
      }
      i++;
      continue;
    }
    unsigned code = 0;
    size_t len = DecodeUtf8(s, i, code);
    if (len == 0) {
      out += "\\ufffd";
      i++;
    } else if (code == 0x2028 || code == 0x2029) {
      AppendUnicodeEscape(out, code);
      i += len;
    } else {
      out.append(s.substr(i, len));
      i += len;
    }
  }
  out += '"';
}

void AppendFloat(std::string& out, double f) {
  if (!std::isfinite(f)) {
    out += "null";  // not representable in JSON
    return;
  }
  // "-0" would read back as the integer 0 and so encode differently the second time, which breaks
  // signatures over the re-encoded form; the canonical form (RFC 8785) writes negative zero as 0.
  if (f == 0) {
    out += '0';
    return;
  }
  char buf[64];
  double abs = std::fabs(f);
  bool exponent = abs < 1e-6 || abs >= 1e21;
  auto res =
      std::to_chars(buf, buf + sizeof buf, f, exponent ? std::chars_format::scientific : std::chars_format::fixed);
  std::string text(buf, res.ptr);
  // Two-digit negative exponents lose their leading zero: 1e-07 becomes 1e-7.
  size_t n = text.size();
  if (exponent && n >= 4 && text[n - 4] == 'e' && text[n - 3] == '-' && text[n - 2] == '0') {
    text.erase(n - 2, 1);
  }
  out += text;
}

template <typename J>
void Append(std::string& out, const J& v, int indent, int depth) {
  auto newline = [&](int d) {
    if (indent == 0) return;
    out += '\n';
    out.append(static_cast<size_t>(d) * static_cast<size_t>(indent), ' ');
  };
  switch (v.type()) {
    case nlohmann::detail::value_t::null:
      out += "null";
      return;
    case nlohmann::detail::value_t::boolean:
      out += v.template get<bool>() ? "true" : "false";
      return;
    case nlohmann::detail::value_t::number_integer:
      out += std::to_string(v.template get<std::int64_t>());
      return;
    case nlohmann::detail::value_t::number_unsigned:
      out += std::to_string(v.template get<std::uint64_t>());
      return;
    case nlohmann::detail::value_t::number_float:
      AppendFloat(out, v.template get<double>());
      return;
    case nlohmann::detail::value_t::string:
      AppendString(out, v.template get_ref<const std::string&>());
      return;
    case nlohmann::detail::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& item : v) {
        if (!first) out += ',';
        first = false;
        newline(depth + 1);
        Append(out, item, indent, depth + 1);
      }
      if (!v.empty()) newline(depth);
      out += ']';
      return;
    }
    case nlohmann::detail::value_t::object: {
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ',';
        first = false;
        newline(depth + 1);
        AppendString(out, it.key());
        out += indent ? ": " : ":";
        Append(out, it.value(), indent, depth + 1);
      }
      if (!v.empty()) newline(depth);
      out += '}';
      return;
    }
    default:
      out += "null";
      return;  // binary and discarded values never reach the wire
  }
}

template <typename J>
std::string Encode(const J& v, int indent) {
  std::string out;
  Append(out, v, indent, 0);
  return out;
}

}  // namespace

std::string EncodeJSON(const Json& value) { return Encode(value, 0); }
std::string EncodeJSON(const OrderedJson& value) { return Encode(value, 0); }
std::string EncodeJSONIndent(const Json& value) { return Encode(value, 2); }
std::string EncodeJSONIndent(const OrderedJson& value) { return Encode(value, 2); }

Result<Json> ParseJSON(std::string_view text) {
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const Json::exception& e) {
    return Error(e.what());
  }
}

void SetIfNotEmpty(OrderedJson& object, const std::string& key, const std::string& value) {
  if (!value.empty()) object[key] = value;
}

std::string StringOr(const Json& object, const std::string& key, std::string fallback) {
  if (!object.is_object()) return fallback;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return fallback;
  return it->get<std::string>();
}

bool BoolOr(const Json& object, const std::string& key, bool fallback) {
  if (!object.is_object()) return fallback;
  auto it = object.find(key);
  if (it == object.end() || !it->is_boolean()) return fallback;
  return it->get<bool>();
}

std::string FormatRFC3339(std::chrono::system_clock::time_point t, int utc_offset_seconds) {
  using namespace std::chrono;
  auto ns_total = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  auto secs = ns_total / 1'000'000'000;
  auto frac = ns_total % 1'000'000'000;
  if (frac < 0) frac += 1'000'000'000, secs -= 1;
  std::time_t shifted = static_cast<std::time_t>(secs + utc_offset_seconds);
  std::tm tm{};
  gmtime_r(&shifted, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (frac != 0) {
    std::string digits = fmt::format("{:09}", frac);
    digits.erase(digits.find_last_not_of('0') + 1);
    out += "." + digits;
  }
  if (utc_offset_seconds == 0) {
    out += "Z";
  } else {
    int off = utc_offset_seconds < 0 ? -utc_offset_seconds : utc_offset_seconds;
    out += fmt::format("{}{:02}:{:02}", utc_offset_seconds < 0 ? '-' : '+', off / 3600, off / 60 % 60);
  }
  return out;
}

std::string FormatRFC3339Local(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  return FormatRFC3339(t, static_cast<int>(tm.tm_gmtoff));
}

Result<std::chrono::system_clock::time_point> ParseRFC3339(std::string_view text) {
  auto fail = [&] { return Error(fmt::format("parsing time \"{}\": not RFC 3339", text)); };
  auto digits = [&](size_t pos, size_t n, int& value) {
    if (pos + n > text.size()) return false;
    value = 0;
    for (size_t i = pos; i < pos + n; i++) {
      if (text[i] < '0' || text[i] > '9') return false;
      value = value * 10 + (text[i] - '0');
    }
    return true;
  };
  int year, month, day, hour, minute, second;
  if (!digits(0, 4, year) || text.size() < 20 || text[4] != '-' || !digits(5, 2, month) || text[7] != '-' ||
      !digits(8, 2, day) || (text[10] != 'T' && text[10] != 't') || !digits(11, 2, hour) || text[13] != ':' ||
      !digits(14, 2, minute) || text[16] != ':' || !digits(17, 2, second)) {
    return fail();
  }
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) return fail();
  size_t pos = 19;
  long long nanos = 0;
  if (pos < text.size() && text[pos] == '.') {
    size_t start = ++pos;
    long long scale = 100'000'000;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      nanos += (text[pos] - '0') * scale;
      scale /= 10;
      pos++;
    }
    if (pos == start) return fail();
  }
  int offset = 0;
  if (pos < text.size() && (text[pos] == 'Z' || text[pos] == 'z')) {
    pos++;
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    int oh, om;
    if (!digits(pos + 1, 2, oh) || pos + 3 >= text.size() || text[pos + 3] != ':' || !digits(pos + 4, 2, om)) {
      return fail();
    }
    offset = (oh * 3600 + om * 60) * (text[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return fail();
  }
  if (pos != text.size()) return fail();
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  std::time_t utc = timegm(&tm) - offset;
  // The clock counts nanoseconds in 64 bits (about 1678 to 2261): a year outside that would overflow.
  using Ticks = std::chrono::system_clock::duration;
  constexpr auto kMax = std::chrono::duration_cast<std::chrono::seconds>(Ticks::max()).count() - 1;
  constexpr auto kMin = std::chrono::duration_cast<std::chrono::seconds>(Ticks::min()).count() + 1;
  if (utc > kMax || utc < kMin) return Error(fmt::format("parsing time \"{}\": year out of range", text));
  return std::chrono::system_clock::time_point(std::chrono::seconds(utc)) +
         std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(nanos));
}

}  // namespace tavrin::base
