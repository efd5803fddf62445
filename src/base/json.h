#pragma once

// JSON as peers and the page expect it byte for byte, and RFC 3339 times.

#include <chrono>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace tavrin::base {

using Json = nlohmann::json;                 // objects sorted by key: what a map encodes to
using OrderedJson = nlohmann::ordered_json;  // objects in insertion order: what a record encodes to

// Encodes the way peers and the page expect, byte for byte: no spaces, "<", ">" and "&" as \u003c,
// \u003e, \u0026, U+2028/U+2029 escaped, invalid UTF-8 as \ufffd, floats in shortest form
// (100 not 100.0, 1e+21 and 1e-7 outside [1e-6, 1e21)).
std::string EncodeJSON(const Json& value);
std::string EncodeJSON(const OrderedJson& value);

// Indented form with two spaces, for files people may read; same escaping.
std::string EncodeJSONIndent(const Json& value);
std::string EncodeJSONIndent(const OrderedJson& value);

Result<Json> ParseJSON(std::string_view text);

// A string member that is left out when empty (omitempty).
void SetIfNotEmpty(OrderedJson& object, const std::string& key, const std::string& value);

// Reads a member of the given JSON type, or the fallback when absent or of another type.
std::string StringOr(const Json& object, const std::string& key, std::string fallback = "");
bool BoolOr(const Json& object, const std::string& key, bool fallback = false);

// RFC 3339 with the fractional seconds that are not zero (trailing zeros of the fraction dropped), "Z" for UTC.
std::string FormatRFC3339(std::chrono::system_clock::time_point t, int utc_offset_seconds = 0);
// The same in the machine's local time zone.
std::string FormatRFC3339Local(std::chrono::system_clock::time_point t);
Result<std::chrono::system_clock::time_point> ParseRFC3339(std::string_view text);

}  // namespace tavrin::base
