#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace tavrin::base {

// A double-quoted, escaped text as Go's %q prints it: "a\"b\n", non-printable bytes as \x.. .
std::string Quote(std::string_view s);

// The text of an AppleScript string literal holding s: backslash and double quote escaped, so
// nothing in s can end the string early.
std::string AppleScriptQuote(std::string_view s);

// A duration in Go's compact form: 2m0s, 5s, 1.5s, 500ms, 1h0m0s, 0s.
std::string FormatDuration(std::chrono::nanoseconds d);

// The first n bytes of s (all of it when shorter); device IDs are shown by their first 7.
// Length of the valid UTF-8 sequence at s[i] (1 for ASCII) with its code point, or 0 when it is
// not valid: overlong, a surrogate, past U+10FFFF or cut short.
size_t DecodeUtf8(std::string_view s, size_t i, unsigned& code);

inline std::string_view Prefix(std::string_view s, size_t n) { return s.substr(0, n); }

}  // namespace tavrin::base
