// Error values in the style the Go-shaped programs of this system expect: an error is either
// absent ("nil") or a shared, immutable value with a text, an optional numeric code and an
// optional cause. Sentinels are compared by identity (Is), typed errors are found anywhere in a
// cause chain (As), and wrapping keeps the chain so callers can still find what went wrong first.
//
// Usage:
//   go::Error err = go::Errorf("open %q: %v", path, cause);   // wraps `cause` when it is an Error
//   if (go::Is(err, go::Canceled())) ...
//   if (auto* mine = go::As<MyError>(err)) ...
//
// A program defines its own error kinds by deriving from go::ErrorValue; the engine's coded error
// value, for example, is a subclass whose Text() is "code: %d, message: %s".
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace go {

class Error;

// The interface every error kind implements. Values are immutable once made and are shared
// between threads through Error handles.
class ErrorValue {
 public:
  virtual ~ErrorValue();
  // The full text, what Go's Error() returns (a wrapping error includes its cause's text).
  virtual std::string Text() const = 0;
  // The numeric code of this value itself; 0 when it has none.
  virtual int64_t Code() const;
  // The direct cause, or a nil Error.
  virtual Error Unwrap() const;
  // All direct causes; only joined errors have more than one. Defaults to {Unwrap()} if present.
  virtual std::vector<Error> UnwrapAll() const;
  // Lets a kind declare itself equal to another value than itself (Go's Is method).
  virtual bool Matches(const ErrorValue& target) const;
};

// A nullable shared handle to an ErrorValue. Default-constructed it is nil.
class Error {
 public:
  Error() = default;
  Error(std::nullptr_t) {}
  explicit Error(std::shared_ptr<const ErrorValue> value) : value_(std::move(value)) {}

  explicit operator bool() const { return value_ != nullptr; }
  bool is_nil() const { return value_ == nullptr; }

  // The full text; "<nil>" for nil, as Go prints a nil error.
  std::string Text() const;
  // The code of the outermost value in the chain that has one; 0 when none has.
  int64_t Code() const;
  // The direct cause; nil when there is none.
  Error Unwrap() const;

  const ErrorValue* get() const { return value_.get(); }
  const std::shared_ptr<const ErrorValue>& shared() const { return value_; }

  // Identity: two handles are equal when they share the same value (Go's == on errors).
  friend bool operator==(const Error& a, const Error& b) { return a.value_ == b.value_; }

 private:
  std::shared_ptr<const ErrorValue> value_;
};

// The error kind made by New, WithCode, Wrap and Errorf: a message, an optional code and an
// optional cause. Text() is the message; Wrap composes "message: cause" into the message itself
// so the text reads as Go's fmt.Errorf("%s: %w") would.
class BasicError : public ErrorValue {
 public:
  BasicError(std::string message, int64_t code, Error cause)
      : message_(std::move(message)), code_(code), cause_(std::move(cause)) {}
  std::string Text() const override { return message_; }
  int64_t Code() const override { return code_; }
  Error Unwrap() const override { return cause_; }

 private:
  std::string message_;
  int64_t code_;
  Error cause_;
};

// A new error with the given text (Go's errors.New). Each call makes a distinct value, so a
// sentinel made once compares equal only to itself.
Error New(std::string message);
// A new error with a numeric code and message.
Error WithCode(int64_t code, std::string message);
// `message` + ": " + cause text, keeping `cause` as the chain's next link. A nil cause gives a
// plain New(message).
Error Wrap(const Error& cause, std::string_view message);
// The value `cause` is wrapped in without changing its text (used to attach a code to a foreign
// error: Code() reads `code`, Text() reads the cause's text).
Error WrapWithCode(const Error& cause, int64_t code);
// Several errors as one: text is the texts joined by newlines; Is/As look into each. Nil
// members are dropped; all nil gives nil.
Error Join(const std::vector<Error>& errors);

// Whether `target` is `err` or anywhere in its cause chain (identity or Matches()).
bool Is(const Error& err, const Error& target);

// The first value in `err`'s chain that is a T, or nullptr.
template <typename T>
const T* As(const Error& err);

// Walks the chain depth first (the value itself, then each cause); stops when `visit` returns
// true and returns that value, else nullptr.
const ErrorValue* FindInChain(const Error& err, bool (*visit)(const ErrorValue&, const void*), const void* arg);

template <typename T>
const T* As(const Error& err) {
  const ErrorValue* found = FindInChain(
      err, [](const ErrorValue& v, const void*) { return dynamic_cast<const T*>(&v) != nullptr; }, nullptr);
  return found ? dynamic_cast<const T*>(found) : nullptr;
}

}  // namespace go
