// The values an expression computes with: null, bool, int, uint, double, string, bytes, list,
// map and error. Values are small handles; strings, lists and maps are shared and immutable, so
// copying a decoded node output into several evaluations costs a reference count, not a copy.
//
// Errors are values too: an operation that fails yields an error value, which the logical
// operators may absorb (false && error is false) and everything else passes on.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace norvik::cel {

class Value;
using List = std::vector<Value>;
class Map;

class Value {
 public:
  enum class Kind { kNull, kBool, kInt, kUint, kDouble, kString, kBytes, kList, kMap, kError };

  Value() = default;  // null
  static Value Bool(bool v);
  static Value Int(int64_t v);
  static Value Uint(uint64_t v);
  static Value Double(double v);
  static Value String(std::string v);
  static Value Bytes(std::string v);
  static Value ListOf(List items);
  static Value ListOf(std::shared_ptr<const List> items);
  static Value MapOf(std::shared_ptr<const Map> map);
  static Value Error(std::string message);

  Kind kind() const { return kind_; }
  bool is_null() const { return kind_ == Kind::kNull; }
  bool is_error() const { return kind_ == Kind::kError; }
  bool is_number() const { return kind_ == Kind::kInt || kind_ == Kind::kUint || kind_ == Kind::kDouble; }

  bool bool_value() const { return b_; }
  int64_t int_value() const { return i_; }
  uint64_t uint_value() const { return u_; }
  double double_value() const { return d_; }
  // The text of a string, bytes or error value.
  const std::string& text() const { return *s_; }
  const List& list() const { return *list_; }
  const Map& map() const { return *map_; }
  const std::shared_ptr<const List>& list_ptr() const { return list_; }
  const std::shared_ptr<const Map>& map_ptr() const { return map_; }

  // The name CEL gives the value's type, for messages ("int", "list", "map", ...).
  const char* TypeName() const;

 private:
  Kind kind_ = Kind::kNull;
  union {
    bool b_;
    int64_t i_ = 0;
    uint64_t u_;
    double d_;
  };
  std::shared_ptr<const std::string> s_;
  std::shared_ptr<const List> list_;
  std::shared_ptr<const Map> map_;
};

// A map key: CEL allows bool, int, uint and string keys, and looks numeric keys up by value, so
// 1, 1u and 1.0 name the same entry. Integral keys are kept as a sign and a magnitude.
struct MapKey {
  enum class Kind { kBool, kNumber, kString } kind = Kind::kString;
  bool negative = false;
  uint64_t magnitude = 0;
  std::string text;

  friend bool operator<(const MapKey& a, const MapKey& b) {
    if (a.kind != b.kind) return a.kind < b.kind;
    if (a.negative != b.negative) return a.negative;
    if (a.magnitude != b.magnitude) return a.negative ? a.magnitude > b.magnitude : a.magnitude < b.magnitude;
    return a.text < b.text;
  }
};

// The key a value stands for; false when the value cannot be a key or, for a double, names no
// integral key (a lookup with it then finds nothing).
bool KeyOf(const Value& v, MapKey* key);

// A CEL map. Entries keep the key value they were made with (1u stays a uint), ordered by key.
class Map {
 public:
  using Entries = std::map<MapKey, std::pair<Value, Value>>;

  // Adds an entry; false when the key is already present.
  bool Insert(const Value& key, Value value);
  // Adds or replaces an entry under a string key.
  void Set(std::string key, Value value);
  // Adds or replaces an entry; false when the value cannot be a key.
  bool Put(const Value& key, Value value);
  const Value* Find(const Value& key) const;
  const Value* FindString(std::string_view key) const;
  size_t size() const { return entries_.size(); }
  const Entries& entries() const { return entries_; }

 private:
  Entries entries_;
};

// CEL equality: numbers compare by value across int, uint and double (NaN equals nothing),
// lists element by element, maps by their keys and values; values of different kinds are
// unequal. Error operands are the caller's to handle.
bool Equal(const Value& a, const Value& b);

// Ordering of two values for <, <=, >, >=: -1, 0 or 1; numbers across kinds; strings and bytes
// by bytes; bools false before true. Returns false when the two cannot be ordered (the kinds
// differ, or either is NaN, in which case every comparison is false: *unordered is set).
bool Compare(const Value& a, const Value& b, int* order, bool* unordered);

// Whether the bytes are well-formed UTF-8 (no overlong forms, surrogates or values past
// U+10FFFF); strings entering or leaving the evaluator must be.
bool ValidUtf8(std::string_view s);

}  // namespace norvik::cel
