// The transcription records: the option defaults, copies that share the context graph, the
// language decision's 64-bit form, the abort message and the per-call random engines.
#include "asr/src/core/asr/whisper/transcribe_types.h"

#include <gtest/gtest.h>

#include <random>

namespace asr::whisper {
namespace {

TEST(TranscribeTypesTest, OptionDefaultsAndCopies) {
  TranscribeOptions o;
  EXPECT_EQ(o.language, "auto");
  EXPECT_EQ(o.max_decoder_tokens, 448u);
  EXPECT_EQ(o.task, 0u);
  EXPECT_TRUE(o.prompt_tokens.empty());
  EXPECT_EQ(o.context_graph, nullptr);
  const ContextGraphScorerConfig& s = o.context_scorer;
  EXPECT_EQ((std::vector<float>{s.token_bonus, s.start_factor, s.start_max_gap, s.continue_max_gap, s.repeat_factor,
                                s.repeat_full_gap, s.completion_bonus}),
            (std::vector<float>{2.0f, 0.0f, 5.0f, 12.0f, 0.1f, 1.0f, 0.0f}));
  EXPECT_FALSE(o.timestamps);
  EXPECT_FALSE(o.token_alignment);
  EXPECT_EQ(o.beam_size, 1);
  EXPECT_EQ(o.patience, 1.0f);
  EXPECT_EQ(o.best_of, 5);
  EXPECT_EQ(o.temperature, 0.0f);
  EXPECT_EQ(o.temperature_increment, 0.0f);
  EXPECT_EQ(o.length_penalty, -1.0f);
  EXPECT_TRUE(o.suppress_blank);
  EXPECT_FALSE(o.suppress_non_speech);
  EXPECT_EQ(o.max_initial_timestamp_ms, 1000);
  EXPECT_EQ(o.mel_frames, 0);
  EXPECT_EQ(o.timestamp_token_threshold, 0.01f);
  EXPECT_EQ(o.timestamp_sum_threshold, 0.01f);
  EXPECT_EQ(o.logprob_threshold, -1.0f);
  EXPECT_EQ(o.no_speech_threshold, 0.6f);
  EXPECT_EQ(o.entropy_threshold, 2.4f);
  EXPECT_FALSE(o.lid_mode);
  EXPECT_EQ(o.lid_original_mel_frames, 0);
  EXPECT_FALSE(o.logits_processor || o.on_segment || o.on_progress || o.should_continue || o.encode_audio ||
               o.is_cancelled || o.lid_decision);

  int calls = 0;
  o.prompt_tokens = {1, 2};
  o.audio = {0.5f};
  o.context_graph = std::make_shared<const CompiledContextGraph>(CompiledContextGraph::Compile({{0, {4}}}, 1, 8));
  o.on_segment = [&calls](int n) { calls += n; };
  TranscribeOptions copy = o;
  o.prompt_tokens.push_back(3);
  o.audio.clear();
  EXPECT_EQ(copy.prompt_tokens, (std::vector<int64_t>{1, 2}));
  EXPECT_EQ(copy.audio, std::vector<float>{0.5f});
  EXPECT_EQ(copy.context_graph.get(), o.context_graph.get());
  copy.on_segment(1);
  EXPECT_EQ(calls, 1);
}

TEST(TranscribeTypesTest, ResultDecisionAbortAndEngines) {
  const TranscribeResult result;
  EXPECT_TRUE(result.text.empty() && result.language.empty() && result.tokens.empty());
  EXPECT_EQ(result.language_token, -1);
  EXPECT_EQ(result.token_count, 0);
  EXPECT_EQ(result.avg_logprob, 0.0f);
  EXPECT_FALSE(result.lid_result.has_value() || result.lid_decision.has_value());

  static_assert(sizeof(LidDecision) == 8);
  const LidDecision decision{LidDecision::kTranscribeInClass, 7};
  EXPECT_EQ(decision.value(), 7ull << 32);
  EXPECT_EQ(LidDecision::FromValue(0x0000000500000002ull).kind, LidDecision::kStopNoSpeech);
  EXPECT_EQ(LidDecision::FromValue(0x0000000500000002ull).class_index, 5u);

  try {
    throw TranscribeAborted();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Whisper transcription aborted");
  }

  // Engine k is seeded with k on first use and keeps its state.
  SamplingState state;
  const uint32_t first = state.Engine(2)();
  EXPECT_EQ(state.engines.size(), 3u);
  EXPECT_EQ(first, std::mt19937(2)());
  std::mt19937 reference(2);
  reference();
  EXPECT_EQ(state.Engine(2)(), reference());
  EXPECT_EQ(state.Engine(0)(), std::mt19937(0)());
}

}  // namespace
}  // namespace asr::whisper
