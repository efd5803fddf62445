#pragma once

// KEY=VALUE env files: parsing them and loading them into the environment.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace tavrin::base {

// Parses env-file text: one KEY=VALUE a line, an optional "export " in front, blank lines and
// "#" comment lines ignored. Keys match [A-Za-z_][A-Za-z0-9_.]*. Unquoted values are trimmed and
// lose an inline comment that starts with whitespace and "#"; 'single quotes' keep the text as is;
// "double quotes" understand \n \t \" \\ and keep any other backslash. Any bad line fails the
// whole parse with an error naming its line number. Pairs come in file order.
Result<std::vector<std::pair<std::string, std::string>>> ParseEnvFile(std::string_view content);

// Sets the variables of an env file in this process. With override false a variable that is
// already in the environment (even empty) is kept. A missing, unreadable or malformed file sets
// nothing at all: the file is optional, and half of a broken file is worse than none of it.
void LoadEnvFile(const std::string& path, bool override);

}  // namespace tavrin::base
