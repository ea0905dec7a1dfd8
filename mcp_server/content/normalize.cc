#include "mcp_server/content/normalize.h"

#include <algorithm>

#include "mcp_server/common/error.h"
#include "mcp_server/catalog/row_values.h"
#include "mcp_server/common/strict_json.h"
#include "mcp_server/content/metadata.h"
#include "mcp_server/content/saved_readers.h"

namespace zelkor::mcp::content {
namespace {

using nlohmann::json;

constexpr unsigned kMaxDepth = 12;
constexpr const char* kTooDeep = "Saved transcript nesting exceeds the supported format.";
constexpr const char* kBadBounds = "Saved transcript has invalid time boundaries; repair analysis in Zelkor.";
constexpr const char* kNoTiming = "Saved content has no reliable timing. Use a layer with stored positions.";
constexpr const char* kUnknownShape =
    "The stored content format is not yet supported; no content has been silently discarded.";

using catalog::row::Member;

std::int64_t Speaker(const json& object) {
  if (auto n = ReadPosition(object, "speakerID", "speaker_id")) return *n;
  const json* ids = Member(object, "speakerIDs");
  if (ids && ids->is_array() && !ids->empty()) return JsonInt64((*ids)[0]).value_or(-1);
  return -1;
}

bool ExplicitlyEmpty(const json& document) {
  if (document.is_array() || document.is_object()) {
    if (document.empty()) return true;
  }
  for (const char* key : {"transcription", "paragraph", "items", "sentences"}) {
    const json* list = Member(document, key);
    if (list && list->is_array() && list->empty()) return true;
  }
  return false;
}

void Walk(const json& value, std::vector<Sentence>& out, unsigned depth);

void WalkArray(const json& array, std::vector<Sentence>& out, unsigned depth) {
  for (const json& element : array) Walk(element, out, depth + 1);
}

void Walk(const json& value, std::vector<Sentence>& out, unsigned depth) {
  if (depth > kMaxDepth) throw Error::Temporary(kTooDeep);
  if (value.is_array()) return WalkArray(value, out, depth);
  if (!value.is_object()) return;
  static const json::json_pointer kDiarized("/diarizedTranscription/transcription/paragraph");
  if (value.contains(kDiarized)) return Walk(value.at(kDiarized), out, depth + 1);
  for (const char* key : {"paragraph", "items", "segments", "sentences"}) {
    const json* list = Member(value, key);
    if (list && list->is_array()) return Walk(*list, out, depth + 1);
  }
  const json* transcription = Member(value, "transcription");
  if (transcription && transcription->is_array()) {
    const json* speaker = Member(value, "speakerID");
    for (const json& element : *transcription) {
      json copy = element;
      if (speaker && copy.is_object()) copy["speakerID"] = *speaker;
      Walk(copy, out, depth + 1);
    }
    return;
  }
  const json& text_object = transcription && transcription->is_object() ? *transcription : value;
  const json* text = Member(text_object, "formattedString");
  for (const char* key : {"formatted_string", "text", "content"}) {
    if (text == nullptr) text = Member(text_object, key);
  }
  if (text == nullptr || !text->is_string()) return;
  const auto start = ReadPosition(text_object, "start_ms", "start");
  const auto end = ReadPosition(text_object, "end_ms", "end");
  if (!start || !end) throw Error::Unsupported(kNoTiming);
  if (*start < 0 || *end < *start) throw Error::Temporary(kBadBounds);
  Sentence sentence;
  sentence.text = text->get<std::string>();
  const json* words = Member(text_object, "words");
  if (words == nullptr) words = Member(text_object, "segment");
  if (words && words->is_array()) {
    for (const json& word : *words) sentence.words.push_back(normalize_words(word));
  }
  sentence.start_ms = *start;
  sentence.end_ms = *end;
  sentence.speaker = Speaker(value);
  out.push_back(std::move(sentence));
}

}  // namespace

void collect_sentences(const json& value, std::vector<Sentence>& out, unsigned depth) { Walk(value, out, depth); }

void sort_sentences(std::vector<Sentence>& sentences) {
  std::stable_sort(sentences.begin(), sentences.end(),
                   [](const Sentence& a, const Sentence& b) { return a.start_ms < b.start_ms; });
}

Layer normalize(json document, std::string_view layer_name) {
  Layer layer = Layer::of_status("ready", layer_name);
  if (layer_name == "summary") {
    layer.raw = std::move(document);
    return layer;
  }
  if (layer_name == "visual") {
    normalize_visual(document, layer.sentences, 0);
    sort_sentences(layer.sentences);
    return layer;
  }
  if (document.is_array()) {
    for (auto it = document.rbegin(); it != document.rend(); ++it) {
      if (it->is_object() && it->contains("correction_applied") && it->contains("paragraph")) {
        json revision = std::move(*it);
        document = std::move(revision);
        break;
      }
    }
  }
  if (layer_name == "transcript") {
    if (auto language = metadata::transcript_language(document)) layer.raw = json{{"language", *language}};
  }
  collect_sentences(document, layer.sentences, 0);
  if (layer.sentences.empty() && !ExplicitlyEmpty(document)) throw Error::Unsupported(kUnknownShape);
  sort_sentences(layer.sentences);
  return layer;
}

}  // namespace zelkor::mcp::content
