#pragma once
// The outcome of an internal step that can fail: success, or a message for the log or the caller.
// StatusOr<T> carries the value on success. Steps that the product reports to JavaScript or the user
// keep their own error types; this is for the plumbing in between, in place of bool plus an out-text.
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

namespace lumorel {

class [[nodiscard]] Status {
 public:
  Status() = default;
  static Status success() { return Status(); }
  static Status failure(std::string message) { return Status(std::move(message)); }

  bool ok() const { return !message_; }
  explicit operator bool() const { return ok(); }
  // "" on success.
  const std::string& message() const {
    static const std::string none;
    return message_ ? *message_ : none;
  }

 private:
  explicit Status(std::string message) : message_(std::move(message)) {}
  std::optional<std::string> message_;
};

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
  // Throws std::logic_error on a failure: reading a value that is not there is never silent.
  const T& value() const& { return checked(); }
  T& value() & { return checked(); }
  T&& value() && { return std::move(checked()); }
  const T& operator*() const& { return checked(); }
  T& operator*() & { return checked(); }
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
