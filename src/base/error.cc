// Wrapping errors, finding a kind or status among the causes, and errno texts.
#include "base/error.h"

#include <cctype>
#include <cerrno>
#include <cstring>

namespace tavrin::base {

Error Error::Wrap(std::string_view context, const Error& cause) {
  Error e(fmt::format("{}: {}", context, cause.message()), cause.kind(), cause.http_status());
  e.cause_ = std::make_shared<const Error>(cause);
  return e;
}

bool Is(const Error& err, ErrorKind kind) {
  for (const Error* e = &err; e != nullptr; e = e->cause()) {
    if (e->kind() == kind) return true;
  }
  return false;
}

int HttpStatusOf(const Error& err) {
  for (const Error* e = &err; e != nullptr; e = e->cause()) {
    if (e->http_status() != 0) return e->http_status();
  }
  return 0;
}

std::string ErrnoText(int errnum) {
  std::string text = std::strerror(errnum);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

Error ErrnoError(std::string_view context, int errnum) {
  ErrorKind kind = errnum == ENOENT ? ErrorKind::kNotFound : ErrorKind::kOther;
  std::string text = std::strerror(errnum);
  if (context.empty()) return Error(text, kind);
  return Error(fmt::format("{}: {}", context, text), kind);
}

}  // namespace tavrin::base
