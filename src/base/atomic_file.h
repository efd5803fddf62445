#pragma once

#include <string>
#include <string_view>
#include <sys/types.h>

#include "base/error.h"

namespace tavrin::base {

// Replaces the whole file at once: the data goes to a temporary file beside it, is flushed to disk
// and renamed over the path, so a crash leaves the old content or the new, never a part. The file
// gets exactly `mode`. One writer per path at a time.
Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode);

}  // namespace tavrin::base
