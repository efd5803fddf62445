// Mounting through the system's network file system call, where the platform has one.
#pragma once

#include <string>

#include "base/error.h"

namespace tavrin::nas {

// Whether NetFsMount is available on this platform (macOS).
#ifdef __APPLE__
inline constexpr bool kHaveNetFs = true;
#else
inline constexpr bool kHaveNetFs = false;
#endif

// Mounts the share "smb://host/share" exactly at mount_point, signing in with user and password
// (user may be empty; password is used only with a user). Both go to the system as arguments, so
// neither reaches a command line. No sign-in window is ever shown. Elsewhere: an error.
base::Status NetFsMount(const std::string& url, const std::string& mount_point, const std::string& user,
                        const std::string& password);

}  // namespace tavrin::nas
