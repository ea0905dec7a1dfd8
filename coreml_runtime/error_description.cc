// Core ML errors as bounded JSON.
#include "coreml_runtime/error_description.h"

namespace coreml_runtime {
namespace error_detail {

namespace {

constexpr size_t kMaxUnits = 8192;
constexpr int kMaxDepth = 7;
constexpr size_t kMaxErrors = 32;
constexpr size_t kMaxListed = 8;

// Length in bytes of the UTF-8 sequence that starts with `lead`, and its UTF-16 code units.
// A byte that cannot start a sequence counts as one byte and one unit.
void sequence(unsigned char lead, size_t* bytes, size_t* units) {
  *units = 1;
  if (lead >= 0xF0 && lead <= 0xF4) {
    *bytes = 4;
    *units = 2;
  } else if (lead >= 0xE0) {
    *bytes = lead <= 0xEF ? 3 : 1;
  } else if (lead >= 0xC2) {
    *bytes = 2;
  } else {
    *bytes = 1;
  }
}

nlohmann::ordered_json truncated() {
  return nlohmann::ordered_json{{"description", "underlying error chain truncated or cyclic"}};
}

}  // namespace

std::string bounded(const std::optional<std::string>& text) {
  if (!text) return std::string();
  const std::string& s = *text;
  size_t units = 0, pos = 0;
  while (pos < s.size()) {
    size_t bytes, n;
    sequence(static_cast<unsigned char>(s[pos]), &bytes, &n);
    bytes = std::min(bytes, s.size() - pos);
    if (units + n > kMaxUnits) return s.substr(0, pos) + " [truncated]";
    units += n;
    pos += bytes;
  }
  return s;
}

nlohmann::ordered_json describe(const zelkor::coreml::ErrorRef& error, std::set<const zelkor::coreml::Error*>& visited,
                                int depth) {
  if (!error) return nlohmann::ordered_json{{"description", "unknown error"}};
  if (depth > kMaxDepth || visited.size() >= kMaxErrors) return truncated();
  if (!visited.insert(error.get()).second) return truncated();
  nlohmann::ordered_json out = {
      {"domain", error->domain},
      {"code", error->code},
      {"description", bounded(error->Description())},
      {"failureReason", bounded(error->localized_failure_reason)},
      {"recoverySuggestion", bounded(error->localized_recovery_suggestion)},
      {"userInfo", bounded(error->UserInfoText())},
  };
  if (error->underlying_error) out["underlyingError"] = describe(error->underlying_error, visited, depth + 1);
  if (error->underlying_errors) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& item : *error->underlying_errors) {
      if (list.size() >= kMaxListed) break;
      const auto* e = std::get_if<zelkor::coreml::ErrorRef>(&item);
      if (e == nullptr || !*e) continue;
      list.push_back(describe(*e, visited, depth + 1));
    }
    out["underlyingErrors"] = std::move(list);
  }
  return out;
}

}  // namespace error_detail

std::string describe_error(const zelkor::coreml::ErrorRef& error) {
  try {
    std::set<const zelkor::coreml::Error*> visited;
    std::string text = error_detail::describe(error, visited, 0)
                           .dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    return text.empty() ? "unknown Core ML error" : text;
  } catch (...) {
    return "unknown Core ML error";
  }
}

}  // namespace coreml_runtime
