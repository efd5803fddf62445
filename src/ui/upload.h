#pragma once

// An upload from the page stored in a folder: a safe name, the body streamed, nothing overwritten.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tavrin::ui {

inline constexpr std::uint64_t kMaxUpload = std::uint64_t{4} << 30;

// Fills up to size bytes and returns how many; 0 at the end.
using BodyReader = std::function<base::Result<std::size_t>(char* data, std::size_t size)>;

// The last path component of a name a browser sent, without control characters; empty when
// nothing usable is left ("", ".", "..").
std::string CleanUploadName(std::string_view name);

// "name.ext" for n 1, "name (n).ext" after.
std::string NumberedName(const std::string& name, int n);

// Streams the body into a temporary file in the directory dir_fd and renames it to name, or to the
// first numbered name that does not exist yet: nothing is ever overwritten, no link followed.
// Returns the name used.
base::Result<std::string> StoreUpload(int dir_fd, const std::string& name, const BodyReader& read);

}  // namespace tavrin::ui
