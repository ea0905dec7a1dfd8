#include "reranker/semantic_asr_splitter/split_correction.h"

#include <algorithm>
#include <stdexcept>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "reranker/semantic_asr_splitter/sentence_splitting.h"
#include "reranker/semantic_asr_splitter/short_merge.h"
#include "reranker/semantic_asr_splitter/text_units.h"

namespace semantic_asr_splitter {
namespace {

using nlohmann::json;

struct BoundaryScore {
  int32_t after_sentence_id = 0;
  double score = 0;
  double semantic_score = 0;
  double similarity = 0;
  int64_t gap_ms = 0;
  double gap_bonus = 0;
  double speaker_bonus = 0;
};

std::string joined_units(const std::vector<SentenceUnit>& units, size_t first, size_t end) {
  std::vector<std::string_view> texts;
  for (size_t u = first; u < end; ++u) texts.emplace_back(units[u].text);
  return join_text(texts);
}

// Scores between adjacent units from the embeddings of up to `boundary_context_units` units on
// each side, with bonuses for pauses and speaker changes.
std::vector<BoundaryScore> score_unit_boundaries(const std::vector<SentenceUnit>& units,
                                                 const SemanticAsrSplitterConfig& config, EmbeddingCache& cache) {
  const size_t n = units.size();
  const size_t w = static_cast<size_t>(std::max(config.boundary_context_units, 0));
  std::vector<std::string> contexts;
  contexts.reserve(2 * (n - 1));
  for (size_t i = 1; i < n; ++i) {
    contexts.push_back(utf8_tail(joined_units(units, i > w ? i - w : 0, i), config.boundary_context_max_chars));
    contexts.push_back(utf8_head(joined_units(units, i, std::min(n, i + w)), config.boundary_context_max_chars));
  }
  const std::vector<std::vector<float>> vectors = cache.encode(contexts);
  std::vector<BoundaryScore> scores;
  scores.reserve(n - 1);
  for (size_t i = 1; i < n; ++i) {
    BoundaryScore s;
    s.similarity = cosine(vectors[2 * (i - 1)], vectors[2 * (i - 1) + 1]);
    const int64_t raw_gap = units[i].start_ms - units[i - 1].end_ms;
    s.gap_ms = std::max<int64_t>(raw_gap, 0);
    if (s.gap_ms > config.sentence_gap_ms) {
      s.gap_bonus = config.long_gap_bonus;
    } else if (raw_gap < 1 || config.gap_bonus_max <= 0) {
      s.gap_bonus = 0;
    } else {
      const double scale = config.gap_bonus_scale_ms > 1 ? static_cast<double>(config.gap_bonus_scale_ms) : 1.0;
      s.gap_bonus = std::min(config.gap_bonus_max * static_cast<double>(raw_gap) / scale, config.gap_bonus_max);
    }
    const auto& a = units[i - 1].speaker;
    const auto& b = units[i].speaker;
    s.speaker_bonus = a && b && *a != *b ? config.speaker_change_bonus : 0.0;
    s.semantic_score = 1.0 - s.similarity;
    s.score = s.semantic_score + s.gap_bonus + s.speaker_bonus;
    s.after_sentence_id = units[i - 1].index;
    scores.push_back(s);
  }
  return scores;
}

json build_segment(const std::vector<CorrectToken>& tokens, const std::vector<SentenceUnit>& units, Span span,
                   size_t position, const char* version,
                   const std::unordered_map<int32_t, const BoundaryScore*>& scores_by_unit) {
  std::vector<size_t> list;
  std::unordered_set<size_t> seen, safe;
  for (int32_t u = span.first; u <= span.last; ++u) {
    const SentenceUnit& unit = units[u];
    for (size_t t : unit.token_indices)
      if (seen.insert(t).second) list.push_back(t);
    if (!unit.token_indices.empty()) safe.insert(unit.token_indices.back());
  }
  if (list.empty()) throw std::logic_error("semantic segment lost all Correct tokens");
  int64_t start = tokens[list.front()].start_ms, end = tokens[list.front()].end_ms;
  json audio_units = json::array(), token_ids = json::array(), sentence_ids = json::array();
  for (size_t t : list) {
    const CorrectToken& token = tokens[t];
    start = std::min(start, token.start_ms);
    end = std::max(end, token.end_ms);
    json unit = {{"unit_id", token.id},
                 {"start_ms", token.start_ms},
                 {"end_ms", token.end_ms},
                 {"text", token.text},
                 {"sentence_terminal", ends_with_terminal_punctuation(token.text)},
                 {"safe_boundary_after", safe.count(t) > 0},
                 {"source", "correct_word_timeline"}};
    if (token.speaker) unit["speaker_id"] = *token.speaker;
    if (token.paragraph_id) unit["paragraph_id"] = *token.paragraph_id;
    audio_units.push_back(std::move(unit));
    token_ids.push_back(token.id);
  }
  for (int32_t u = span.first; u <= span.last; ++u) sentence_ids.push_back(units[u].index);
  json segment = {{"segment_id", "asr_split_" + zero_padded(position, 6)},
                  {"start_ms", start},
                  {"end_ms", end},
                  {"transcript", join_token_text(tokens, list)},
                  {"audio_kind", "speech"},
                  {"audio_units", std::move(audio_units)},
                  {"correct_token_ids", std::move(token_ids)},
                  {"sentence_ids", std::move(sentence_ids)},
                  {"source_pipeline", version}};
  if (auto it = scores_by_unit.find(units[span.last].index); it != scores_by_unit.end())
    segment["boundary_score"] = it->second->score;
  return segment;
}

json summary_of(const char* version, size_t accepted, size_t dropped, size_t nonpositive, size_t units, size_t segments) {
  return {{"version", version},
          {"input_timeline", "correct_word_timeline"},
          {"input_correct_tokens", accepted},
          {"skipped_correct_tokens", dropped},
          {"skipped_nonpositive_asr_segments", nonpositive},
          {"sentence_units", units},
          {"output_segments", segments}};
}

}  // namespace

SemanticAsrSplitResult split_correct_transcription(const json& correct_transcription, int64_t asset_duration_ms,
                                                   const SemanticAsrSplitterConfig& config,
                                                   const EmbeddingProvider& embed, bool include_audit,
                                                   CancelledPredicate cancelled, SplitProgress progress,
                                                   bool score_boundaries) {
  const auto report = [&](double current, double stage_end) {
    if (progress) progress(current, stage_end);
  };
  check_cancelled(cancelled);
  std::vector<CorrectToken> tokens;
  size_t dropped = 0;
  parse_correct_tokens(correct_transcription, asset_duration_ms, tokens, dropped);
  const char* version = split_version(config);
  SemanticAsrSplitResult result;
  if (tokens.empty()) {
    result.summary = summary_of(version, 0, dropped, 0, 0, 0);
    if (include_audit) result.audit = {{"parameters", semantic_asr_splitter_config_json(config)}};
    report(100, 100);
    return result;
  }

  EmbeddingCache cache(embed, cancelled);
  std::vector<SentenceUnit> units = build_sentences(tokens, config);
  report(0, 0);
  json oversized_events = json::array();
  units = split_oversized_sentences(units, tokens, config, cache, oversized_events, cancelled,
                                    [&](uint64_t done, uint64_t total) {
                                      if (total == 0 || !progress) return;
                                      const double x = static_cast<double>(done) * 20.0 / static_cast<double>(total);
                                      progress(x, x);
                                    });
  check_cancelled(cancelled);

  std::vector<std::string> texts;
  texts.reserve(units.size());
  for (const SentenceUnit& unit : units) texts.push_back(unit.text);
  report(20, 60);
  const std::vector<std::vector<float>> unit_embeddings = cache.encode(texts);
  report(60, 95);

  std::vector<BoundaryScore> scores;
  if ((include_audit || score_boundaries) && units.size() >= 2) scores = score_unit_boundaries(units, config, cache);
  std::unordered_map<int32_t, const BoundaryScore*> scores_by_unit;
  for (const BoundaryScore& s : scores) scores_by_unit.emplace(s.after_sentence_id, &s);
  report(95, 95);

  json merge_events = json::array();
  const std::vector<Span> spans = merge_short_sentences(units, unit_embeddings, config, merge_events);

  size_t nonpositive = 0;
  for (size_t k = 0; k < spans.size(); ++k) {
    json segment = build_segment(tokens, units, spans[k], k, version, scores_by_unit);
    if (segment["start_ms"].get<int64_t>() < segment["end_ms"].get<int64_t>()) {
      result.segments.push_back(std::move(segment));
    } else {
      ++nonpositive;
    }
  }
  result.summary = summary_of(version, tokens.size(), dropped, nonpositive, units.size(), result.segments.size());
  if (include_audit) {
    json boundary_scores = json::array();
    for (const BoundaryScore& s : scores)
      boundary_scores.push_back({{"after_sentence_id", s.after_sentence_id},
                                 {"score", s.score},
                                 {"semantic_score", s.semantic_score},
                                 {"similarity", s.similarity},
                                 {"gap_ms", s.gap_ms},
                                 {"gap_bonus", s.gap_bonus},
                                 {"speaker_bonus", s.speaker_bonus}});
    result.audit = {{"parameters", semantic_asr_splitter_config_json(config)},
                    {"oversized_sentence_splits", std::move(oversized_events)},
                    {"short_sentence_merges", std::move(merge_events)},
                    {"boundary_scores", std::move(boundary_scores)}};
  }
  report(100, 100);
  return result;
}

}  // namespace semantic_asr_splitter
