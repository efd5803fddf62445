#pragma once

// Files and upload: the local file browser, uploads into synced folders and share links.

#include <string>

#include "ui/http.h"
#include "ui/provider.h"

namespace tavrin::ui {

class FilesArea {
 public:
  explicit FilesArea(StateProvider& provider) : provider_(provider) {}

  void HandleFiles(Request& r, ResponseWriter& w);
  // Upload into a synced folder (upload.cc); the body arrives streamed.
  void HandleUpload(Request& r, ResponseWriter& w);
  void HandleShareLink(Request& r, ResponseWriter& w);
  // The share link's older path forms: more segments before the file's ID, or a trailing slash.
  void HandleOldShareLink(Request& r, ResponseWriter& w);

 private:
  void AnswerShareLink(Request& r, ResponseWriter& w, const std::string& file_id);

  StateProvider& provider_;
};

}  // namespace tavrin::ui
