#include "reranker/semantic_asr_splitter/splitter_config.h"

namespace semantic_asr_splitter {

const char* split_version(const SemanticAsrSplitterConfig& config) {
  return config.enable_unpunctuated_fallback_v2 ? "asr_split_final_v3_unpunctuated_fallback_v2"
                                                : "asr_split_final_v3";
}

nlohmann::json semantic_asr_splitter_config_json(const SemanticAsrSplitterConfig& c) {
  nlohmann::json j = nlohmann::json::object();
  j["version"] = split_version(c);
  j["input_timeline"] = "correct_word_timeline";
  j["selection_mode"] = "sentence_unit";
  j["embedding_model"] = "jina-embeddings-v5-omni-small:text";
  j["embedding_prompt"] = "document";
  j["embedding_runtime_config"] = "vorn_r5";
  j["enable_unpunctuated_fallback_v2"] = c.enable_unpunctuated_fallback_v2;
  j["pseudo_sentence_max_duration_ms"] = c.pseudo_sentence_max_duration_ms;
  j["pseudo_sentence_max_chars"] = c.pseudo_sentence_max_chars;
  j["pseudo_sentence_max_units"] = c.pseudo_sentence_max_units;
  j["sentence_max_duration_ms"] = c.sentence_max_duration_ms;
  j["preserve_complete_sentence_until_ms"] = c.preserve_complete_sentence_until_ms;
  j["soft_split_min_duration_ms"] = c.soft_split_min_duration_ms;
  j["unpunctuated_context_window_ms"] = c.unpunctuated_context_window_ms;
  j["unpunctuated_context_max_chars"] = c.unpunctuated_context_max_chars;
  j["unpunctuated_local_window_ms"] = c.unpunctuated_local_window_ms;
  j["unpunctuated_boundary_quantile"] = c.unpunctuated_boundary_quantile;
  j["unpunctuated_preferred_max_duration_ms"] = c.unpunctuated_preferred_max_duration_ms;
  j["unpunctuated_duration_penalty_per_second"] = c.unpunctuated_duration_penalty_per_second;
  j["unpunctuated_over_target_penalty_per_second"] = c.unpunctuated_over_target_penalty_per_second;
  j["unpunctuated_short_right_anchor_penalty"] = c.unpunctuated_short_right_anchor_penalty;
  j["target_min_duration_ms"] = c.target_min_duration_ms;
  j["target_duration_ms"] = c.target_duration_ms;
  j["target_max_duration_ms"] = c.target_max_duration_ms;
  j["merge_hard_max_duration_ms"] = c.merge_hard_max_duration_ms;
  j["merge_similarity_quantile"] = c.merge_similarity_quantile;
  j["preferred_min_duration_ms"] = c.preferred_min_duration_ms;
  j["preferred_max_duration_ms"] = c.preferred_max_duration_ms;
  j["duration_penalty_per_second"] = c.duration_penalty_per_second;
  j["speaker_change_is_hard_boundary"] = false;
  j["gap_is_hard_boundary"] = false;
  return j;
}

}  // namespace semantic_asr_splitter
