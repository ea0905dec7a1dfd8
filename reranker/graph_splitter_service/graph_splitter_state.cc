#include "reranker/graph_splitter_service/graph_splitter_state.h"

#include <climits>
#include <cmath>
#include <variant>

using Extra = AppConfig::ExtraValue;

const std::string_view SENTENCE_END_MARKERS[7] = {"\u3002", "\uFF01", "\uFF1F", ".", "!", "?", "\n"};

const Extra* graph_extra(const AppConfig& config, const std::string& key) {
  if (auto script = config.extra.find("graph_script"); script != config.extra.end())
    if (auto map = std::get_if<Extra::Map>(&script->second.value))
      if (auto it = map->find(key); it != map->end()) return &it->second;
  auto it = config.extra.find(key);
  return it == config.extra.end() ? nullptr : &it->second;
}

namespace {

void read_int(const AppConfig& config, const char* key, int& value) {
  if (const Extra* v = graph_extra(config, key))
    if (auto i = std::get_if<int32_t>(&v->value)) value = *i;
}

void read_double(const AppConfig& config, const char* key, double& value) {
  if (const Extra* v = graph_extra(config, key)) {
    if (auto i = std::get_if<int32_t>(&v->value)) value = *i;
    if (auto f = std::get_if<float>(&v->value)) value = *f;
  }
}

// A JSON number as an int: cut toward zero and clamped to the int range, so an oversized
// override cannot wrap.
int clamped_int(const nlohmann::json& v) {
  if (v.is_number_unsigned()) {
    const uint64_t u = v.get<uint64_t>();
    return u > static_cast<uint64_t>(INT_MAX) ? INT_MAX : static_cast<int>(u);
  }
  if (v.is_number_integer()) {
    const int64_t i = v.get<int64_t>();
    return i > INT_MAX ? INT_MAX : i < INT_MIN ? INT_MIN : static_cast<int>(i);
  }
  const double d = v.get<double>();  // throws the library's type error for a non-number
  if (std::isnan(d)) return 0;
  if (d >= static_cast<double>(INT_MAX)) return INT_MAX;
  if (d <= static_cast<double>(INT_MIN)) return INT_MIN;
  return static_cast<int>(d);
}

}  // namespace

void read_graph_splitter_config(const AppConfig& config, GraphSplitterState& s) {
  read_int(config, "min_segment_len", s.min_segment_len);
  read_int(config, "chunk_size", s.chunk_size);
  read_double(config, "initial_threshold", s.initial_threshold);
  read_double(config, "std_dev_threshold", s.std_dev_threshold);
  read_int(config, "max_iterations", s.max_iterations);
  read_int(config, "chunk_overlap_sentences", s.chunk_overlap_sentences);
  read_int(config, "max_segment_len", s.max_segment_len);
  read_int(config, "streaming_trigger_chars", s.streaming_trigger_chars);
  read_int(config, "streaming_max_iterations", s.streaming_max_iterations);
  read_int(config, "streaming_keep_tail_segments", s.streaming_keep_tail_segments);
  read_int(config, "streaming_session_ttl_seconds", s.streaming_session_ttl_seconds);
}

SplitParams build_split_params(const GraphSplitterState& s, const nlohmann::json& payload) {
  SplitParams p;
  p.min_segment_len = s.min_segment_len;
  p.chunk_size = s.chunk_size;
  p.initial_threshold = s.initial_threshold;
  p.std_dev_threshold = s.std_dev_threshold;
  p.max_iterations = s.max_iterations;
  p.chunk_overlap_sentences = s.chunk_overlap_sentences;
  p.max_segment_len = s.max_segment_len;
  if (!payload.is_object()) return p;
  const auto int_key = [&](const char* key, int& field) {
    if (auto it = payload.find(key); it != payload.end()) field = clamped_int(*it);
  };
  const auto double_key = [&](const char* key, double& field) {
    if (auto it = payload.find(key); it != payload.end()) field = it->get<double>();
  };
  int_key("min_segment_len", p.min_segment_len);
  int_key("min_process_chars", p.min_process_chars);
  int_key("chunk_size", p.chunk_size);
  double_key("initial_threshold", p.initial_threshold);
  double_key("std_dev_threshold", p.std_dev_threshold);
  int_key("max_iterations", p.max_iterations);
  int_key("chunk_overlap_sentences", p.chunk_overlap_sentences);
  int_key("max_segment_len", p.max_segment_len);
  if (auto it = payload.find("allow_char_chunk_fallback"); it != payload.end())
    p.allow_char_chunk_fallback = it->get<bool>();
  return p;
}

size_t sentence_end_len_at(std::string_view text, size_t pos) {
  for (std::string_view marker : SENTENCE_END_MARKERS)
    if (pos + marker.size() <= text.size() && text.compare(pos, marker.size(), marker) == 0) return marker.size();
  return 0;
}

int utf8_char_count(std::string_view text) {
  int n = 0;
  for (size_t p = 0; p < text.size(); p += utf8_char_len(static_cast<unsigned char>(text[p]))) ++n;
  return n;
}

size_t char_to_byte(std::string_view text, int k) {
  size_t p = 0;
  for (int i = 0; i < k && p < text.size(); ++i) p += utf8_char_len(static_cast<unsigned char>(text[p]));
  return std::min(p, text.size());
}
