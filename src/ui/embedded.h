#pragma once

// The files of src/ui/static, compiled into the executable (cmake/embed_files.cmake).

#include <cstddef>
#include <string_view>

namespace tavrin::ui {

struct EmbeddedFile {
  std::string_view name;  // file name without the folder
  std::string_view data;
};

extern const EmbeddedFile kEmbeddedFiles[];
extern const std::size_t kEmbeddedFileCount;

// The embedded file of that name, or null.
const EmbeddedFile* FindEmbeddedFile(std::string_view name);

}  // namespace tavrin::ui
