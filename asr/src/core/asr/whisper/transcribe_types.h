// The records that cross the steps of one transcription: its options, its result with the
// language decision, the cancellation exception, the token and segment records, the result of
// decoding one window and the random engines of one call. Times are whole milliseconds (signed
// 64-bit, −1 unknown); one timestamp step is 20 ms.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "asr/src/core/asr/whisper/context_graph.h"
#include "asr/src/core/asr/whisper/lid_gate.h"
#include "mlx/array.h"

namespace asr::whisper {

// What to do with the gate's result: kind (low half) and the language class (high half).
struct LidDecision {
  static constexpr uint32_t kTranscribeInClass = 0;  // transcribe in language class `class_index`
  static constexpr uint32_t kWhisperDetects = 1;     // let the decoder detect the language
  static constexpr uint32_t kStopNoSpeech = 2;       // 2 and 3 end without transcribing
  static constexpr uint32_t kStopInvalid = 3;

  uint32_t kind = kTranscribeInClass;
  uint32_t class_index = 0;

  uint64_t value() const { return static_cast<uint64_t>(kind) | static_cast<uint64_t>(class_index) << 32; }
  static LidDecision FromValue(uint64_t v) {
    return LidDecision{static_cast<uint32_t>(v & 0xFFFFFFFFu), static_cast<uint32_t>(v >> 32)};
  }
};

struct TranscribeOptions {
  std::string language = "auto";  // "" or "auto": choose automatically
  uint64_t max_decoder_tokens = 448;
  uint64_t task = 0;  // 1: translate; anything else: transcribe
  std::vector<int64_t> prompt_tokens;
  std::shared_ptr<const CompiledContextGraph> context_graph;
  ContextGraphScorerConfig context_scorer{2.0f, 0.0f, 5.0f, 12.0f, 0.1f, 1.0f, 0.0f};
  bool timestamps = false;
  bool token_alignment = false;
  int32_t beam_size = 1;
  float patience = 1.0f;
  int32_t best_of = 5;
  float temperature = 0.0f;
  float temperature_increment = 0.0f;
  float length_penalty = -1.0f;
  bool suppress_blank = true;
  bool suppress_non_speech = false;
  int64_t max_initial_timestamp_ms = 1000;
  int64_t mel_frames = 0;
  std::vector<float> audio;
  float timestamp_token_threshold = 0.01f;
  float timestamp_sum_threshold = 0.01f;
  float logprob_threshold = -1.0f;
  float no_speech_threshold = 0.6f;
  float entropy_threshold = 2.4f;
  std::function<void(std::vector<float>&, const std::vector<int64_t>&)> logits_processor;
  std::function<void(int)> on_segment;
  std::function<void(int)> on_progress;
  std::function<bool()> should_continue;
  std::function<mlx::core::array(const std::vector<float>&)> encode_audio;
  std::function<bool()> is_cancelled;
  bool lid_mode = false;
  int64_t lid_original_mel_frames = 0;
  std::function<LidDecision(const LidGateResult&)> lid_decision;
};

struct TranscribeToken {
  int64_t id = 0;
  std::string text;
  float logprob = 0.0f;
  float probability = 0.0f;
  int64_t top_id = 0;
  float top_logprob = 0.0f;
  int64_t second_id = 0;
  float second_logprob = 0.0f;
  int32_t rank = 0;
  float margin = 0.0f;
  int64_t timestamp_id = 0;
  float timestamp_probability = 0.0f;
  float timestamp_mass = 0.0f;
  float text_weight = 0.0f;
  int64_t start_ms = -1;
  int64_t end_ms = -1;
  bool is_timestamp = false;
  bool is_special = false;
};

struct TranscribeSegment {
  int64_t sentence_index = 0;
  std::string text;
  int64_t start_ms = -1;
  int64_t end_ms = -1;
  float avg_probability = 0.0f;
  float avg_logprob = 0.0f;
  float no_speech_prob = 0.0f;
  std::vector<TranscribeToken> tokens;
};

struct TranscribeResult {
  std::string text;
  std::string language;
  int64_t language_token = -1;
  int64_t token_count = 0;
  std::vector<int64_t> sentence_token_counts;  // sums to token_count
  std::vector<int64_t> token_ids;
  std::vector<TranscribeToken> tokens;
  std::vector<TranscribeSegment> segments;
  float avg_logprob = 0.0f;
  float no_speech_prob = 0.0f;
  std::optional<LidGateResult> lid_result;
  std::optional<LidDecision> lid_decision;
};

class TranscribeAborted : public std::runtime_error {
 public:
  TranscribeAborted() : std::runtime_error("Whisper transcription aborted") {}
};

struct WindowDecode {
  std::vector<int64_t> token_ids;
  std::vector<TranscribeToken> tokens;
  float no_speech_prob = 0.0f;
  bool failed = false;  // the window's candidate was dropped
};

// The random engines of one transcription call: engine k is seeded with k when first needed
// and keeps its state for every later window and temperature of the call.
struct SamplingState {
  std::vector<std::mt19937> engines;

  std::mt19937& Engine(size_t k) {
    while (engines.size() <= k) engines.emplace_back(static_cast<uint32_t>(engines.size()));
    return engines[k];
  }
};

}  // namespace asr::whisper
