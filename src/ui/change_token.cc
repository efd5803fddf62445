#include "ui/change_token.h"

#include <fmt/format.h>

#include "base/random.h"

namespace tavrin::ui {
namespace {

constexpr std::size_t kTokenBytes = 32;

}  // namespace

std::string ChangeTokenCookie(int port) { return fmt::format("tavrin-token-{}", port); }

bool IsReadMethod(std::string_view method) { return method == "GET" || method == "HEAD"; }

base::Result<ChangeToken> ChangeToken::New() {
  auto bytes = base::RandomBytes(kTokenBytes);
  if (!bytes.ok()) return base::Wrapf(bytes.error(), "change token");
  return ChangeToken(base::HexEncode(*bytes));
}

std::string ChangeToken::SetCookie(int port) const {
  return fmt::format("{}={}; Path=/; SameSite=Strict", ChangeTokenCookie(port), value_);
}

bool ChangeToken::Matches(std::string_view sent) const {
  // The length is no secret: every token has the same.
  if (sent.size() != value_.size() || value_.empty()) return false;
  volatile unsigned char differ = 0;  // volatile: no early exit on the first difference
  for (std::size_t i = 0; i < sent.size(); i++) {
    differ = differ | static_cast<unsigned char>(sent[i] ^ value_[i]);
  }
  return differ == 0;
}

}  // namespace tavrin::ui
