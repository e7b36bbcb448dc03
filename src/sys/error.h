// The system's one error value and the result type that carries a value or an error.
// Every function that can fail and is called from another package returns one of
// them; no other failure shape (flags, optionals, status enums, exceptions)
// crosses a package boundary.
//
// An empty Error means success. A failure is either one of the system's codes
// (ErrCodeType), whose whole text is the code in decimal ("519"), or a short text.
// A failure may carry the failure that caused it (WithCause): the text stays what
// peers and clients receive, Describe() adds the causes for log lines.
//
//   Error e = store.Put(k, v);
//   if (e) return Error::Text("init db error:" + e.text());
//   Result<std::string> r = store.Get(k);
//   if (!r.ok()) return r.error();
//
// A "found" flag of a lookup is no failure and stays a bool or an optional.
// Both types are plain values and may be copied between threads freely.
#pragma once

#include <cstdint>
#include <memory>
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
  ErrCodeType code() const { return code_; }          // 0 for a text error or success
  const std::string& text() const { return text_; }

  // This failure with `cause` as the failure behind it (a success stays a
  // success; an empty cause is none).
  Error WithCause(Error cause) const {
    Error e = *this;
    if (e.failed_ && cause.failed_) e.cause_ = std::make_shared<const Error>(std::move(cause));
    return e;
  }
  // The failure behind this one, or null.
  const Error* cause() const { return cause_.get(); }
  // The text followed by the texts of the causes, for log lines: "500: bad bytes".
  std::string Describe() const {
    std::string out = failed_ ? text_ : std::string("ok");
    for (const Error* c = cause(); c != nullptr; c = c->cause()) out += ": " + c->text_;
    return out;
  }

  // Equal when both succeed or both fail with the same text; causes are not compared.
  bool operator==(const Error& o) const { return failed_ == o.failed_ && text_ == o.text_; }

 private:
  Error(ErrCodeType code, std::string text) : failed_(true), code_(code), text_(std::move(text)) {
    if (text_.empty()) text_ = "error";
  }
  bool failed_ = false;
  ErrCodeType code_ = 0;
  std::string text_;
  std::shared_ptr<const Error> cause_;  // shared: copies stay cheap and immutable
};

// A value or an error. Never an empty success after a failure: a Result made
// from an error has no value.
template <class T>
class Result {
 public:
  Result(T value) : v_(std::move(value)) {}  // NOLINT: implicit on purpose
  // An empty (success) error has no value to go with it: it becomes the
  // undefined failure "500" rather than a Result that is neither, with a cause
  // that shows the caller's fault in a log line.
  Result(Error err)  // NOLINT: implicit on purpose
      : v_(err ? std::move(err)
               : Error::Code(500).WithCause(Error::Text("result made from an empty error"))) {}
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
