#pragma once

// The account server's answers written for the page, as the dashboard has always written them.

#include "api/records.h"
#include "base/error.h"
#include "ui/http.h"

namespace tavrin::ui {

// The object the server answered, or 204 when it is empty or none; a failure as 502 with its
// text. True when the server accepted the call.
bool WriteAnswer(ResponseWriter& w, const base::Result<api::Answer>& answer);

// The same for endpoints whose answer always has a body: a missing object is written as null.
bool WriteAnswerBody(ResponseWriter& w, const base::Result<api::Answer>& answer);

// The page's body for the account server: a JSON object as the page sent it, anything else null.
api::Document PageBody(std::string_view body);

}  // namespace tavrin::ui
