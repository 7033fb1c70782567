#pragma once
// The error value that korvel's fallible operations return beside their
// result. Nothing in korvel throws across module boundaries; an operation
// that can fail returns an `Error` (empty when it succeeded).
#include <string>
#include <utility>

namespace korvel {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)), set_(true) {}

  // Wraps `cause` as "<context>: <cause>", the way every "%w" text is built.
  static Error wrap(std::string_view context, const Error& cause) {
    return Error(std::string(context) + ": " + cause.message());
  }

  explicit operator bool() const { return set_; }
  const std::string& message() const { return message_; }

  friend bool operator==(const Error&, const Error&) = default;

 private:
  std::string message_;
  bool set_ = false;
};

}  // namespace korvel
