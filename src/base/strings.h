#pragma once

// Text helpers: quoting for logs and AppleScript, HTML escaping, durations, UTF-8 and case folding.

#include <chrono>
#include <string>
#include <string_view>

namespace tavrin::base {

// A double-quoted, escaped text: \" and \\, the C escapes (\n, \t, \a ...), other ASCII controls
// and invalid bytes as \x.., unprintable code points above ASCII as \u....; printable UTF-8 as it is.
std::string Quote(std::string_view s);

// The text of an AppleScript string literal holding s: backslash and double quote escaped, so
// nothing in s can end the string early.
std::string AppleScriptQuote(std::string_view s);

// s as HTML or XML text or attribute value: & < > " ' written as references.
std::string HtmlEscape(std::string_view s);

// A duration in its compact form. From one second up: hours, minutes and seconds, leading zero units
// left out and inner ones kept, seconds with their fraction (5s, 1.5s, 2m0s, 1h0m0s). Below a
// second: the largest of ms, µs and ns that keeps an integer part (500ms, 1.5µs). Zero is 0s.
std::string FormatDuration(std::chrono::nanoseconds d);

// Length of the valid UTF-8 sequence at s[i] (1 for ASCII) with its code point, or 0 when it is
// not valid: overlong, a surrogate, past U+10FFFF or cut short.
size_t DecodeUtf8(std::string_view s, size_t i, unsigned& code);

// Equal ignoring ASCII case, as header names and these files' keys compare.
bool EqualFold(std::string_view a, std::string_view b);

// The first n bytes of s (all of it when shorter); device IDs are shown by their first 7.
inline std::string_view Prefix(std::string_view s, size_t n) { return s.substr(0, n); }

}  // namespace tavrin::base
