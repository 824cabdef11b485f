#pragma once
// The outcome of a step that can fail: success, or a code saying what kind of failure it was and a
// message for the log or the caller. StatusOr<T> carries the value on success. The codes say what went
// wrong in terms any caller understands (a missing file and a missing bundle are both kNotFound); the
// message says which one. Callers branch on the code, never on the message. Where a failure reaches
// the page as a rejection, the call layer turns the code into the page's own rejection code.
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace lumorel {

// Only the kinds of failure the code tells apart or reports; add one when a caller needs to.
enum class StatusCode {
  kOk,
  // The input itself is wrong (a malformed text, an option of the wrong kind); retrying cannot help.
  kInvalidArgument,
  // The thing asked for (a file, a bundle, a key) is not there.
  kNotFound,
  // What was to be created is there already.
  kAlreadyExists,
  // Not allowed: by the configuration, by a remote block or by the operating system.
  kPermissionDenied,
  // A limit was reached: disk space, a size cap, a rate limit.
  kResourceExhausted,
  // The state does not allow the step (the bundle is in use, the setting it needs is absent).
  kFailedPrecondition,
  // A holder or a concurrent step got there first; trying again later can succeed.
  kAborted,
  // The operation is not available here.
  kUnimplemented,
  // A fault of our own making or of the system below us without a better code.
  kInternal,
  // A peer or a resource could not be reached for now (the network, the update service).
  kUnavailable,
  // Stored or received data is damaged (a checksum, a signature, an undecodable answer).
  kDataLoss,
  // The step was stopped on purpose (shutdown, a call the page gave up).
  kCancelled,
  // The step ran out of time.
  kDeadlineExceeded,
};

class [[nodiscard]] Status {
 public:
  Status() = default;
  // A failure; kOk here is a programming error and becomes kInternal.
  Status(StatusCode code, std::string message)
      : code_(code == StatusCode::kOk ? StatusCode::kInternal : code), message_(std::move(message)) {}
  static Status success() { return Status(); }

  bool ok() const { return code_ == StatusCode::kOk; }
  explicit operator bool() const { return ok(); }
  StatusCode code() const { return code_; }
  // "" on success.
  const std::string& message() const { return message_; }

 private:
  StatusCode code_ = StatusCode::kOk;
  std::string message_;
};

inline Status invalidArgumentError(std::string message) {
  return Status(StatusCode::kInvalidArgument, std::move(message));
}
inline Status notFoundError(std::string message) { return Status(StatusCode::kNotFound, std::move(message)); }
inline Status alreadyExistsError(std::string message) {
  return Status(StatusCode::kAlreadyExists, std::move(message));
}
inline Status permissionDeniedError(std::string message) {
  return Status(StatusCode::kPermissionDenied, std::move(message));
}
inline Status resourceExhaustedError(std::string message) {
  return Status(StatusCode::kResourceExhausted, std::move(message));
}
inline Status failedPreconditionError(std::string message) {
  return Status(StatusCode::kFailedPrecondition, std::move(message));
}
inline Status abortedError(std::string message) { return Status(StatusCode::kAborted, std::move(message)); }
inline Status unimplementedError(std::string message) {
  return Status(StatusCode::kUnimplemented, std::move(message));
}
inline Status internalError(std::string message) { return Status(StatusCode::kInternal, std::move(message)); }
inline Status unavailableError(std::string message) {
  return Status(StatusCode::kUnavailable, std::move(message));
}
inline Status dataLossError(std::string message) { return Status(StatusCode::kDataLoss, std::move(message)); }
inline Status cancelledError(std::string message) { return Status(StatusCode::kCancelled, std::move(message)); }
inline Status deadlineExceededError(std::string message) {
  return Status(StatusCode::kDeadlineExceeded, std::move(message));
}

// "INVALID_ARGUMENT" and so on, for log lines and test reports.
inline std::string_view statusCodeName(StatusCode code) {
  switch (code) {
    case StatusCode::kOk: return "OK";
    case StatusCode::kInvalidArgument: return "INVALID_ARGUMENT";
    case StatusCode::kNotFound: return "NOT_FOUND";
    case StatusCode::kAlreadyExists: return "ALREADY_EXISTS";
    case StatusCode::kPermissionDenied: return "PERMISSION_DENIED";
    case StatusCode::kResourceExhausted: return "RESOURCE_EXHAUSTED";
    case StatusCode::kFailedPrecondition: return "FAILED_PRECONDITION";
    case StatusCode::kAborted: return "ABORTED";
    case StatusCode::kUnimplemented: return "UNIMPLEMENTED";
    case StatusCode::kInternal: return "INTERNAL";
    case StatusCode::kUnavailable: return "UNAVAILABLE";
    case StatusCode::kDataLoss: return "DATA_LOSS";
    case StatusCode::kCancelled: return "CANCELLED";
    case StatusCode::kDeadlineExceeded: return "DEADLINE_EXCEEDED";
  }
  return "UNKNOWN";
}

template <typename T>
class [[nodiscard]] StatusOr {
 public:
  StatusOr(T value) : value_(std::move(value)) {}  // NOLINT: implicit, like returning the value
  // A failure; a successful Status without a value is a programming error.
  StatusOr(Status status) : status_(std::move(status)) {  // NOLINT: implicit, like returning the value
    if (status_.ok()) throw std::logic_error("StatusOr needs a value or a failure");
  }

  bool ok() const { return value_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Status& status() const { return status_; }
  StatusCode code() const { return status_.code(); }
  // Throws std::logic_error on a failure: reading a value that is not there is never silent.
  const T& value() const& { return checked(); }
  T& value() & { return checked(); }
  T&& value() && { return std::move(checked()); }
  // The value, or `fallback` on a failure (whose reason the caller does not need).
  template <typename U>
  T value_or(U&& fallback) const& {
    return value_ ? *value_ : static_cast<T>(std::forward<U>(fallback));
  }
  const T& operator*() const& { return checked(); }
  T& operator*() & { return checked(); }
  T&& operator*() && { return std::move(checked()); }
  const T* operator->() const { return &checked(); }
  T* operator->() { return &checked(); }

 private:
  const T& checked() const {
    if (!value_) throw std::logic_error("no value: " + status_.message());
    return *value_;
  }
  T& checked() { return const_cast<T&>(std::as_const(*this).checked()); }
  Status status_;
  std::optional<T> value_;
};

}  // namespace lumorel
