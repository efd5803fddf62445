#pragma once

// Release versions as three numbers, and which of two is newer.

#include <array>
#include <string_view>

namespace tavrin::updater {

// "v0.4.21" -> {0, 4, 21}. Each of the first three dot-separated parts is read as a leading
// decimal number (blanks and one sign allowed); what does not start with one reads as 0, missing
// parts are 0 and parts after the third are ignored.
std::array<int, 3> ParseVer(std::string_view text);

// True when latest is a higher version than current, part by part.
bool IsNewer(std::string_view latest, std::string_view current);

}  // namespace tavrin::updater
