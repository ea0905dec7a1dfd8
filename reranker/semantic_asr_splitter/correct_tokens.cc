#include "reranker/semantic_asr_splitter/correct_tokens.h"

#include "reranker/semantic_asr_splitter/text_units.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <unordered_set>

namespace semantic_asr_splitter {
namespace {

using nlohmann::json;

bool is_ascii_space(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && is_ascii_space(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && is_ascii_space(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

const json* member(const json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// Milliseconds under the first present, non-null key. `label` ends in ".start" or ".end".
int64_t token_ms(const json& object, std::initializer_list<const char*> keys, const std::string& label) {
  for (const char* key : keys) {
    const json* v = member(object, key);
    if (v == nullptr || v->is_null()) continue;
    const std::string path = label + "." + key;
    if (v->is_number_unsigned()) {
      const uint64_t u = v->get<uint64_t>();
      if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
        invalid_correct(path + " must be an integer millisecond value");
      return static_cast<int64_t>(u);
    }
    if (v->is_number_integer()) return v->get<int64_t>();
    if (v->is_number_float()) {
      const double d = v->get<double>();
      if (!std::isfinite(d)) invalid_correct(path + " is not finite");
      // 2^63 is exactly representable; every double below it and at or above -2^63 fits.
      if (d != std::trunc(d) || d < -9223372036854775808.0 || d >= 9223372036854775808.0)
        invalid_correct(path + " must be an integer millisecond value");
      return static_cast<int64_t>(d);
    }
    invalid_correct(path + " must be milliseconds");
  }
  invalid_correct(label + " is missing start/end milliseconds");
}

struct Reader {
  int64_t duration_ms;
  std::vector<CorrectToken>& out;
  size_t& dropped;

  void append_token(const json& value, const std::optional<std::string>& sentence_speaker,
                    const std::optional<std::string>& paragraph_id, const std::string& label) {
    if (!value.is_object()) invalid_correct(label + " must be an object");
    std::string text;
    for (const char* key : {"text", "transcript", "content"}) {
      const json* v = member(value, key);
      if (v == nullptr || v->is_null()) continue;
      if (!v->is_string()) invalid_correct(label + ".text must be a string");
      text = clean_text(v->get_ref<const std::string&>());
      if (!text.empty()) break;
    }
    if (text.empty()) invalid_correct(label + ".text must be a non-empty string");
    const int64_t start = token_ms(value, {"start_ms", "start"}, label + ".start");
    const int64_t end = token_ms(value, {"end_ms", "end"}, label + ".end");
    if (start >= duration_ms || start > end || end < 0) {
      ++dropped;
      return;
    }
    CorrectToken token;
    token.start_ms = std::max<int64_t>(start, 0);
    token.end_ms = std::min(end, duration_ms);
    token.text = std::move(text);
    auto id = optional_scalar(value, {"id", "idx", "rowid", "segment_id"});
    token.id = id ? std::move(*id) : "correct_" + zero_padded(out.size(), 6);
    auto speaker = optional_scalar(value, {"speaker_id", "speakerID", "speaker", "voice_id"});
    token.speaker = speaker ? std::move(speaker) : sentence_speaker;
    token.paragraph_id = paragraph_id;
    const json* boundary = member(value, "fallback_boundary");
    token.fallback_boundary = boundary != nullptr && boundary->get<bool>();
    token.order = out.size();
    out.push_back(std::move(token));
  }

  void read_flat(const json& array) {
    out.reserve(array.size());
    for (size_t j = 0; j < array.size(); ++j)
      append_token(array[j], std::nullopt, std::nullopt, "correct_transcription.tokens[" + std::to_string(j) + "]");
  }

  void read_paragraphs(const json& paragraphs) {
    for (size_t i = 0; i < paragraphs.size(); ++i) {
      const json& paragraph = paragraphs[i];
      const std::string p = "correct_transcription.paragraph[" + std::to_string(i) + "]";
      if (!paragraph.is_object()) invalid_correct(p + " must be an object");
      auto paragraph_id = optional_scalar(paragraph, {"id", "paragraph_id"});
      if (!paragraph_id) paragraph_id = std::to_string(i);
      const json* sentences = member(paragraph, "sentence");
      if (sentences == nullptr || !sentences->is_array()) sentences = member(paragraph, "sentences");
      if (sentences == nullptr || !sentences->is_array() || sentences->empty())
        invalid_correct(p + " must contain a non-empty sentence array");
      for (size_t j = 0; j < sentences->size(); ++j) read_sentence((*sentences)[j], p + ".sentence[" + std::to_string(j) + "]", paragraph_id);
    }
  }

  void read_sentence(const json& sentence, const std::string& s, const std::optional<std::string>& paragraph_id) {
    if (!sentence.is_object()) invalid_correct(s + " must be an object");
    const auto speaker = optional_scalar(sentence, {"speakerID", "speaker_id", "speaker", "voice_id"});
    const json* transcription = member(sentence, "transcription");
    if (transcription == nullptr) invalid_correct(s + " is missing transcription");
    std::vector<const json*> items;
    if (transcription->is_array()) {
      if (transcription->empty()) invalid_correct(s + ".transcription must not be empty");
      for (const json& item : *transcription) items.push_back(&item);
    } else if (transcription->is_object()) {
      items.push_back(transcription);
    } else {
      invalid_correct(s + ".transcription must be an object or array");
    }
    for (size_t k = 0; k < items.size(); ++k) {
      const std::string t = s + ".transcription[" + std::to_string(k) + "]";
      const json& item = *items[k];
      if (!item.is_object()) invalid_correct(t + " must be an object");
      const json* words = nullptr;
      for (const char* key : {"segment", "segments", "tokens"}) {
        const json* v = member(item, key);
        if (v != nullptr && v->is_array()) {
          words = v;
          break;
        }
      }
      if (words == nullptr || words->empty()) invalid_correct(t + " must contain a non-empty word-level segment array");
      for (size_t m = 0; m < words->size(); ++m)
        append_token((*words)[m], speaker, paragraph_id, t + ".segment[" + std::to_string(m) + "]");
    }
  }
};

uint64_t distance(int64_t a, int64_t b) {
  return a >= b ? static_cast<uint64_t>(a) - static_cast<uint64_t>(b) : static_cast<uint64_t>(b) - static_cast<uint64_t>(a);
}

// Marks the tokens that end a segment of the snapshot's own "transcription" list (within 500 ms).
void mark_segment_ends(const json& snapshot, std::vector<CorrectToken>& tokens) {
  const json* segments = member(snapshot, "transcription");
  if (segments == nullptr || !segments->is_array() || tokens.empty()) return;
  for (const json& segment : *segments) {
    const json* end = member(segment, "end");
    if (end == nullptr || !end->is_number()) continue;
    int64_t v;
    if (end->is_number_float()) {
      const double d = std::round(end->get<double>());  // halves away from zero
      if (!(d > 0)) continue;                            // also NaN
      v = d >= 9223372036854775807.0 ? std::numeric_limits<int64_t>::max() : static_cast<int64_t>(d);
    } else if (end->is_number_unsigned()) {
      const uint64_t u = end->get<uint64_t>();
      v = u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max()
                                                                          : static_cast<int64_t>(u);
    } else {
      v = end->get<int64_t>();
    }
    if (v <= 0) continue;
    size_t best = 0;
    uint64_t best_distance = distance(tokens[0].end_ms, v);
    for (size_t i = 1; i < tokens.size(); ++i) {
      const uint64_t d = distance(tokens[i].end_ms, v);
      if (d < best_distance) {
        best = i;
        best_distance = d;
      }
    }
    if (best_distance <= 500) tokens[best].fallback_boundary = true;
  }
}

}  // namespace

void invalid_correct(const std::string& message) {
  throw std::invalid_argument("invalid Correct transcription: " + message);
}

std::string clean_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool pending_space = false;
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x80 && is_ascii_space(c)) {
      if (!out.empty()) pending_space = true;
      continue;
    }
    if (pending_space) {
      const bool tight = c == ',' || c == '.' || c == ':' || c == ';' || c == '!' || c == '?';
      if (!tight) out.push_back(' ');
      pending_space = false;
    }
    out.push_back(ch);
  }
  return std::string(trim_ascii(out));
}

std::optional<std::string> optional_scalar(const json& object, std::initializer_list<const char*> keys) {
  for (const char* key : keys) {
    const json* v = member(object, key);
    if (v == nullptr) continue;
    if (v->is_string()) {
      const std::string_view trimmed = trim_ascii(v->get_ref<const std::string&>());
      if (!trimmed.empty()) return std::string(trimmed);
    } else if (v->is_number_unsigned()) {
      return std::to_string(v->get<uint64_t>());
    } else if (v->is_number_integer()) {
      return std::to_string(v->get<int64_t>());
    }
  }
  return std::nullopt;
}

bool looks_like_flat_token_array(const json& value) {
  if (!value.is_array() || value.empty() || !value.front().is_object()) return false;
  const json& first = value.front();
  const bool has_start = first.contains("start") || first.contains("start_ms");
  const bool has_text = first.contains("text") || first.contains("transcript") || first.contains("content");
  return has_start && has_text;
}

const json* find_paragraphs(const json& value) {
  if (value.is_array()) return &value;
  if (!value.is_object()) return nullptr;
  for (const char* key : {"result", "items", "paragraph", "paragraphs"}) {
    const json* v = member(value, key);
    if (v != nullptr && v->is_array()) return v;
  }
  if (const json* t = member(value, "transcription"); t != nullptr && t->is_object()) {
    if (const json* found = find_paragraphs(*t)) return found;
  }
  if (const json* d = member(value, "diarizedTranscription"); d != nullptr && d->is_object()) return find_paragraphs(*d);
  return nullptr;
}

bool explicitly_empty_correct(const json& value) {
  if (value.is_array()) return value.empty();
  if (!value.is_object()) return false;
  for (const char* key : {"items", "result", "paragraph", "paragraphs"}) {
    const json* v = member(value, key);
    if (v != nullptr && v->is_array()) return v->empty();
  }
  if (const json* t = member(value, "transcription"); t != nullptr && t->is_object()) return explicitly_empty_correct(*t);
  if (const json* d = member(value, "diarizedTranscription"); d != nullptr && d->is_object())
    return explicitly_empty_correct(*d);
  return false;
}

void parse_correct_tokens(const json& snapshot, int64_t duration_ms, std::vector<CorrectToken>& out, size_t& dropped) {
  if (snapshot.is_null()) invalid_correct("correct_transcription is null; use [] for no speech");
  out.clear();
  Reader reader{duration_ms, out, dropped};
  const json* flat = nullptr;
  if (snapshot.is_object()) {
    for (const char* key : {"tokens", "chunks", "items"}) {
      const json* v = member(snapshot, key);
      if (v != nullptr && looks_like_flat_token_array(*v)) {
        flat = v;
        break;
      }
    }
  } else if (looks_like_flat_token_array(snapshot)) {
    flat = &snapshot;
  }
  if (flat != nullptr) {
    reader.read_flat(*flat);
  } else if (const json* paragraphs = find_paragraphs(snapshot)) {
    reader.read_paragraphs(*paragraphs);
  } else {
    invalid_correct("expected semantic-service paragraph/sentence/transcription/segment output");
  }

  if (out.empty()) {
    if (dropped == 0 && !explicitly_empty_correct(snapshot))
      invalid_correct("Correct contains data but no readable word-level segments; use [] for a no-speech video");
    return;
  }
  {
    std::unordered_set<std::string_view> ids;
    ids.reserve(out.size());
    for (const CorrectToken& token : out)
      if (!ids.insert(token.id).second) invalid_correct("duplicate Correct token id: " + token.id);
  }
  std::stable_sort(out.begin(), out.end(), [](const CorrectToken& a, const CorrectToken& b) {
    if (a.start_ms != b.start_ms) return a.start_ms < b.start_ms;
    if (a.end_ms != b.end_ms) return a.end_ms < b.end_ms;
    return a.order < b.order;
  });
  mark_segment_ends(snapshot, out);
}

}  // namespace semantic_asr_splitter
