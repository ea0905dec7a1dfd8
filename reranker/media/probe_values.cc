#include "reranker/media/probe_values.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <locale.h>

namespace video_media {
namespace {

bool is_c_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// strtod in the "C" locale, whatever the process locale is.
bool text_to_double(const std::string& text, double& out) {
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  const char* begin = text.c_str();
  char* end = nullptr;
  errno = 0;
  const double value = strtod_l(begin, &end, c_locale);
  if (end == begin) return false;
  // ERANGE also reports an underflow to a tiny value, which is a number; only overflow fails.
  if (errno == ERANGE && std::isinf(value)) return false;
  out = value;
  return true;
}

}  // namespace

bool json_number(const nlohmann::json& value, double& out) {
  try {
    if (value.is_number()) {
      out = value.get<double>();
      return std::isfinite(out);
    }
    if (value.is_string()) {
      if (!text_to_double(value.get_ref<const std::string&>(), out)) return false;
      return std::isfinite(out);
    }
  } catch (...) {
  }
  return false;
}

bool json_integer(const nlohmann::json& value, int32_t& out) {
  double number = 0.0;
  if (!json_number(value, number)) return false;
  if (number < 0.0 || number > 2147483647.0) return false;
  out = static_cast<int32_t>(std::trunc(number));
  return true;
}

bool parse_rational(const nlohmann::json& value, double& out) {
  if (!value.is_string()) return json_number(value, out);
  const std::string& text = value.get_ref<const std::string&>();
  const size_t slash = text.find('/');
  if (text.empty() || slash == std::string::npos) return json_number(value, out);
  double numerator = 0.0;
  double denominator = 0.0;
  try {
    if (!text_to_double(text.substr(0, slash), numerator)) return false;
    if (!text_to_double(text.substr(slash + 1), denominator)) return false;
  } catch (...) {
    return false;
  }
  if (!std::isfinite(numerator) || !std::isfinite(denominator) || denominator == 0.0) return false;
  out = numerator / denominator;
  return std::isfinite(out);
}

std::string read_ppm_token(std::string_view text, size_t& position) {
  for (;;) {
    while (position < text.size() && is_c_space(text[position])) ++position;
    if (position < text.size() && text[position] == '#') {
      while (position < text.size() && text[position] != '\n') ++position;
      continue;
    }
    break;
  }
  const size_t start = position;
  while (position < text.size() && !is_c_space(text[position])) ++position;
  return std::string(text.substr(start, position - start));
}

}  // namespace video_media
