// Strict recursive-descent parser and compact writer for vez::core::json::Value.
#include "vez/core/json.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <stdexcept>

#include "vez/core/utf8.h"

namespace vez::core::json {

ValueKind Value::kind() const {
  if (data_.valueless_by_exception()) throw std::logic_error("Invalid JSON value kind");
  return static_cast<ValueKind>(data_.index());
}

double Value::AsDouble() const {
  if (const auto* i = std::get_if<int64_t>(&data_)) return static_cast<double>(*i);
  return std::get<double>(data_);
}

Value* Value::Find(std::string_view key) {
  auto* object = std::get_if<Object>(&data_);
  if (object == nullptr) return nullptr;
  auto it = object->find(key);
  return it == object->end() ? nullptr : &it->second;
}

const Value* Value::Find(std::string_view key) const {
  return const_cast<Value*>(this)->Find(key);
}

namespace {

// The default POSIX locale's isspace, so vertical tab and form feed count too.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

[[noreturn]] void Fail(const char* message) { throw std::runtime_error(message); }

class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  Value ParseDocument() {
    SkipSpace();
    Value value = ParseValue(0);
    SkipSpace();
    if (pos_ != text_.size()) Fail("Unexpected trailing JSON content");
    return value;
  }

 private:
  bool AtEnd() const { return pos_ >= text_.size(); }
  char Peek() const { return text_[pos_]; }
  void SkipSpace() {
    while (!AtEnd() && IsSpace(Peek())) ++pos_;
  }

  void Expect(char c) {
    if (AtEnd()) Fail("Unexpected end of JSON input");
    if (text_[pos_++] != c) Fail("Unexpected JSON token");
  }

  void ConsumeLiteral(std::string_view word) {
    for (char c : word) {
      if (AtEnd()) Fail("Unexpected end of JSON input");
      if (text_[pos_++] != c) Fail("Invalid JSON literal");
    }
  }

  Value ParseValue(int depth) {
    SkipSpace();
    if (AtEnd()) Fail("Unexpected end of JSON input");
    char c = Peek();
    if (c == '"') return Value(ParseString());
    if (c == '-' || IsDigit(c)) return ParseNumber();
    if (c == '[') return ParseArray(depth + 1);
    if (c == '{') return ParseObject(depth + 1);
    if (c == 't') {
      ConsumeLiteral("true");
      return Value(true);
    }
    if (c == 'f') {
      ConsumeLiteral("false");
      return Value(false);
    }
    if (c == 'n') {
      ConsumeLiteral("null");
      return Value();
    }
    Fail("Unsupported JSON token");
  }

  static void CheckDepth(int depth) {
    if (depth > kMaxDepth) Fail("JSON nesting is too deep");
  }

  Value ParseArray(int depth) {
    CheckDepth(depth);
    ++pos_;
    Array items;
    SkipSpace();
    if (!AtEnd() && Peek() == ']') {
      ++pos_;
      return Value(std::move(items));
    }
    while (true) {
      items.push_back(ParseValue(depth));
      SkipSpace();
      if (AtEnd()) Fail("Unexpected end of JSON input");
      if (Peek() == ']') {
        ++pos_;
        break;
      }
      Expect(',');
    }
    return Value(std::move(items));
  }

  Value ParseObject(int depth) {
    CheckDepth(depth);
    ++pos_;
    Object members;
    SkipSpace();
    if (!AtEnd() && Peek() == '}') {
      ++pos_;
      return Value(std::move(members));
    }
    while (true) {
      SkipSpace();
      std::string key = ParseString();
      SkipSpace();
      Expect(':');
      SkipSpace();
      Value value = ParseValue(depth);
      // A repeated key keeps its first value.
      members.emplace(std::move(key), std::move(value));
      SkipSpace();
      if (AtEnd()) Fail("Unexpected end of JSON input");
      if (Peek() == '}') {
        ++pos_;
        break;
      }
      Expect(',');
    }
    return Value(std::move(members));
  }

  void ReadDigits() {
    if (AtEnd() || !IsDigit(Peek())) Fail("Expected JSON digits");
    while (!AtEnd() && IsDigit(Peek())) ++pos_;
  }

  Value ParseNumber() {
    size_t start = pos_;
    bool is_double = false;
    if (Peek() == '-') {
      ++pos_;
      if (AtEnd()) Fail("Unexpected end of JSON input");
    }
    if (!AtEnd() && Peek() == '0') {
      ++pos_;
    } else {
      ReadDigits();
    }
    if (!AtEnd() && Peek() == '.') {
      ++pos_;
      is_double = true;
      ReadDigits();
    }
    if (!AtEnd() && (Peek() == 'e' || Peek() == 'E')) {
      ++pos_;
      is_double = true;
      if (AtEnd()) Fail("Unexpected end of JSON input");
      if (Peek() == '+' || Peek() == '-') ++pos_;
      ReadDigits();
    }
    const char* first = text_.data() + start;
    const char* last = text_.data() + pos_;
    if (is_double) {
      double d = 0;
      auto [ptr, ec] = std::from_chars(first, last, d);
      if (ec == std::errc::result_out_of_range) throw std::out_of_range("JSON number is out of range");
      if (ec != std::errc() || ptr != last) Fail("Expected JSON digits");
      return Value(d);
    }
    int64_t i = 0;
    auto [ptr, ec] = std::from_chars(first, last, i);
    if (ec == std::errc::result_out_of_range) throw std::out_of_range("JSON integer is out of range");
    if (ec != std::errc() || ptr != last) Fail("Expected JSON digits");
    return Value(i);
  }

  uint32_t ParseHexCodepoint() {
    if (text_.size() - pos_ < 4) Fail("Unexpected end of JSON input");
    uint32_t unit = 0;
    for (int k = 0; k < 4; ++k) {
      char c = text_[pos_++];
      unit <<= 4;
      if (c >= '0' && c <= '9') {
        unit |= static_cast<uint32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        unit |= static_cast<uint32_t>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        unit |= static_cast<uint32_t>(c - 'A' + 10);
      } else {
        Fail("Invalid JSON unicode escape");
      }
    }
    return unit;
  }

  std::string ParseString() {
    Expect('"');
    std::string out;
    while (true) {
      if (AtEnd()) Fail("Unexpected end while parsing JSON string");
      char c = text_[pos_++];
      if (c == '"') return out;
      if (c != '\\') {
        out.push_back(c);
        continue;
      }
      if (AtEnd()) Fail("Unexpected end of JSON input");
      char e = text_[pos_++];
      switch (e) {
        case '"': out.push_back('"'); break;
        case '/': out.push_back('/'); break;
        case '\\': out.push_back('\\'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          uint32_t cp = ParseHexCodepoint();
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (AtEnd()) Fail("Unexpected end of JSON input");
            if (text_[pos_++] != '\\') Fail("Invalid UTF-16 surrogate pair in JSON string");
            if (AtEnd()) Fail("Unexpected end of JSON input");
            if (text_[pos_++] != 'u') Fail("Invalid UTF-16 surrogate pair in JSON string");
            uint32_t low = ParseHexCodepoint();
            if (low < 0xDC00 || low > 0xDFFF) Fail("Invalid UTF-16 low surrogate in JSON string");
            cp = 0x10000 + (cp - 0xD800) * 0x400 + (low - 0xDC00);
          }
          AppendUtf8(out, cp);
          break;
        }
        default:
          Fail("Unsupported JSON escape sequence");
      }
    }
  }

  std::string_view text_;
  size_t pos_ = 0;
};

std::string Escape(std::string_view bytes) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size());
  for (char ch : bytes) {
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case 0x08: out += "\\b"; break;
      case 0x09: out += "\\t"; break;
      case 0x0A: out += "\\n"; break;
      case 0x0C: out += "\\f"; break;
      case 0x0D: out += "\\r"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
        } else {
          out.push_back(ch);
        }
    }
  }
  return out;
}

void DumpImpl(const Value& value, std::string& out) {
  switch (value.kind()) {
    case ValueKind::Null: out += "null"; break;
    case ValueKind::Bool: out += value.AsBool() ? "true" : "false"; break;
    case ValueKind::Int64: out += std::to_string(value.AsInt64()); break;
    case ValueKind::Double: {
      double d = value.AsDouble();
      if (!std::isfinite(d)) {
        out += "null";
      } else {
        char buffer[40];
        std::snprintf(buffer, sizeof buffer, "%.17g", d);
        out += buffer;
      }
      break;
    }
    case ValueKind::String:
      out.push_back('"');
      out += Escape(value.AsString());
      out.push_back('"');
      break;
    case ValueKind::Array: {
      out.push_back('[');
      bool first = true;
      for (const Value& item : value.AsArray()) {
        if (!first) out.push_back(',');
        first = false;
        DumpImpl(item, out);
      }
      out.push_back(']');
      break;
    }
    case ValueKind::Object: {
      out.push_back('{');
      bool first = true;
      for (const auto& [key, member] : value.AsObject()) {
        if (!first) out.push_back(',');
        first = false;
        out.push_back('"');
        out += Escape(key);
        out += "\":";
        DumpImpl(member, out);
      }
      out.push_back('}');
      break;
    }
  }
}

}  // namespace

Value Parse(std::string_view text) { return Parser(text).ParseDocument(); }

std::string Dump(const Value& value) {
  std::string out;
  DumpImpl(value, out);
  return out;
}

}  // namespace vez::core::json
