// The system's one error value and the result type that carries a value or an error.
//
// An empty Error means success. A failure is either one of the system's codes
// (ErrCodeType), whose whole text is the code in decimal ("519"), or a short text.
// Both types are plain values and may be copied between threads freely.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace vask {

using ErrCodeType = int16_t;

class Error {
 public:
  Error() = default;  // success

  // An error made from a code: its text is the code in decimal.
  static Error Code(ErrCodeType code) { return Error(code, std::to_string(code)); }
  // An error with a text of its own (code 0).
  static Error Text(std::string text) { return Error(0, std::move(text)); }

  bool ok() const { return !failed_; }
  explicit operator bool() const { return failed_; }  // true when this is a failure
  ErrCodeType code() const { return code_; }           // 0 for a text error or success
  const std::string& text() const { return text_; }

  bool operator==(const Error& o) const { return failed_ == o.failed_ && text_ == o.text_; }

 private:
  Error(ErrCodeType code, std::string text) : failed_(true), code_(code), text_(std::move(text)) {
    if (text_.empty()) text_ = "error";
  }
  bool failed_ = false;
  ErrCodeType code_ = 0;
  std::string text_;
};

// A value or an error. Never an empty success after a failure: a Result made
// from an error has no value.
template <class T>
class Result {
 public:
  Result(T value) : v_(std::move(value)) {}  // NOLINT: implicit on purpose
  Result(Error err) : v_(std::move(err)) {}  // NOLINT
  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &std::get<0>(v_); }
  const T* operator->() const { return &std::get<0>(v_); }
  T& operator*() & { return std::get<0>(v_); }
  const Error& error() const {
    static const Error kOk;
    return ok() ? kOk : std::get<1>(v_);
  }

 private:
  std::variant<T, Error> v_;
};

}  // namespace vask
