// The Whisper encoder-decoder network. Encode turns a batch of log-mel spectrograms into encoder
// states; the decoder runs one step at a time over a batch of token rows, keeping per-layer key
// and value caches between steps so each step computes only its new positions. Beam search
// reorders and widens the caches between steps (the gathers); timestamp alignment asks a step for
// the cross-attention weights of chosen heads. The model also carries the optional
// language-identification gate.
//
// One loaded model is shared by copying it into sessions (CreateSession): a session shares the
// weights and the gate and has its own caches and its own lock. The operations of one session are
// not thread-safe; its user holds LockSession while driving it. All arithmetic is in float16.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "asr/src/core/asr/whisper/lid_gate.h"
#include "asr/src/core/asr/whisper/whisper_config.h"
#include "mlx/array.h"
#include "vez/nn/causal_conv1d.h"
#include "vez/nn/key_value_cache.h"
#include "vez/nn/linear_projection.h"
#include "vez/nn/norms.h"
#include "vez/nn/token_embedding.h"

namespace asr::whisper {

struct WhisperAttention {
  vez::nn::LinearProjection q_proj;
  vez::nn::LinearProjection k_proj;  // never has a bias
  vez::nn::LinearProjection v_proj;
  vez::nn::LinearProjection out_proj;
  uint64_t n_heads = 0;
  uint64_t head_dim = 0;
  float scale = 0.0f;  // 1 / sqrt(head_dim)
};

struct WhisperMlp {
  vez::nn::LinearProjection fc1;
  vez::nn::LinearProjection fc2;
};

struct EncoderLayer {
  vez::nn::LayerNorm self_attn_layer_norm;
  WhisperAttention self_attn;
  vez::nn::LayerNorm final_layer_norm;
  WhisperMlp mlp;
};

struct DecoderLayer {
  vez::nn::LayerNorm self_attn_layer_norm;
  WhisperAttention self_attn;
  vez::nn::LayerNorm encoder_attn_layer_norm;
  WhisperAttention encoder_attn;
  vez::nn::LayerNorm final_layer_norm;
  WhisperMlp mlp;
};

// One cross-attention head of one decoder layer.
struct WhisperAlignmentHead {
  uint64_t layer = 0;
  uint64_t head = 0;
};

struct DecodeStepTrace {
  mlx::core::array logits;                           // [A, T, vocab_size]
  std::vector<mlx::core::array> selected_cross_qks;  // per layer with heads: [A, heads, T, S]
};

// A summary of one array's values, for the dtype diagnostic.
struct ArrayHealth {
  uint64_t total = 0;
  uint64_t finite = 0;
  uint64_t nan = 0;
  uint64_t posinf = 0;
  uint64_t neginf = 0;
  float min = 0.0f;  // over the finite values only
  float max = 0.0f;
};
ArrayHealth ComputeArrayHealth(const mlx::core::array& a);

// How an attention call gets its keys and values.
enum class AttnCacheMode : int {
  None = 0,    // project from the source; no cache
  Update = 1,  // project, then append to the self cache or fill the cross cache
  Reuse = 2,   // take them from the cross cache; the source is not read
};

// The cross-attention keys and values of one decoder layer. The fixed form stores the projected
// encoder keys and values exactly as computed (no growth buffer, no copy); the general form goes
// through a key-value cache. Which one is a process-wide switch (WHISPER_MLX_FIXED_CROSS_KV).
struct FixedCrossKeyValueCache {
  uint64_t expected_length = 0;  // max_source_positions when the cache was made
  bool fixed = true;
  std::optional<mlx::core::array> keys;
  std::optional<mlx::core::array> values;
  vez::nn::KeyValueCache fallback;

  std::pair<mlx::core::array, mlx::core::array> Fill(const mlx::core::array& new_keys,
                                                     const mlx::core::array& new_values);
  std::pair<mlx::core::array, mlx::core::array> Fetch() const;
};

// The parameters and the run-time state of one model session.
struct WhisperModelImpl {
  WhisperConfig config;
  mlx::core::Dtype compute_dtype = mlx::core::float16;
  std::optional<vez::nn::Conv1d> conv1;
  std::optional<vez::nn::Conv1d> conv2;
  std::optional<mlx::core::array> encoder_positions;
  std::vector<EncoderLayer> encoder_blocks;
  std::optional<vez::nn::LayerNorm> encoder_layer_norm;
  vez::nn::TokenEmbedding token_embedding;
  mlx::core::array decoder_positions;
  std::vector<DecoderLayer> decoder_blocks;
  vez::nn::LayerNorm decoder_layer_norm;

  std::vector<vez::nn::KeyValueCache> self_caches;
  std::vector<FixedCrossKeyValueCache> cross_caches;
  std::vector<uint8_t> cross_filled;
  std::optional<LidGate> lid_gate;
};

class WhisperModel {
 public:
  // An empty model (no implementation) with a session mutex.
  WhisperModel();
  // Takes the parameters and resets the caches.
  explicit WhisperModel(std::unique_ptr<WhisperModelImpl> impl);
  ~WhisperModel();

  // A copy is a new session: weights and gate shared, its own caches (reset) and mutex. The
  // source's mutex is held while copying; a moved-from source fails "WhisperModel session lock
  // is empty".
  WhisperModel(const WhisperModel& other);
  WhisperModel& operator=(const WhisperModel& other);
  WhisperModel(WhisperModel&& other) noexcept;
  WhisperModel& operator=(WhisperModel&& other) noexcept;

  std::unique_lock<std::mutex> LockSession() const;
  // A copy of a loaded model; refuses an empty one.
  WhisperModel CreateSession() const;

  // mel [N, num_mel_bins, n_frames] → [N, max_source_positions, d_model] in float16. The mel must
  // give exactly max_source_positions frames after the second convolution.
  mlx::core::array Encode(const mlx::core::array& mel) const;

  // tokens [A, T] (int32 or int64) → logits [A, T, vocab_size]. The first step after a reset
  // fills the cross caches from encoder_states; later steps reuse them and ignore the states.
  mlx::core::array DecodeStep(const mlx::core::array& tokens, const mlx::core::array& encoder_states) const;
  mlx::core::array DecodeStepBatch(const mlx::core::array& tokens, const mlx::core::array& encoder_states) const;
  // The same step, with the softmax cross-attention weights of the listed heads (in list order),
  // one array per decoder layer that has heads, in layer order.
  DecodeStepTrace DecodeStepWithSelectedCrossQKs(const mlx::core::array& tokens,
                                                 const mlx::core::array& encoder_states,
                                                 const std::vector<WhisperAlignmentHead>& heads) const;

  void ResetDecoderCaches() const;
  // Row r of every cache afterwards is row indices[r] before (widening or reordering beams).
  void GatherDecoderSelfCaches(const std::vector<int32_t>& indices) const;
  void GatherDecoderCrossCaches(const std::vector<int32_t>& indices) const;
  void GatherDecoderCaches(const std::vector<int32_t>& indices) const;

  // Loads a head for this model's d_model; sessions made earlier keep theirs.
  void LoadLidGate(const std::string& path);
  bool HasLidGate() const;
  const LidGateInfo& lid_gate_info() const;
  LidGateResult EvaluateLidGate(const mlx::core::array& encoder_states, uint64_t valid_frames,
                                uint64_t batch_index) const;

  const WhisperConfig& config() const;
  mlx::core::Dtype compute_dtype() const;
  // The parameters and caches, for the loader's callers and tests; null for an empty model.
  const WhisperModelImpl* impl() const { return impl_.get(); }

 private:
  WhisperModelImpl& Require() const;
  DecodeStepTrace Step(const mlx::core::array& tokens, const mlx::core::array& encoder_states,
                       const std::vector<WhisperAlignmentHead>* heads) const;

  std::unique_ptr<WhisperModelImpl> impl_;
  std::unique_ptr<std::mutex> session_mutex_;
};

}  // namespace asr::whisper
