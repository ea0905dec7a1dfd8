// The per-thread deep decoder profile: where a decoder's time goes, stage by stage. The
// transcription driver switches it on for one call (mode 2 also forces evaluations so that each
// stage's arithmetic is timed where it is built); the network adds to the stages as it runs.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>

namespace asr::whisper {

enum class DeepProfileStage : int {
  kGraphCompile = 0,
  kGraphBuild,
  kKvCacheCreate,
  kEmbeddingEval,
  kSelfKvProjectionEval,
  kSelfKvUpdateEval,
  kSelfAttentionEval,
  kCrossKvProjectionEval,
  kCrossKvFillEval,
  kCrossAttentionEval,
  kMlpEval,
  kFinalNormEval,
  kVocabProjectionEval,
  kCacheGatherEval,
  kLogitsMaterializeEval,
  kLogitsHostCopy,
  kCpuCandidate,
  kCount,
};

// The stage's name as the profile report writes it ("graph_build", "kv_cache_create", ...).
const char* DeepProfileStageName(DeepProfileStage stage);

struct DeepDecoderProfile {
  struct Stage {
    double ms = 0.0;
    uint64_t calls = 0;
  };
  int mode = 0;  // 1: timing only; 2: also force evaluations to time each stage
  std::array<Stage, static_cast<size_t>(DeepProfileStage::kCount)> stages{};
  double decoder_wall_ms = 0.0;
  uint64_t windows = 0;
  uint64_t decode_steps = 0;
  uint64_t output_tokens = 0;
  bool enabled = false;
  bool counting_steps = false;

  Stage& at(DeepProfileStage stage) { return stages[static_cast<size_t>(stage)]; }
  // Mode 2: the network evaluates after each stage to time it.
  bool deep() const { return enabled && mode == 2; }
};

extern thread_local DeepDecoderProfile g_deep_decoder_profile;

// Adds the time from construction to destruction to one stage, when the profile was on at the
// start and still is at the end.
class DeepProfileStageTimer {
 public:
  explicit DeepProfileStageTimer(DeepProfileStage stage)
      : stage_(stage), enabled_(g_deep_decoder_profile.enabled), start_(std::chrono::steady_clock::now()) {}
  ~DeepProfileStageTimer() {
    if (!enabled_ || !g_deep_decoder_profile.enabled) return;
    const auto ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start_).count();
    auto& slot = g_deep_decoder_profile.at(stage_);
    slot.ms += static_cast<double>(ns) / 1e6;
    slot.calls += 1;
  }
  DeepProfileStageTimer(const DeepProfileStageTimer&) = delete;
  DeepProfileStageTimer& operator=(const DeepProfileStageTimer&) = delete;

 private:
  DeepProfileStage stage_;
  bool enabled_;
  std::chrono::steady_clock::time_point start_;
};

// Runs one graph-building step, its time added to "graph_build" when the profile is on.
template <typename F>
auto DeepProfileGraphBuild(F&& build) {
  DeepProfileStageTimer timer(DeepProfileStage::kGraphBuild);
  return build();
}

}  // namespace asr::whisper
