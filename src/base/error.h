// Errors as values: a message with its context first and the wrapped cause after
// ": ", the cause itself kept for callers that need to look inside, and a small kind
// so that a caller (and a test) can tell causes apart without reading text.
//
//   Result<std::string> ReadSettings(const std::string& path) {
//     auto text = TQ_TRY(fs::ReadFile(path));              // passes a failure up
//     TQ_TRY_WRAP("reading " + path, CheckSize(text));    // "reading <path>: <cause>"
//     return text;
//   }
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <utility>

namespace tq {

enum class ErrorKind {
  Other,
  NotFound,          // A file, a folder on its path or a network path does not exist.
  Timeout,           // A time limit or a deadline ran out.
  Canceled,          // Somebody cancelled the work.
  NameLookup,        // A host name could not be resolved.
  Connect,           // No connection could be made (refused, unreachable, reset early).
  Tls,               // The TLS handshake or the server's certificate failed.
  HttpStatus,        // A server answered with a status the request cannot use.
  Integrity,         // Data did not match its digest, its size or its signature.
  UnknownKey,        // Signed, but by no key this program trusts: it may be out of date.
  Refused,           // A rule refused the input (a path, a manifest, an argument).
  DiskFull,          // The disk (or a quota) has no room left.
  NotEnoughSpace,    // What is to be written is larger than the room the disk has left.
  PermissionDenied,  // The system refused access (permissions, a read-only disk).
  Unreadable,        // A file the program keeps for itself does not read as it wrote it.
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string message, ErrorKind kind = ErrorKind::Other)
      : message_(std::move(message)), kind_(kind) {}

  /// "context: cause", keeping the cause and its kind.
  static Error Wrap(const std::string& context, Error cause) {
    const ErrorKind kind = cause.kind_;
    return Wrap(context, std::move(cause), kind);
  }
  /// "context: cause", keeping the cause, of the kind that the context makes it.
  static Error Wrap(const std::string& context, Error cause, ErrorKind kind) {
    Error e(context + ": " + cause.message_, kind);
    e.cause_ = std::make_shared<const Error>(std::move(cause));
    return e;
  }

  /// A failure at the file `path`: "context: cause", where the context names the file
  /// (and what was done to it) and the cause holds the system's own words. The file
  /// stays a field, so that a caller can name it in its own terms.
  static Error AtFile(const std::string& context, std::string path, Error cause) {
    Error e = Wrap(context, std::move(cause));
    e.path_ = std::move(path);
    return e;
  }

  const std::string& message() const { return message_; }
  ErrorKind kind() const { return kind_; }
  /// The file this error is at (AtFile); empty for any other error.
  const std::string& path() const { return path_; }
  /// The first error of the chain, from this one inwards, that is at a file; null when
  /// none is.
  const Error* AtFileError() const {
    if (!path_.empty()) return this;
    return cause_ ? cause_->AtFileError() : nullptr;
  }
  /// The wrapped error, or null when this error wraps nothing.
  const Error* cause() const { return cause_.get(); }
  /// The innermost error of the chain (this one when nothing is wrapped).
  const Error& root() const { return cause_ ? cause_->root() : *this; }

 private:
  std::string message_;
  ErrorKind kind_ = ErrorKind::Other;
  std::shared_ptr<const Error> cause_;
  std::string path_;
};

/// A value or the error that kept it from being made. The compiler refuses to let a
/// caller drop one unnoticed; where ignoring a failure is the rule, the caller says so
/// with `(void)` and a comment giving the reason.
///
///   Result<File> file = OpenFile(path);
///   if (!file) return Wrap("reading " + path, file.error());
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using std::expected<T, Error>::expected;
  Result(std::expected<T, Error> plain)  // NOLINT(google-explicit-constructor)
      : std::expected<T, Error>(std::move(plain)) {}
};
using Status = Result<void>;

// The one way to pass an error up: `return Fail(...)` for a new error, `return
// Wrap(context, cause)` to add what was being done to an error from below.
inline std::unexpected<Error> Fail(std::string message, ErrorKind kind = ErrorKind::Other) {
  return std::unexpected(Error(std::move(message), kind));
}
inline std::unexpected<Error> Fail(Error error) { return std::unexpected(std::move(error)); }
inline std::unexpected<Error> Wrap(const std::string& context, Error cause) {
  return std::unexpected(Error::Wrap(context, std::move(cause)));
}

namespace error_internal {
template <class T>
T TakeValue(std::expected<T, Error>& result) {
  return std::move(*result);
}
inline void TakeValue(std::expected<void, Error>&) {}
}  // namespace error_internal

}  // namespace tq

/// Evaluates a Result (or Status); on failure returns its error from the enclosing
/// function, otherwise gives its value (nothing for a Status). A GNU statement
/// expression, which GCC, Clang and MinGW all take.
#define TQ_TRY(...)                                                      \
  __extension__({                                                        \
    auto&& tqTryResult = (__VA_ARGS__);                                  \
    if (!tqTryResult) return ::tq::Fail(std::move(tqTryResult).error()); \
    ::tq::error_internal::TakeValue(tqTryResult);                        \
  })

/// TQ_TRY that wraps the error in `context` ("context: cause") on the way up; the
/// context is only built when the expression failed.
#define TQ_TRY_WRAP(context, ...)                                                   \
  __extension__({                                                                   \
    auto&& tqTryResult = (__VA_ARGS__);                                             \
    if (!tqTryResult) return ::tq::Wrap((context), std::move(tqTryResult).error()); \
    ::tq::error_internal::TakeValue(tqTryResult);                                   \
  })
