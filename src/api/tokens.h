#pragma once

// The saved sign-in: the access and refresh tokens in tokens.json.

#include <string>

#include "api/records.h"
#include "base/error.h"

namespace tavrin::api {

// The saved session: DATADIR/tokens.json, a JSON object with "access" then "refresh", indented by
// two spaces. It holds secrets, so a new file gets 0600; a rewrite keeps the file's mode. Signing
// out writes two empty strings rather than deleting it.

// Replaces the whole file atomically (base::WriteFile: a synced temporary file renamed over it), so
// a crash or a full disk leaves the previous pair in place, never a file cut short. Rewrites are
// serialised across the process.
base::Status SaveTokens(const std::string& data_dir, const std::string& access, const std::string& refresh);

// The saved pair. A missing or unreadable file, or content that is not a JSON object with string
// members, is an error; missing members read as empty and other members are ignored.
base::Result<Tokens> LoadTokens(const std::string& data_dir);

}  // namespace tavrin::api
