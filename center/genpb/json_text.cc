#include "center/genpb/json_text.h"

#include <charconv>
#include <cmath>

namespace norvik::center {

void AppendJsonNumber(std::string* out, double f) {
  if (!std::isfinite(f)) {  // not representable in JSON; nlohmann never decodes such a value
    out->append("null");
    return;
  }
  char buf[64];
  const double a = std::fabs(f);
  const bool exponent = a != 0 && (a < 1e-6 || a >= 1e21);
  auto res = std::to_chars(buf, buf + sizeof buf, f, exponent ? std::chars_format::scientific : std::chars_format::fixed);
  std::string text(buf, res.ptr);
  if (exponent) {
    // "1e-07" becomes "1e-7", as Go writes it.
    const size_t n = text.size();
    if (n >= 4 && text[n - 4] == 'e' && text[n - 3] == '-' && text[n - 2] == '0') text.erase(n - 2, 1);
  }
  out->append(text);
}

void AppendJsonString(std::string* out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out->push_back('"');
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out->append("\\\""); break;
        case '\\': out->append("\\\\"); break;
        case '\n': out->append("\\n"); break;
        case '\r': out->append("\\r"); break;
        case '\t': out->append("\\t"); break;
        case '<': case '>': case '&':
          out->append("\\u00");
          out->push_back(kHex[c >> 4]);
          out->push_back(kHex[c & 15]);
          break;
        default:
          if (c < 0x20) {
            out->append("\\u00");
            out->push_back(kHex[c >> 4]);
            out->push_back(kHex[c & 15]);
          } else {
            out->push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    // A multi-byte sequence: copied when valid, else one U+FFFD per bad byte.
    size_t len = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    uint32_t cp = len == 2 ? c & 0x1F : len == 3 ? c & 0x0F : c & 0x07;
    bool valid = len != 0 && i + len <= s.size();
    for (size_t k = 1; valid && k < len; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      valid = (cc & 0xC0) == 0x80;
      cp = (cp << 6) | (cc & 0x3F);
    }
    const uint32_t min = len == 2 ? 0x80 : len == 3 ? 0x800 : 0x10000;
    valid = valid && cp >= min && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
    if (!valid) {
      out->append("\\ufffd");
      ++i;
      continue;
    }
    if (cp == 0x2028 || cp == 0x2029) {
      out->append(cp == 0x2028 ? "\\u2028" : "\\u2029");
    } else {
      out->append(s, i, len);
    }
    i += len;
  }
  out->push_back('"');
}

namespace {

template <typename Json>
void Append(std::string* out, const Json& v, bool numbers_as_double) {
  switch (v.type()) {
    case nlohmann::json::value_t::null: out->append("null"); break;
    case nlohmann::json::value_t::boolean: out->append(v.template get<bool>() ? "true" : "false"); break;
    case nlohmann::json::value_t::number_integer:
      if (numbers_as_double) {
        AppendJsonNumber(out, v.template get<double>());
      } else {
        out->append(std::to_string(v.template get<int64_t>()));
      }
      break;
    case nlohmann::json::value_t::number_unsigned:
      if (numbers_as_double) {
        AppendJsonNumber(out, v.template get<double>());
      } else {
        out->append(std::to_string(v.template get<uint64_t>()));
      }
      break;
    case nlohmann::json::value_t::number_float: AppendJsonNumber(out, v.template get<double>()); break;
    case nlohmann::json::value_t::string: AppendJsonString(out, v.template get_ref<const std::string&>()); break;
    case nlohmann::json::value_t::array: {
      out->push_back('[');
      bool first = true;
      for (const auto& item : v) {
        if (!first) out->push_back(',');
        first = false;
        Append(out, item, numbers_as_double);
      }
      out->push_back(']');
      break;
    }
    case nlohmann::json::value_t::object: {
      // nlohmann::json keeps members in a std::map (ascending by name); ordered_json keeps them
      // in insertion order.
      out->push_back('{');
      bool first = true;
      for (const auto& [key, item] : v.items()) {
        if (!first) out->push_back(',');
        first = false;
        AppendJsonString(out, key);
        out->push_back(':');
        Append(out, item, numbers_as_double);
      }
      out->push_back('}');
      break;
    }
    default: out->append("null");
  }
}

}  // namespace

std::string EncodeJson(const nlohmann::json& value) {
  std::string out;
  Append(&out, value, /*numbers_as_double=*/true);
  return out;
}

std::string EncodeJson(const nlohmann::ordered_json& value) {
  std::string out;
  Append(&out, value, /*numbers_as_double=*/false);
  return out;
}

}  // namespace norvik::center
