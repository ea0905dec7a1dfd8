#include "center/internal/cel/value.h"

#include <cmath>

namespace norvik::cel {

Value Value::Bool(bool v) {
  Value out;
  out.kind_ = Kind::kBool;
  out.b_ = v;
  return out;
}

Value Value::Int(int64_t v) {
  Value out;
  out.kind_ = Kind::kInt;
  out.i_ = v;
  return out;
}

Value Value::Uint(uint64_t v) {
  Value out;
  out.kind_ = Kind::kUint;
  out.u_ = v;
  return out;
}

Value Value::Double(double v) {
  Value out;
  out.kind_ = Kind::kDouble;
  out.d_ = v;
  return out;
}

Value Value::String(std::string v) {
  Value out;
  out.kind_ = Kind::kString;
  out.s_ = std::make_shared<const std::string>(std::move(v));
  return out;
}

Value Value::Bytes(std::string v) {
  Value out = String(std::move(v));
  out.kind_ = Kind::kBytes;
  return out;
}

Value Value::ListOf(List items) { return ListOf(std::make_shared<const List>(std::move(items))); }

Value Value::ListOf(std::shared_ptr<const List> items) {
  Value out;
  out.kind_ = Kind::kList;
  out.list_ = std::move(items);
  return out;
}

Value Value::MapOf(std::shared_ptr<const Map> map) {
  Value out;
  out.kind_ = Kind::kMap;
  out.map_ = std::move(map);
  return out;
}

Value Value::Error(std::string message) {
  Value out = String(std::move(message));
  out.kind_ = Kind::kError;
  return out;
}

const char* Value::TypeName() const {
  switch (kind_) {
    case Kind::kNull: return "null_type";
    case Kind::kBool: return "bool";
    case Kind::kInt: return "int";
    case Kind::kUint: return "uint";
    case Kind::kDouble: return "double";
    case Kind::kString: return "string";
    case Kind::kBytes: return "bytes";
    case Kind::kList: return "list";
    case Kind::kMap: return "map";
    case Kind::kError: return "error";
  }
  return "unknown";
}

bool KeyOf(const Value& v, MapKey* key) {
  switch (v.kind()) {
    case Value::Kind::kBool:
      key->kind = MapKey::Kind::kBool;
      key->magnitude = v.bool_value() ? 1 : 0;
      return true;
    case Value::Kind::kInt: {
      key->kind = MapKey::Kind::kNumber;
      const int64_t i = v.int_value();
      key->negative = i < 0;
      key->magnitude = i < 0 ? 0 - static_cast<uint64_t>(i) : static_cast<uint64_t>(i);
      return true;
    }
    case Value::Kind::kUint:
      key->kind = MapKey::Kind::kNumber;
      key->magnitude = v.uint_value();
      return true;
    case Value::Kind::kDouble: {
      const double d = v.double_value();
      if (!std::isfinite(d) || d != std::trunc(d) || d <= -18446744073709551616.0 || d >= 18446744073709551616.0) {
        return false;
      }
      key->kind = MapKey::Kind::kNumber;
      key->negative = d < 0;
      key->magnitude = static_cast<uint64_t>(std::fabs(d));
      return true;
    }
    case Value::Kind::kString:
      key->kind = MapKey::Kind::kString;
      key->text = v.text();
      return true;
    default:
      return false;
  }
}

bool Map::Insert(const Value& key, Value value) {
  MapKey k;
  if (!KeyOf(key, &k)) return false;
  return entries_.emplace(std::move(k), std::make_pair(key, std::move(value))).second;
}

void Map::Set(std::string key, Value value) {
  MapKey k;
  k.kind = MapKey::Kind::kString;
  k.text = key;
  entries_[std::move(k)] = std::make_pair(Value::String(std::move(key)), std::move(value));
}

bool Map::Put(const Value& key, Value value) {
  MapKey k;
  if (!KeyOf(key, &k)) return false;
  entries_[std::move(k)] = std::make_pair(key, std::move(value));
  return true;
}

const Value* Map::Find(const Value& key) const {
  if (key.kind() == Value::Kind::kString) return FindString(key.text());
  MapKey k;
  if (!KeyOf(key, &k)) return nullptr;
  auto it = entries_.find(k);
  return it == entries_.end() ? nullptr : &it->second.second;
}

const Value* Map::FindString(std::string_view key) const {
  MapKey k;
  k.kind = MapKey::Kind::kString;
  k.text = key;
  auto it = entries_.find(k);
  return it == entries_.end() ? nullptr : &it->second.second;
}

namespace {

// Numbers compared exactly across int, uint and double (no rounding of large integers).
int CompareNumbers(const Value& a, const Value& b, bool* unordered) {
  using K = Value::Kind;
  *unordered = false;
  if (a.kind() == K::kDouble || b.kind() == K::kDouble) {
    if (a.kind() == K::kDouble && b.kind() == K::kDouble) {
      const double x = a.double_value(), y = b.double_value();
      if (std::isnan(x) || std::isnan(y)) {
        *unordered = true;
        return 0;
      }
      return x < y ? -1 : x > y ? 1 : 0;
    }
    // One double, one integer: compare the double against the integer's exact value.
    const bool swap = a.kind() != K::kDouble;
    const double d = swap ? b.double_value() : a.double_value();
    const Value& n = swap ? a : b;
    int r;
    if (std::isnan(d)) {
      *unordered = true;
      return 0;
    }
    // As CEL does it: outside the integer's range the double decides; inside, the integer is
    // compared as a double (so 2^63-1 and 2^63 compare equal).
    if (n.kind() == K::kInt) {
      if (d < -9223372036854775808.0) {
        r = -1;
      } else if (d > 9223372036854775808.0) {
        r = 1;
      } else {
        const double x = static_cast<double>(n.int_value());
        r = d < x ? -1 : d > x ? 1 : 0;
      }
    } else {
      if (d < 0) {
        r = -1;
      } else if (d > 18446744073709551616.0) {
        r = 1;
      } else {
        const double x = static_cast<double>(n.uint_value());
        r = d < x ? -1 : d > x ? 1 : 0;
      }
    }
    return swap ? -r : r;
  }
  if (a.kind() == K::kInt && b.kind() == K::kInt) {
    return a.int_value() < b.int_value() ? -1 : a.int_value() > b.int_value() ? 1 : 0;
  }
  if (a.kind() == K::kUint && b.kind() == K::kUint) {
    return a.uint_value() < b.uint_value() ? -1 : a.uint_value() > b.uint_value() ? 1 : 0;
  }
  if (a.kind() == K::kInt) {
    if (a.int_value() < 0) return -1;
    const auto x = static_cast<uint64_t>(a.int_value());
    return x < b.uint_value() ? -1 : x > b.uint_value() ? 1 : 0;
  }
  if (b.int_value() < 0) return 1;
  const auto y = static_cast<uint64_t>(b.int_value());
  return a.uint_value() < y ? -1 : a.uint_value() > y ? 1 : 0;
}

}  // namespace

bool Equal(const Value& a, const Value& b) {
  using K = Value::Kind;
  if (a.is_number() && b.is_number()) {
    bool unordered;
    const int r = CompareNumbers(a, b, &unordered);
    return !unordered && r == 0;
  }
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case K::kNull: return true;
    case K::kBool: return a.bool_value() == b.bool_value();
    case K::kString:
    case K::kBytes: return a.text() == b.text();
    case K::kList: {
      if (a.list().size() != b.list().size()) return false;
      for (size_t i = 0; i < a.list().size(); ++i) {
        if (!Equal(a.list()[i], b.list()[i])) return false;
      }
      return true;
    }
    case K::kMap: {
      if (a.map().size() != b.map().size()) return false;
      for (const auto& [key, entry] : a.map().entries()) {
        const Value* other = b.map().Find(entry.first);
        if (other == nullptr || !Equal(entry.second, *other)) return false;
      }
      return true;
    }
    default: return false;
  }
}

bool Compare(const Value& a, const Value& b, int* order, bool* unordered) {
  using K = Value::Kind;
  *unordered = false;
  if (a.is_number() && b.is_number()) {
    *order = CompareNumbers(a, b, unordered);
    return true;
  }
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case K::kBool: *order = static_cast<int>(a.bool_value()) - static_cast<int>(b.bool_value()); return true;
    case K::kString:
    case K::kBytes: {
      const int c = a.text().compare(b.text());
      *order = c < 0 ? -1 : c > 0 ? 1 : 0;
      return true;
    }
    default: return false;
  }
}

bool ValidUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    const size_t len = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    if (len == 0 || i + len > s.size()) return false;
    uint32_t cp = len == 2 ? c & 0x1F : len == 3 ? c & 0x0F : c & 0x07;
    for (size_t k = 1; k < len; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    const uint32_t min = len == 2 ? 0x80 : len == 3 ? 0x800 : 0x10000;
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

}  // namespace norvik::cel
