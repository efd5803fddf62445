// Reading the engine's conflict names and making readable ones.
#include "syncthing/conflict_name.h"

#include <regex>

#include <fmt/format.h>

namespace tavrin::syncthing {
namespace {

// The extension the engine splits off: from the last dot of the last element, the dot included,
// as Go's filepath.Ext does (".bashrc" is all extension; "a.tar.gz" gives ".gz").
std::string_view Extension(std::string_view name) {
  auto dot = name.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : name.substr(dot);
}

}  // namespace

std::optional<ConflictName> ParseConflictName(std::string_view path) {
  auto slash = path.rfind('/');
  std::string_view dir = slash == std::string_view::npos ? std::string_view() : path.substr(0, slash + 1);
  std::string name(slash == std::string_view::npos ? path : path.substr(slash + 1));
  static const std::regex kName(
      R"(^(.*)\.sync-conflict-(\d{4})(\d{2})(\d{2})-(\d{2})(\d{2})(\d{2})(?:-([A-Z2-7]{7}))?(\.[^.]*)?$)");
  std::smatch m;
  if (!std::regex_match(name, m, kName)) return std::nullopt;
  auto number = [&](int i) { return std::stoi(m[i].str()); };
  std::chrono::year_month_day day{std::chrono::year(number(2)), std::chrono::month(number(3)),
                                  std::chrono::day(number(4))};
  if (!day.ok() || number(5) > 23 || number(6) > 59 || number(7) > 60) return std::nullopt;
  ConflictName out;
  out.original = std::string(dir) + m[1].str() + m[9].str();
  out.short_device = m[8].str();
  out.time = std::chrono::sys_days(day) + std::chrono::hours(number(5)) + std::chrono::minutes(number(6)) +
             std::chrono::seconds(number(7));
  return out;
}

std::string ReadableConflictName(std::string_view original, std::string_view from, std::chrono::sys_seconds time,
                                 const std::function<bool(const std::string&)>& taken) {
  auto slash = original.rfind('/');
  std::string_view dir = slash == std::string_view::npos ? std::string_view() : original.substr(0, slash + 1);
  std::string_view name = slash == std::string_view::npos ? original : original.substr(slash + 1);
  // A name that is all extension (".bashrc") keeps it as its name.
  std::string_view ext = Extension(name);
  if (ext.size() == name.size()) ext = {};
  std::string_view stem = name.substr(0, name.size() - ext.size());
  std::chrono::year_month_day ymd{std::chrono::floor<std::chrono::days>(time)};
  std::string day = fmt::format("{:04}-{:02}-{:02}", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                                static_cast<unsigned>(ymd.day()));
  // The computer's name is someone's free text: it must not make the name a path.
  std::string who;
  for (char c : from) who += (c == '/' || c == '\\' || c == ':' || static_cast<unsigned char>(c) < 0x20) ? '-' : c;
  for (int n = 1;; n++) {
    std::string label = n == 1 ? day : fmt::format("{} {}", day, n);
    std::string candidate = fmt::format("{}{} (from {}, {}){}", dir, stem, who, label, ext);
    if (!taken(candidate)) return candidate;
  }
}

std::string VersionName(std::string_view path, std::chrono::sys_seconds time) {
  auto slash = path.rfind('/');
  std::string_view dir = slash == std::string_view::npos ? std::string_view() : path.substr(0, slash + 1);
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  std::string_view ext = Extension(name);
  std::string_view stem = name.substr(0, name.size() - ext.size());
  auto day = std::chrono::floor<std::chrono::days>(time);
  std::chrono::year_month_day ymd{day};
  std::chrono::hh_mm_ss hms{time - day};
  return fmt::format(".stversions/{}{}~{:04}{:02}{:02}-{:02}{:02}{:02}{}", dir, stem, static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), hms.hours().count(),
                     hms.minutes().count(), hms.seconds().count(), ext);
}

}  // namespace tavrin::syncthing
