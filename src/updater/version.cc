// Reading version texts as three numbers, and comparing them.
#include "updater/version.h"

#include <climits>
#include <cstddef>

namespace tavrin::updater {
namespace {

// Like strconv.Atoi on the leading number of the part: "21-beta" -> 21, "beta" -> 0. Saturates
// instead of overflowing.
int LeadingInt(std::string_view part) {
  std::size_t i = 0;
  while (i < part.size() && (part[i] == ' ' || part[i] == '\t' || part[i] == '\n' || part[i] == '\r' ||
                             part[i] == '\f' || part[i] == '\v')) {
    ++i;
  }
  bool negative = false;
  if (i < part.size() && (part[i] == '+' || part[i] == '-')) {
    negative = part[i] == '-';
    ++i;
  }
  long long value = 0;
  for (; i < part.size() && part[i] >= '0' && part[i] <= '9'; ++i) {
    value = value * 10 + (part[i] - '0');
    if (value > INT_MAX) value = INT_MAX;
  }
  return static_cast<int>(negative ? -value : value);
}

}  // namespace

std::array<int, 3> ParseVer(std::string_view text) {
  std::array<int, 3> out{0, 0, 0};
  if (!text.empty() && text.front() == 'v') text.remove_prefix(1);
  for (std::size_t n = 0; n < out.size(); ++n) {
    std::size_t dot = text.find('.');
    out[n] = LeadingInt(text.substr(0, dot));
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  return out;
}

bool IsNewer(std::string_view latest, std::string_view current) {
  auto l = ParseVer(latest);
  auto c = ParseVer(current);
  for (std::size_t i = 0; i < l.size(); ++i) {
    if (l[i] != c[i]) return l[i] > c[i];
  }
  return false;
}

}  // namespace tavrin::updater
