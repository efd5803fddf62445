#pragma once

// The menu-bar helper's template and the icons, compiled into the executable
// (cmake/embed_files.cmake; see CMakeLists.txt for what is gathered).

#include <cstddef>
#include <string_view>

namespace tavrin::tray {

struct EmbeddedFile {
  std::string_view name;  // file name without the folder
  std::string_view data;
};

extern const EmbeddedFile kEmbeddedFiles[];
extern const std::size_t kEmbeddedFileCount;

}  // namespace tavrin::tray
