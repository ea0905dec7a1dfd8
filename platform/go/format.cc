#include "go/format.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>

#include "go/duration.h"

namespace go {

namespace {

// Decodes one UTF-8 rune at s[i]; returns its length, or 0 when the bytes are not valid UTF-8.
int DecodeRune(std::string_view s, size_t i, char32_t* rune) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) {
    *rune = c;
    return 1;
  }
  int len;
  char32_t r, min;
  if ((c & 0xE0) == 0xC0) {
    len = 2, r = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3, r = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4, r = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (int k = 1; k < len; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    r = (r << 6) | (b(i + k) & 0x3F);
  }
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return 0;
  *rune = r;
  return len;
}

void AppendRune(std::string* out, char32_t r) {
  if (r < 0x80) {
    out->push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (r >> 6)));
    out->push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (r >> 12)));
    out->push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (r >> 18)));
    out->push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

// Go's unicode.IsPrint: letters, marks, numbers, punctuation, symbols and the ASCII space.
bool IsPrint(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  switch (u_charType(static_cast<UChar32>(r))) {
    case U_SPACE_SEPARATOR:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_PRIVATE_USE_CHAR:
    case U_SURROGATE:
    case U_UNASSIGNED:
      return false;
    default:
      return true;
  }
}

const char kHex[] = "0123456789abcdef";

void AppendEscapedRune(std::string* out, char32_t r, char quote) {
  if (r == static_cast<char32_t>(quote) || r == '\\') {
    out->push_back('\\');
    out->push_back(static_cast<char>(r));
    return;
  }
  if (IsPrint(r)) {
    AppendRune(out, r);
    return;
  }
  switch (r) {
    case '\a': *out += "\\a"; return;
    case '\b': *out += "\\b"; return;
    case '\f': *out += "\\f"; return;
    case '\n': *out += "\\n"; return;
    case '\r': *out += "\\r"; return;
    case '\t': *out += "\\t"; return;
    case '\v': *out += "\\v"; return;
    default: break;
  }
  if (r < ' ' || r == 0x7F) {
    *out += "\\x";
    out->push_back(kHex[(r >> 4) & 0xF]);
    out->push_back(kHex[r & 0xF]);
  } else if (r < 0x10000) {
    *out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out->push_back(kHex[(r >> shift) & 0xF]);
  } else {
    *out += "\\U";
    for (int shift = 28; shift >= 0; shift -= 4) out->push_back(kHex[(r >> shift) & 0xF]);
  }
}

std::string QuoteWith(std::string_view text, char quote) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back(quote);
  for (size_t i = 0; i < text.size();) {
    char32_t r;
    int len = DecodeRune(text, i, &r);
    if (len == 0) {
      unsigned char c = static_cast<unsigned char>(text[i]);
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
      ++i;
      continue;
    }
    AppendEscapedRune(&out, r, quote);
    i += len;
  }
  out.push_back(quote);
  return out;
}

// Pads `body` to the width of `spec` (left or right; zeros go after a sign).
void AppendPadded(std::string* out, std::string body, const Spec& spec, bool numeric) {
  size_t runes = 0;
  for (unsigned char c : body) runes += (c & 0xC0) != 0x80;
  if (spec.width < 0 || runes >= static_cast<size_t>(spec.width)) {
    *out += body;
    return;
  }
  size_t pad = static_cast<size_t>(spec.width) - runes;
  if (spec.minus) {
    *out += body;
    out->append(pad, ' ');
  } else if (spec.zero && numeric) {
    size_t sign = (!body.empty() && (body[0] == '-' || body[0] == '+' || body[0] == ' ')) ? 1 : 0;
    out->append(body, 0, sign);
    out->append(pad, '0');
    out->append(body, sign, std::string::npos);
  } else {
    out->append(pad, ' ');
    *out += body;
  }
}

std::string FormatInteger(bool negative, uint64_t magnitude, char verb, const Spec& spec) {
  int base = 10;
  const char* digits = "0123456789abcdef";
  switch (verb) {
    case 'x': base = 16; break;
    case 'X': base = 16, digits = "0123456789ABCDEF"; break;
    case 'o': base = 8; break;
    case 'b': base = 2; break;
    default: break;
  }
  std::string num;
  do {
    num.insert(num.begin(), digits[magnitude % base]);
    magnitude /= base;
  } while (magnitude > 0);
  if (spec.precision >= 0 && num.size() < static_cast<size_t>(spec.precision)) {
    num.insert(0, spec.precision - num.size(), '0');
  }
  if (spec.precision == 0 && num == "0") num.clear();
  if (spec.sharp) {
    if (base == 16) num.insert(0, verb == 'X' ? "0X" : "0x");
    if (base == 8 && (num.empty() || num[0] != '0')) num.insert(0, "0");
    if (base == 2) num.insert(0, "0b");
  }
  if (negative) {
    num.insert(0, "-");
  } else if (spec.plus) {
    num.insert(0, "+");
  } else if (spec.space) {
    num.insert(0, " ");
  }
  return num;
}

std::string FormatFloatVerb(double v, char verb, const Spec& spec) {
  std::string body;
  if (std::isinf(v) || std::isnan(v)) {
    body = std::isnan(v) ? "NaN" : (v > 0 ? "+Inf" : "-Inf");
    if (std::isinf(v) && v > 0 && !spec.plus) body = spec.space ? " Inf" : "+Inf";
    return body;
  }
  if ((verb == 'g' || verb == 'v') && spec.precision < 0) {
    body = FormatFloat(v);
  } else if (verb == 'G' && spec.precision < 0) {
    body = FormatFloat(v);
    for (char& c : body) {
      if (c == 'e') c = 'E';
    }
  } else {
    char fmt[16];
    int prec = spec.precision >= 0 ? spec.precision : 6;
    std::snprintf(fmt, sizeof(fmt), "%%%s.%d%c", spec.sharp ? "#" : "", prec, verb == 'F' ? 'f' : verb);
    char buf[512];
    std::snprintf(buf, sizeof(buf), fmt, v);
    body = buf;
  }
  if (body[0] != '-' && body[0] != '+') {
    if (spec.plus) {
      body.insert(0, "+");
    } else if (spec.space) {
      body.insert(0, " ");
    }
  }
  return body;
}

}  // namespace

std::string Quote(std::string_view text) { return QuoteWith(text, '"'); }

std::string FormatFloat(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  if (v == 0) return std::signbit(v) ? "-0" : "0";
  // Shortest round-trip digits in scientific form, then Go's choice between %e and %f.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  bool neg = sci[0] == '-';
  if (neg) sci.erase(0, 1);
  size_t epos = sci.find('e');
  int exp = std::stoi(sci.substr(epos + 1));
  std::string digits = sci.substr(0, epos);
  digits.erase(std::remove(digits.begin(), digits.end(), '.'), digits.end());
  std::string out = neg ? "-" : "";
  if (exp < -4 || exp >= 6) {
    // Exponent form: d[.ddd]e±XX, at least two exponent digits.
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out += digits.substr(1);
    }
    char e[8];
    std::snprintf(e, sizeof(e), "e%c%02d", exp < 0 ? '-' : '+', std::abs(exp));
    out += e;
    return out;
  }
  if (exp < 0) {
    out += "0.";
    out.append(static_cast<size_t>(-exp - 1), '0');
    out += digits;
  } else if (static_cast<size_t>(exp) + 1 >= digits.size()) {
    out += digits;
    out.append(static_cast<size_t>(exp) + 1 - digits.size(), '0');
  } else {
    out += digits.substr(0, exp + 1);
    out += '.';
    out += digits.substr(exp + 1);
  }
  return out;
}

std::string Arg::TypeName() const {
  switch (kind_) {
    case Kind::kNil: return "<nil>";
    case Kind::kBool: return "bool";
    case Kind::kInt:
    case Kind::kUint: return type_ ? type_ : "int";
    case Kind::kFloat: return type_ ? type_ : "float64";
    case Kind::kString: return "string";
    case Kind::kError: return "*errors.errorString";
    case Kind::kDuration: return "time.Duration";
    case Kind::kList: return list_.empty() ? "[]interface {}" : "[]" + list_[0].TypeName();
    case Kind::kCustom: return type_ ? type_ : "struct";
  }
  return "?";
}

void Arg::Append(std::string* out, char verb, const Spec& spec) const {
  auto bad = [&] {
    // Go's report of a verb that does not fit the argument: %!d(string=abc).
    std::string inner;
    Arg::Append(&inner, 'v', Spec{});
    *out += "%!";
    out->push_back(verb);
    *out += "(" + TypeName() + "=" + inner + ")";
  };
  switch (kind_) {
    case Kind::kNil:
      if (verb == 'v' || verb == 's') {
        AppendPadded(out, kind_ == Kind::kNil ? "<nil>" : s_, spec, false);
      } else {
        *out += "%!";
        out->push_back(verb);
        *out += "(<nil>)";
      }
      return;
    case Kind::kBool:
      if (verb == 'v' || verb == 't') {
        AppendPadded(out, i_ ? "true" : "false", spec, false);
      } else {
        bad();
      }
      return;
    case Kind::kInt:
    case Kind::kUint: {
      bool negative = kind_ == Kind::kInt && i_ < 0;
      uint64_t magnitude = kind_ == Kind::kUint ? u_ : negative ? 0 - static_cast<uint64_t>(i_) : static_cast<uint64_t>(i_);
      switch (verb) {
        case 'v':
        case 'd':
        case 'x':
        case 'X':
        case 'o':
        case 'b':
          AppendPadded(out, FormatInteger(negative, magnitude, verb == 'v' ? 'd' : verb, spec), spec,
                       spec.precision < 0);
          return;
        case 'c': {
          std::string s;
          AppendRune(&s, static_cast<char32_t>(magnitude));
          AppendPadded(out, s, spec, false);
          return;
        }
        case 'q': {
          std::string s;
          s.push_back('\'');
          AppendEscapedRune(&s, static_cast<char32_t>(magnitude), '\'');
          s.push_back('\'');
          AppendPadded(out, s, spec, false);
          return;
        }
        default:
          bad();
          return;
      }
    }
    case Kind::kFloat:
      switch (verb) {
        case 'v':
        case 'e':
        case 'E':
        case 'f':
        case 'F':
        case 'g':
        case 'G':
          AppendPadded(out, FormatFloatVerb(f_, verb, spec), spec, true);
          return;
        default:
          bad();
          return;
      }
    case Kind::kString:
    case Kind::kError:
    case Kind::kCustom: {
      const std::string& text = (kind_ == Kind::kCustom && spec.plus) ? plus_text_ : s_;
      switch (verb) {
        case 'v':
        case 's':
        case 'w': {
          std::string s = text;
          if (spec.precision >= 0) {
            // Precision counts runes.
            size_t i = 0;
            int n = 0;
            while (i < s.size() && n < spec.precision) {
              ++i;
              while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
              ++n;
            }
            s.resize(i);
          }
          AppendPadded(out, s, spec, false);
          return;
        }
        case 'q':
          AppendPadded(out, spec.sharp && text.find('`') == std::string::npos ? "`" + text + "`" : Quote(text),
                       spec, false);
          return;
        case 'x':
        case 'X': {
          std::string s;
          const char* digits = verb == 'x' ? "0123456789abcdef" : "0123456789ABCDEF";
          for (unsigned char c : text) {
            s.push_back(digits[c >> 4]);
            s.push_back(digits[c & 0xF]);
          }
          AppendPadded(out, s, spec, false);
          return;
        }
        default:
          bad();
          return;
      }
    }
    case Kind::kDuration:
      switch (verb) {
        case 'v':
        case 's':
          AppendPadded(out, FormatDuration(Duration(i_)), spec, false);
          return;
        case 'q':
          AppendPadded(out, Quote(FormatDuration(Duration(i_))), spec, false);
          return;
        case 'd':
          AppendPadded(out, FormatInteger(i_ < 0, i_ < 0 ? 0 - static_cast<uint64_t>(i_) : i_, 'd', spec), spec, true);
          return;
        default:
          bad();
          return;
      }
    case Kind::kList: {
      std::string s = "[";
      for (size_t i = 0; i < list_.size(); ++i) {
        if (i) s += ' ';
        Spec inner = spec;
        inner.width = -1;
        list_[i].Append(&s, verb, inner);
      }
      s += "]";
      AppendPadded(out, s, spec, false);
      return;
    }
  }
}

std::string SprintfArgs(std::string_view format, std::initializer_list<Arg> args) {
  std::string out;
  out.reserve(format.size() + 16 * args.size());
  auto next = args.begin();
  size_t i = 0;
  while (i < format.size()) {
    char c = format[i];
    if (c != '%') {
      out.push_back(c);
      ++i;
      continue;
    }
    ++i;
    Spec spec;
    for (; i < format.size(); ++i) {
      char f = format[i];
      if (f == '-') {
        spec.minus = true;
      } else if (f == '+') {
        spec.plus = true;
      } else if (f == '#') {
        spec.sharp = true;
      } else if (f == '0') {
        spec.zero = true;
      } else if (f == ' ') {
        spec.space = true;
      } else {
        break;
      }
    }
    auto read_number = [&](int* value) {
      if (i < format.size() && format[i] == '*') {
        ++i;
        if (next != args.end() && next->kind() == Arg::Kind::kInt) {
          std::string tmp;
          next->Append(&tmp, 'd', Spec{});
          *value = std::stoi(tmp);
          ++next;
          if (*value < 0) {
            spec.minus = true;
            *value = -*value;
          }
        } else {
          out += "%!(BADWIDTH)";
          if (next != args.end()) ++next;
        }
        return;
      }
      int n = -1;
      while (i < format.size() && format[i] >= '0' && format[i] <= '9') {
        n = (n < 0 ? 0 : n * 10) + (format[i] - '0');
        if (n > 1000000) n = 1000000;
        ++i;
      }
      if (n >= 0) *value = n;
    };
    read_number(&spec.width);
    if (i < format.size() && format[i] == '.') {
      ++i;
      spec.precision = 0;
      read_number(&spec.precision);
    }
    if (i >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    char verb = format[i++];
    if (verb == '%') {
      out.push_back('%');
      continue;
    }
    if (next == args.end()) {
      out += "%!";
      out.push_back(verb);
      out += "(MISSING)";
      continue;
    }
    const Arg& arg = *next++;
    if (verb == 'T') {
      AppendPadded(&out, arg.TypeName(), spec, false);
      continue;
    }
    arg.Append(&out, verb, spec);
  }
  if (next != args.end()) {
    out += "%!(EXTRA ";
    for (auto it = next; it != args.end(); ++it) {
      if (it != next) out += ", ";
      out += it->TypeName() + "=";
      it->Append(&out, 'v', Spec{});
    }
    out += ")";
  }
  return out;
}

std::string SprintArgs(std::initializer_list<Arg> args) {
  std::string out;
  const Arg* prev = nullptr;
  for (const Arg& arg : args) {
    if (prev && prev->kind() != Arg::Kind::kString && arg.kind() != Arg::Kind::kString) out += ' ';
    arg.Append(&out, 'v', Spec{});
    prev = &arg;
  }
  return out;
}

Error ErrorfArgs(std::string_view format, std::initializer_list<Arg> args, const Error& cause) {
  std::string text = SprintfArgs(format, args);
  return Error(std::make_shared<BasicError>(std::move(text), 0, cause));
}

}  // namespace go
