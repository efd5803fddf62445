#pragma once

// Error values with a kind, an HTTP status and a cause, and the Result and Status they travel in.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <fmt/format.h>

namespace tavrin::base {

// What kind of failure an error is, so callers can react without matching texts.
enum class ErrorKind {
  kOther,
  kCanceled,          // the context was cancelled
  kDeadlineExceeded,  // the context's deadline passed
  kNotFound,          // a file, program or item does not exist
  kTransport,         // a request never got an answer
  kHttpStatus,        // an answer came with a failing status
  kNotReady,          // the part that would do it is not set up; the caller may go another way
  kRefused,           // the request breaks a rule of ours: asking again the same way will not help
};

// An error value: a message, a kind and an optional cause. Wrapping adds context in front of the
// cause's message ("context: cause") and keeps the cause for Is().
class Error {
 public:
  explicit Error(std::string message, ErrorKind kind = ErrorKind::kOther, int http_status = 0)
      : message_(std::move(message)), kind_(kind), http_status_(http_status) {}

  static Error Wrap(std::string_view context, const Error& cause);

  const std::string& message() const { return message_; }
  ErrorKind kind() const { return kind_; }
  int http_status() const { return http_status_; }
  const Error* cause() const { return cause_.get(); }

 private:
  std::string message_;
  ErrorKind kind_;
  int http_status_;
  std::shared_ptr<const Error> cause_;
};

// True when the error or any error it wraps is of the kind.
bool Is(const Error& err, ErrorKind kind);

// The HTTP status of the error or the first wrapped error that carries one, else 0.
int HttpStatusOf(const Error& err);

// Error from a fmt format string.
template <typename... Args>
Error Errorf(fmt::format_string<Args...> format, Args&&... args) {
  return Error(fmt::format(format, std::forward<Args>(args)...));
}

// Error wrapping a cause, with context from a fmt format string: Wrapf(err, "add device {}", id).
template <typename... Args>
Error Wrapf(const Error& cause, fmt::format_string<Args...> format, Args&&... args) {
  return Error::Wrap(fmt::format(format, std::forward<Args>(args)...), cause);
}

// The system's text for an errno value, first letter lower-cased to sit inside a message:
// "no such file or directory".
std::string ErrnoText(int errnum);

// Error from errno-style code, e.g. "open /x: No such file or directory" with kNotFound for ENOENT.
Error ErrnoError(std::string_view context, int errnum);

// A value or an error, shaped like std::expected.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}      // NOLINT: implicit on purpose
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  const Error& error() const { return std::get<1>(v_); }

  T value_or(T fallback) const { return ok() ? value() : std::move(fallback); }

 private:
  std::variant<T, Error> v_;
};

// Success or an error, for operations without a value.
template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : err_(std::move(error)) {}  // NOLINT

  bool ok() const { return !err_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return *err_; }

 private:
  std::optional<Error> err_;
};

using Status = Result<void>;

inline Status Ok() { return {}; }

}  // namespace tavrin::base
