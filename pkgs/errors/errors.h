// Errors are values. An `Error` is either empty (no error) or carries a
// message, an optional cause and an optional captured call stack. `Result<T>`
// holds a value or an `Error`.
//
//   Error err = DoThing();
//   if (err) return errors::Wrap(err, "start clash");   // "start clash: <cause>"
//   return errors::Trace(err);                          // adds the caller's stack once
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

namespace errors {

// One frame of a captured stack: a return address, resolved lazily.
struct Frame {
  std::string function;
  std::string file;
  int line = 0;
};

class Error {
 public:
  // No error.
  Error() = default;
  // An error with the given text and no cause.
  explicit Error(std::string message);

  explicit operator bool() const { return rep_ != nullptr; }
  bool ok() const { return rep_ == nullptr; }

  // The full text, e.g. "start clash: connection refused". Empty when no error.
  const std::string& message() const;
  // The wrapped error, or no error.
  Error cause() const;
  // True when this error itself (not its cause) carries a captured stack.
  bool HasStack() const;
  // A copy of the captured frames (empty without a stack).
  std::vector<Frame> StackTrace() const;
  // The detailed form: the text, then per frame "\n<function>\n\t<file>:<line>".
  std::string Detailed() const;

 private:
  friend Error Wrap(const Error& cause, std::string_view context);
  friend Error Trace(const Error& err, int skip);
  struct Rep;
  std::shared_ptr<const Rep> rep_;
};

// A new error from a format text (fmt syntax).
template <typename... Args>
Error Errorf(fmt::format_string<Args...> format, Args&&... args) {
  return Error(fmt::format(format, std::forward<Args>(args)...));
}

// Prefixes a context: "<context>: <cause>". No error stays no error.
Error Wrap(const Error& cause, std::string_view context);

// Attaches the caller's stack (up to 32 frames). No error stays no error; an
// error that already carries a stack is returned unchanged. `skip` drops that
// many extra frames of the caller's own helpers.
Error Trace(const Error& err, int skip = 0);

// A value of T or an Error.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}          // NOLINT: implicit on purpose
  Result(Error error) : v_(std::move(error)) {}      // NOLINT: implicit on purpose

  bool ok() const { return std::holds_alternative<T>(v_); }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<T>(v_); }
  const T& value() const& { return std::get<T>(v_); }
  T&& value() && { return std::get<T>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  // The error, or no error when a value is held.
  Error error() const { return ok() ? Error() : std::get<Error>(v_); }

 private:
  std::variant<T, Error> v_;
};

}  // namespace errors

template <>
struct fmt::formatter<errors::Error> : fmt::formatter<std::string_view> {
  auto format(const errors::Error& err, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(err.message(), ctx);
  }
};
