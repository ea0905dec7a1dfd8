#include "mcp_server/content/saved_readers.h"

#include <cmath>
#include <limits>

#include "mcp_server/common/error.h"
#include "mcp_server/common/strict_json.h"

namespace zelkor::mcp::content {
namespace {

using nlohmann::json;

constexpr int kMaxVisualDepth = 12;

std::optional<std::int64_t> NumberAsMillis(const json& v) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  if (auto i = JsonInt64(v)) return *i;
  if (v.is_number_unsigned()) return kMax;
  if (!v.is_number_float()) return std::nullopt;
  double rounded = std::round(v.get<double>());  // halves away from zero
  if (rounded >= 9223372036854775808.0) return kMax;
  if (rounded < -9223372036854775808.0) return kMin;
  return static_cast<std::int64_t>(rounded);
}

bool IsProgressRecord(const json& object) {
  for (const auto& [key, value] : object.items()) {
    if (key != "isFinal" && key != "progress" && key != "inputToken" && key != "outputToken") return false;
  }
  return true;
}

}  // namespace

std::optional<std::int64_t> ReadPosition(const json& object, std::string_view ms_key, std::string_view plain_key) {
  for (auto key : {ms_key, plain_key}) {
    auto it = object.find(key);
    if (it != object.end() && it->is_number()) return NumberAsMillis(*it);
  }
  return std::nullopt;
}

void normalize_visual(const json& value, std::vector<Sentence>& out, int depth) {
  const json* v = &value;
  for (;; ++depth) {
    if (depth > kMaxVisualDepth) throw Error::Unsupported("Visual nesting exceeds supported format");
    if (v->is_array()) {
      for (const auto& element : *v) normalize_visual(element, out, depth + 1);
      return;
    }
    if (!v->is_object() || v->empty()) break;
    const json* inner = nullptr;
    for (const char* key : {"data", "paragraph", "captions", "segments"}) {
      if (auto it = v->find(key); it != v->end()) {
        inner = &*it;
        break;
      }
    }
    if (inner == nullptr) break;
    v = inner;
  }

  // A caption candidate: its text is the first present of content, text, caption.
  if (v->is_object()) {
    const json* text = nullptr;
    for (const char* key : {"content", "text", "caption"}) {
      if (auto it = v->find(key); it != v->end()) {
        text = &*it;
        break;
      }
    }
    if (text != nullptr && text->is_string()) {
      auto start = ReadPosition(*v, "start_ms", "start");
      auto end = ReadPosition(*v, "end_ms", "end");
      if (!start || !end) throw Error::Unsupported("Saved visual captions lack reliable positions");
      if (*start < 0 || *end < *start) throw Error::Unsupported("Invalid visual caption positions");
      out.push_back(Sentence{text->get<std::string>(), {}, *start, *end, -1});
      return;
    }
    if (text == nullptr && IsProgressRecord(*v)) return;  // the empty object included
  }
  throw Error::Unsupported("Unknown saved visual caption format");
}

json normalize_words(const json& entry) {
  auto invalid = [] { return Error::Temporary("Saved word timing is invalid; repair analysis in Zelkor."); };
  if (!entry.is_object()) throw invalid();
  auto start = ReadPosition(entry, "start_ms", "start");
  auto end = ReadPosition(entry, "end_ms", "end");
  auto text = entry.find("text");
  if (!start || !end || text == entry.end() || !text->is_string() || *start < 0 || *end < *start) throw invalid();
  return json{{"start_ms", *start}, {"end_ms", *end}, {"text", text->get<std::string>()}};
}

}  // namespace zelkor::mcp::content
