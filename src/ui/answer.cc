#include "ui/answer.h"

#include "base/json.h"

namespace tavrin::ui {
namespace {

void WriteEncoded(ResponseWriter& w, const std::string& json) {
  w.Header().Set("Content-Type", "application/json");
  (void)w.Write(json + "\n");
}

}  // namespace

bool WriteAnswer(ResponseWriter& w, const base::Result<api::Answer>& answer) {
  if (!answer.ok()) {
    WriteError(w, 502, answer.error().message());
    return false;
  }
  if (answer->Empty()) {
    w.WriteHeader(204);
  } else {
    WriteEncoded(w, answer->object->json);
  }
  return true;
}

bool WriteAnswerBody(ResponseWriter& w, const base::Result<api::Answer>& answer) {
  if (!answer.ok()) {
    WriteError(w, 502, answer.error().message());
    return false;
  }
  WriteEncoded(w, answer->object ? answer->object->json : std::string("null"));
  return true;
}

api::Document PageBody(std::string_view body) { return {base::EncodeJSON(BodyObject(body))}; }

}  // namespace tavrin::ui
