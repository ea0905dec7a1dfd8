// The graph splitter's process-wide state, its per-request parameters and the small records its
// algorithm passes around, with the character rule every length and position of the splitter is
// counted by: a UTF-8 character is as long as its lead byte says (any other byte is one
// character), without validating the bytes that follow.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/app_config.h"

struct GraphSplitterEmbeddingResult {
  bool ok = false;
  std::vector<std::vector<float>> embeddings;  // one per input text, in order
  int input_tokens = 0;
  int output_tokens = 0;
  std::string error;  // set when !ok
};

using GraphEmbeddingCallback = std::function<GraphSplitterEmbeddingResult(const std::vector<std::string>&)>;

struct GraphSplitterState {
  struct StreamChunk {
    std::string text;
    int start = 0;  // characters in the session's accepted text
    int end = 0;
  };
  struct StreamingSession {
    std::string session_id;
    std::vector<StreamChunk> frozen_chunks;
    std::string active_text;
    int active_start = 0;
    std::string pending_text;
    std::vector<StreamChunk> active_segments;
    std::chrono::steady_clock::time_point last_active = std::chrono::steady_clock::now();
    std::mutex mutex;  // serialises the requests of one session
  };

  int min_segment_len = 0;
  int chunk_size = 512;
  double initial_threshold = 0.6;
  double std_dev_threshold = 300.0;
  int max_iterations = 20;
  int chunk_overlap_sentences = 1;
  int max_segment_len = 3000;
  GraphEmbeddingCallback embedding_callback;
  std::unordered_map<std::string, std::shared_ptr<StreamingSession>> streaming_sessions;
  std::mutex streaming_mutex;  // guards streaming_sessions only
  int streaming_trigger_chars = 1000;
  int streaming_max_iterations = 5;
  int streaming_keep_tail_segments = 1;
  int streaming_session_ttl_seconds = 1800;
};

struct SplitParams {
  int min_segment_len = 0;
  int min_process_chars = 1000;
  int chunk_size = 512;
  double initial_threshold = 0.6;
  double std_dev_threshold = 300.0;
  int max_iterations = 20;
  int chunk_overlap_sentences = 1;
  int max_segment_len = 3000;
  bool allow_char_chunk_fallback = false;
};

struct GraphTokenUsage {
  int input_tokens = 0;
  int output_tokens = 0;
};

struct SplitDiagnostics {
  bool embedding_failed = false;
  std::string stage;
  std::string code;
  std::string reason;
  int expected_embeddings = 0;
  int valid_embeddings = 0;
};

// Character offsets into the normalised text; `end` is just past the last character.
struct Segment {
  int start = 0;
  int end = 0;
  int length() const { return end - start; }
};

struct ChunkResult {
  std::string text;
  int raw_start_byte = 0;
  int raw_end_byte = 0;
  int raw_start_char = 0;
  int raw_end_char = 0;
};

// The configuration value of `key`: under a "graph_script" map when that holds it, else at the
// top level; nullptr when absent.
const AppConfig::ExtraValue* graph_extra(const AppConfig& config, const std::string& key);
// The state's eleven configuration values read from `config` (wrong kinds keep the defaults).
void read_graph_splitter_config(const AppConfig& config, GraphSplitterState& state);

// The state's values with the payload's overrides. Numbers beyond the int range are clamped to
// it. A present key of the wrong JSON type throws the JSON library's type error.
SplitParams build_split_params(const GraphSplitterState& state, const nlohmann::json& payload);

// The sentence-end markers: 。！？ then . ! ? and the line feed.
extern const std::string_view SENTENCE_END_MARKERS[7];
// Length in bytes of the marker starting at byte `pos`, or 0.
size_t sentence_end_len_at(std::string_view text, size_t pos);

// Length of the character whose lead byte is `b` (1 for anything that is not a lead byte).
inline size_t utf8_char_len(unsigned char b) {
  if (b < 0x80) return 1;
  if (b >= 0xC0 && b <= 0xDF) return 2;
  if (b >= 0xE0 && b <= 0xEF) return 3;
  if (b >= 0xF0 && b <= 0xF7) return 4;
  return 1;
}
// Characters of `text` by the lead-byte rule.
int utf8_char_count(std::string_view text);
// The byte offset of character `k`, stopping at the end of the text.
size_t char_to_byte(std::string_view text, int k);
