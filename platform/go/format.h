// printf-style formatting with Go's verbs, so that messages written as Go format strings
// ("invalid value %q for flag -%s: %v", "code: %d, message: %s") come out byte for byte as the
// peers and tests expect. Supported verbs: %v %+v %s %q %d %x %X %o %b %c %t %f %F %e %E %g %G
// %T %%, with the flags "-+# 0", width and precision. Arguments may be any integer, floating
// point, bool, string-like value, go::Error, std::chrono::duration (printed as Go prints a
// time.Duration), nullptr, a std::vector of these, or a type with a member
// `std::string GoFormat(bool plus) const` (its %v / %+v text). Mismatches print Go's
// "%!d(string=x)" forms, missing arguments "%!d(MISSING)", extra ones "%!(EXTRA int=1)".
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "go/error.h"

namespace go {

// Go's strconv.Quote: a double-quoted text with Go escapes (\a \b \f \n \r \t \v \\ \"),
// printable Unicode kept as is, other runes as \xNN, \uNNNN or \UNNNNNNNN; bytes that are not
// valid UTF-8 as \xNN.
std::string Quote(std::string_view text);

// Go's %v of a float64, as strconv.FormatFloat(v, 'g', -1, 64): the shortest digits that read
// back to the same value, in exponent form when the exponent is below -4 or at least 6
// ("1e+06", "1.5e-07", "123456", "0.0001", "+Inf", "NaN").
std::string FormatFloat(double v);

// The flags, width and precision of one verb.
struct Spec {
  bool minus = false, plus = false, sharp = false, zero = false, space = false;
  int width = -1;
  int precision = -1;
};

// One argument of Sprintf, captured by value.
class Arg {
 public:
  enum class Kind { kNil, kBool, kInt, kUint, kFloat, kString, kError, kDuration, kList, kCustom };

  Arg(std::nullptr_t) : kind_(Kind::kNil) {}
  Arg(bool v) : kind_(Kind::kBool), i_(v) {}
  template <std::integral T>
    requires(!std::same_as<T, bool>)
  Arg(T v) {
    if constexpr (std::is_signed_v<T>) {
      kind_ = Kind::kInt;
      i_ = static_cast<int64_t>(v);
    } else {
      kind_ = Kind::kUint;
      u_ = static_cast<uint64_t>(v);
    }
    type_ = IntTypeName<T>();
  }
  template <std::floating_point T>
  Arg(T v) : kind_(Kind::kFloat), f_(static_cast<double>(v)), type_(sizeof(T) == 4 ? "float32" : "float64") {}
  Arg(const char* v) : kind_(Kind::kString), s_(v ? v : "") {}
  Arg(std::string_view v) : kind_(Kind::kString), s_(v) {}
  Arg(const std::string& v) : kind_(Kind::kString), s_(v) {}
  Arg(const Error& v) : kind_(v ? Kind::kError : Kind::kNil), s_(v ? v.Text() : "") {}
  template <typename Rep, typename Period>
  Arg(std::chrono::duration<Rep, Period> d)
      : kind_(Kind::kDuration), i_(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count()) {}
  template <typename T>
  Arg(const std::vector<T>& list) : kind_(Kind::kList) {
    for (const T& item : list) list_.emplace_back(item);
  }
  template <typename T>
    requires requires(const T& t) {
      { t.GoFormat(true) } -> std::convertible_to<std::string>;
    }
  Arg(const T& v) : kind_(Kind::kCustom), s_(v.GoFormat(false)), plus_text_(v.GoFormat(true)), type_("struct") {}

  Kind kind() const { return kind_; }
  // Appends this argument formatted with `verb` and the parsed flags (see format.cc).
  void Append(std::string* out, char verb, const Spec& spec) const;
  std::string TypeName() const;

 private:
  template <typename T>
  static const char* IntTypeName() {
    if constexpr (std::is_same_v<T, char>) return "int32";  // a rune
    if constexpr (std::is_same_v<T, int>) return "int";
    if constexpr (std::is_signed_v<T>) return sizeof(T) == 8 ? "int64" : sizeof(T) == 2 ? "int16" : "int8";
    return sizeof(T) == 8 ? "uint64" : sizeof(T) == 4 ? "uint32" : sizeof(T) == 2 ? "uint16" : "uint8";
  }

  Kind kind_ = Kind::kNil;
  int64_t i_ = 0;
  uint64_t u_ = 0;
  double f_ = 0;
  std::string s_;
  std::string plus_text_;
  std::vector<Arg> list_;
  const char* type_ = nullptr;
};

// Formats `format` with `args` following Go's fmt.Sprintf.
std::string SprintfArgs(std::string_view format, std::initializer_list<Arg> args);

template <typename... Args>
std::string Sprintf(std::string_view format, const Args&... args) {
  return SprintfArgs(format, {Arg(args)...});
}

// Go's fmt.Sprint: the default forms of the values one after another, with a space between two
// neighbours only when neither is a text.
std::string SprintArgs(std::initializer_list<Arg> args);

template <typename... Args>
std::string Sprint(const Args&... args) {
  return SprintArgs({Arg(args)...});
}

// fmt.Errorf: the formatted text as a new error. When an argument is a go::Error it becomes the
// cause (the first such argument, as with a single %w), so Is/As still reach it.
Error ErrorfArgs(std::string_view format, std::initializer_list<Arg> args, const Error& cause);

namespace internal {
inline const Error* FirstError() { return nullptr; }
template <typename First, typename... Rest>
const Error* FirstError(const First& first, const Rest&... rest) {
  if constexpr (std::is_same_v<std::decay_t<First>, Error>) {
    if (first) return &first;
  }
  return FirstError(rest...);
}
}  // namespace internal

template <typename... Args>
Error Errorf(std::string_view format, const Args&... args) {
  const Error* cause = internal::FirstError(args...);
  return ErrorfArgs(format, {Arg(args)...}, cause ? *cause : Error());
}

}  // namespace go
