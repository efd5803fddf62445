#pragma once

// Files and paths: atomic writes, directories, and where server-given folders and mounts may go.

#include <initializer_list>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>
#include <vector>

#include "base/error.h"

namespace tavrin::base {

// The whole file. A missing file is an error of kind kNotFound.
Result<std::string> ReadFile(const std::string& path);

// Replaces the whole file atomically: the data goes to a temporary file in the same directory,
// which is synced and renamed over the path, so a reader or a crash finds the old content or the
// new, never a mix or a cut. A new file gets exactly `mode` whatever the umask; an existing file
// keeps its permission bits. Every state file of ours is written through it.
Status WriteFile(const std::string& path, std::string_view data, mode_t mode);

// Creates the directory and any missing parents, each with exactly `mode`. Directories that exist
// are left as they are; an existing non-directory on the way is an error.
Status MkdirAll(const std::string& path, mode_t mode);

// $HOME; an error when it is unset or empty.
Result<std::string> HomeDir();

// The absolute path of the running executable.
Result<std::string> ExecutablePath();

// When the file's content last changed, as stat(2) gave it (named differently on each system).
struct timespec ModifiedTime(const struct stat& st);

// renameat(2) within the directory dir_fd (AT_FDCWD for plain paths) that never replaces: -1 with
// errno EEXIST when `to` exists, nothing moved; otherwise as renameat(2), 0 or -1 and errno.
int RenameNoReplaceAt(int dir_fd, const std::string& from, const std::string& to);

// Opens dir, which is root or lies below it (both clean absolute paths), as a directory, following
// no symbolic link on the way down from root; root itself may be one. A close-on-exec descriptor
// for the caller to close; an error of kind kRefused when a link stands in the way, kNotFound when
// a part is missing or no directory.
Result<int> OpenDirBelow(const std::string& root, const std::string& dir);

// True for a path that exists (following symlinks), is not a directory and has an execute bit.
bool IsExecutableFile(const std::string& path);

// The shortest equivalent of a slash-separated path: no "." parts, ".." resolved lexically,
// no repeated or trailing slashes; "." for an empty path.
std::string CleanPath(std::string_view path);

// Joins the non-empty parts with "/" and cleans the result; "" when all parts are empty.
std::string JoinPathList(std::initializer_list<std::string_view> parts);

// What a path that the account server gives is for: a synced folder's local directory, or the
// mount point of a network share.
enum class ServerPathUse { kFolder, kMountPoint };

#ifdef __APPLE__
inline constexpr bool kPathsIgnoreCase = true;  // the default file system ignores case
#else
inline constexpr bool kPathsIgnoreCase = false;
#endif

// Ok when this computer may create and use the path the account server gave; otherwise why not.
// Every use needs an absolute path other than "/", the home directory and anything in ~/Library;
// a folder must also stay out of the system directories (unless it lies in a home that is itself
// below one), a mount point inside the home directory and out of its hidden folders (a part
// below the home starting with "."). Judged on the lexically cleaned path, so ".." cannot climb
// out; symbolic links are not followed.
Status CheckServerPath(std::string_view path, std::string_view home, ServerPathUse use,
                       bool ignore_case = kPathsIgnoreCase);

// True when path is dir or lies below it, judged on the cleaned paths.
bool PathWithin(std::string_view path, std::string_view dir, bool ignore_case = kPathsIgnoreCase);

// Ok when the label can name one folder: not empty, ".", "..", and without "/" or NUL.
Status CheckFolderName(std::string_view label);

// Where a new folder named by the label goes inside base_dir: base_dir/label, or "label (2)",
// "label (3)", ... when that path would be, lie inside or contain a taken path (another folder, a
// mount root). An error with a message for the user when the label is not one plain name, or when
// base_dir itself lies inside a taken path.
Result<std::string> FreeFolderPath(std::string_view base_dir, std::string_view label,
                                   const std::vector<std::string>& taken, bool ignore_case = kPathsIgnoreCase);

template <typename... Parts>
std::string JoinPath(const Parts&... parts) {
  return JoinPathList({std::string_view(parts)...});
}

}  // namespace tavrin::base
