// The tunables of the semantic transcript splitter. Only `enable_unpunctuated_fallback_v2` is
// set from outside (service configuration, then per request); every other field keeps its
// built-in default. The record is plain and copied by value down to the splitter.
#pragma once

#include <cstdint>

#include <nlohmann/json.hpp>

namespace semantic_asr_splitter {

struct SemanticAsrSplitterConfig {
  // Paragraph-run grouping with re-joining, and the unpunctuated split path.
  bool enable_unpunctuated_fallback_v2 = false;
  // Pseudo-sentences (a transcript without any punctuation).
  int64_t pseudo_sentence_max_duration_ms = 6000;
  int32_t pseudo_sentence_max_chars = 70;  // code points
  int32_t pseudo_sentence_max_units = 18;  // words or CJK characters
  int64_t sentence_gap_ms = 2500;
  // Boundary scores (reporting only).
  double long_gap_bonus = 0.2;
  int64_t gap_bonus_scale_ms = 800;
  double gap_bonus_max = 0.08;
  double speaker_change_bonus = 0.3;
  int32_t boundary_context_units = 4;
  int32_t boundary_context_max_chars = 900;
  // Oversized sentences.
  int64_t sentence_max_duration_ms = 15000;
  int64_t preserve_complete_sentence_until_ms = 24000;
  int64_t soft_split_min_duration_ms = 5000;
  int32_t split_context_max_chars = 240;
  int64_t pause_gap_ms = 80;
  int32_t split_max_candidates = 12;
  // Unpunctuated pieces.
  int64_t unpunctuated_context_window_ms = 4000;
  int32_t unpunctuated_context_max_chars = 120;
  int64_t unpunctuated_local_window_ms = 2000;
  double unpunctuated_boundary_quantile = 0.6;
  int64_t unpunctuated_preferred_max_duration_ms = 10000;
  double unpunctuated_duration_penalty_per_second = 0.5;
  double unpunctuated_over_target_penalty_per_second = 0.15;
  double unpunctuated_short_right_anchor_penalty = 0.35;
  // Short-sentence merging.
  int64_t target_min_duration_ms = 5000;
  int64_t target_duration_ms = 8000;  // reported only
  int64_t target_max_duration_ms = 15000;
  int64_t merge_hard_max_duration_ms = 18000;
  int64_t ultra_short_duration_ms = 2500;
  int64_t large_gap_ms = 2500;
  double merge_similarity_quantile = 0.35;
  double merge_speaker_change_penalty = 0.08;
  double merge_gap_penalty_per_second = 0.05;
  double merge_gap_penalty_max = 0.18;
  double merge_both_short_bonus = 0.04;
  double merge_over_target_penalty_per_second = 0.08;
  int64_t preferred_min_duration_ms = 6500;
  int64_t preferred_max_duration_ms = 7500;
  double duration_penalty_per_second = 0.12;
  double merge_duration_penalty_tolerance = 0.2;
  bool merge_respects_terminal_punctuation = true;
};

// "asr_split_final_v3", or "asr_split_final_v3_unpunctuated_fallback_v2" with the fallback on.
const char* split_version(const SemanticAsrSplitterConfig& config);

// The "parameters" object of the splitter's audit: the version, the fixed pipeline facts and
// the externally meaningful tunables (31 keys).
nlohmann::json semantic_asr_splitter_config_json(const SemanticAsrSplitterConfig& config);

}  // namespace semantic_asr_splitter
