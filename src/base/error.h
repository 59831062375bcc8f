// Errors as values: a message with its context first and the wrapped cause after
// ": ", the cause itself kept for callers that need to look inside, and a small kind
// so that a caller can test for "not found" or "timed out" without reading text.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <utility>

namespace tq {

enum class ErrorKind {
  Other,
  NotFound,  // A file, a folder on its path or a network path does not exist.
  Timeout,   // A time limit or a deadline ran out.
  Canceled,  // Somebody cancelled the work.
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string message, ErrorKind kind = ErrorKind::Other)
      : message_(std::move(message)), kind_(kind) {}

  /// "context: cause", keeping the cause and its kind.
  static Error Wrap(const std::string& context, Error cause) {
    Error e(context + ": " + cause.message_, cause.kind_);
    e.cause_ = std::make_shared<const Error>(std::move(cause));
    return e;
  }

  const std::string& message() const { return message_; }
  ErrorKind kind() const { return kind_; }
  /// The wrapped error, or null when this error wraps nothing.
  const Error* cause() const { return cause_.get(); }
  /// The innermost error of the chain (this one when nothing is wrapped).
  const Error& root() const { return cause_ ? cause_->root() : *this; }

 private:
  std::string message_;
  ErrorKind kind_ = ErrorKind::Other;
  std::shared_ptr<const Error> cause_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(std::string message, ErrorKind kind = ErrorKind::Other) {
  return std::unexpected(Error(std::move(message), kind));
}
inline std::unexpected<Error> Fail(Error error) { return std::unexpected(std::move(error)); }
inline std::unexpected<Error> Wrap(const std::string& context, Error cause) {
  return std::unexpected(Error::Wrap(context, std::move(cause)));
}

}  // namespace tq
