// The inference library's own JSON model: one value type, a strict parser and a compact writer.
// Weight-cache metadata, tokenizer files, safetensors headers and model configuration all go
// through it. There are no schemas here: callers look members up with Find or the accessors and
// raise their own errors.
//
// Objects are ordered by key bytes (so Dump writes members in key order) and keep the first of
// repeated keys. Accessors of the wrong kind throw std::bad_variant_access.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vez::core::json {

class Value;

using Array = std::vector<Value>;
// Byte-wise key order; the transparent comparator lets look-ups take a string_view.
using Object = std::map<std::string, Value, std::less<>>;

enum class ValueKind : int { Null = 0, Bool = 1, Int64 = 2, Double = 3, String = 4, Array = 5, Object = 6 };

class Value {
 public:
  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : data_(b) {}
  Value(int64_t i) : data_(i) {}
  // Other integer types would otherwise be ambiguous between bool, int64 and double.
  Value(int i) : data_(static_cast<int64_t>(i)) {}
  Value(double d) : data_(d) {}
  Value(std::string s) : data_(std::move(s)) {}
  Value(const char* s) : data_(std::string(s)) {}
  Value(Array a) : data_(std::move(a)) {}
  Value(Object o) : data_(std::move(o)) {}

  // The alternative index; throws std::logic_error "Invalid JSON value kind" for a value whose
  // alternative was lost while a copy or move into it threw.
  ValueKind kind() const;

  bool IsNull() const { return data_.index() == 0; }
  bool IsBool() const { return data_.index() == 1; }
  bool IsInt64() const { return data_.index() == 2; }
  bool IsDouble() const { return data_.index() == 3; }
  bool IsString() const { return data_.index() == 4; }
  bool IsArray() const { return data_.index() == 5; }
  bool IsObject() const { return data_.index() == 6; }

  bool AsBool() const { return std::get<bool>(data_); }
  int64_t AsInt64() const { return std::get<int64_t>(data_); }
  // Accepts an Int64 as well and converts it.
  double AsDouble() const;
  const std::string& AsString() const { return std::get<std::string>(data_); }
  Array& AsArray() { return std::get<Array>(data_); }
  const Array& AsArray() const { return std::get<Array>(data_); }
  Object& AsObject() { return std::get<Object>(data_); }
  const Object& AsObject() const { return std::get<Object>(data_); }

  // The member `key` of an object, or null when this is not an object or lacks the key.
  Value* Find(std::string_view key);
  const Value* Find(std::string_view key) const;

 private:
  std::variant<std::nullptr_t, bool, int64_t, double, std::string, Array, Object> data_;
};

// Parses one complete JSON text. Whitespace (space, \t, \n, \v, \f, \r) may surround it; any
// other trailing byte fails with "Unexpected trailing JSON content". Errors are
// std::runtime_error with a fixed message and no position; integers outside int64 fail with
// std::out_of_range. Nesting deeper than kMaxDepth levels is refused so that crafted input
// cannot exhaust the stack.
Value Parse(std::string_view text);

// Compact JSON text: no whitespace, members in key order, non-finite doubles as null, doubles
// with 17 significant digits.
std::string Dump(const Value& value);

inline constexpr int kMaxDepth = 512;

}  // namespace vez::core::json
