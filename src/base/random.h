#pragma once

// Secure random bytes for tokens and keys, and hex encoding.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tavrin::base {

// n bytes from the operating system's secure random source, for tokens and keys.
Result<std::string> RandomBytes(size_t n);

// Lowercase hexadecimal, two digits a byte.
std::string HexEncode(std::string_view bytes);
// The bytes of hexadecimal text in either case; nullopt for an odd length or any other character.
std::optional<std::string> HexDecode(std::string_view text);

}  // namespace tavrin::base
