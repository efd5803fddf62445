#include "ui/answer.h"

#include "base/json.h"

namespace tavrin::ui {
namespace {

void WriteEncoded(ResponseWriter& w, const std::string& json) {
  w.Header().Set("Content-Type", "application/json");
  (void)w.Write(json + "\n");
}

// Refused by the agent's own rules: the page's input; anything else went wrong on the way.
void WriteFailure(ResponseWriter& w, const base::Error& err) {
  WriteError(w, base::Is(err, base::ErrorKind::kRefused) ? 400 : 502, err.message());
}

}  // namespace

bool WriteAnswer(ResponseWriter& w, const base::Result<api::Answer>& answer) {
  if (!answer.ok()) {
    WriteFailure(w, answer.error());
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
    WriteFailure(w, answer.error());
    return false;
  }
  WriteEncoded(w, answer->object ? answer->object->json : std::string("null"));
  return true;
}

api::Document PageBody(std::string_view body) { return {base::EncodeJSON(BodyObject(body))}; }

}  // namespace tavrin::ui
