// Three-component (temporal, height, width) position ids of the Qwen3.5 text model, and the
// assembler that turns a prompt's ids and embeddings, with optional image or video features, into
// what the backbone consumes.
//
// Text tokens carry three equal components. An image or video block of t × (h/m) × (w/m) merged
// patches takes base + (frame, row, column), after which text continues past the largest position
// of the block, so a prompt with images is laid out shorter than it is long; the per-row rope
// delta (largest position + 1 − seq) lets decode positions continue from there. The planners read
// their inputs to host memory (a synchronisation point) and compute in 64-bit integers.
#pragma once

#include <cstdint>
#include <optional>

#include "mlx/array.h"
#include "vez/multimodal/special_token_embedding_injector.h"
#include "vez/qwen35/config.h"

namespace vez::qwen35 {

struct Qwen35PrefillPositionPlan {
  mlx::core::array position_ids;  // int64 [3, batch, seq]
  mlx::core::array rope_deltas;   // int64 [batch, 1]
};

// offset, offset + 1, ... on all three components; [3, batch, seq] in `dtype`.
mlx::core::array BuildTextPositionIds3D(uint64_t batch, uint64_t seq, uint64_t offset, mlx::core::Dtype dtype);

// Positions of a prompt [batch, seq] with optional image and video grids ([n, 3] rows of t, h, w,
// taken in order of appearance) and padding mask (non-zero = real token). Masked-out tokens get
// position 1.
Qwen35PrefillPositionPlan BuildQwen35PrefillPositionPlan(const Qwen35Config& config, const mlx::core::array& input_ids,
                                                         std::optional<mlx::core::array> image_grid_thw,
                                                         std::optional<mlx::core::array> video_grid_thw,
                                                         std::optional<mlx::core::array> attention_mask);

// start + delta(row) + j on all components; the deltas (a scalar, [n] or [n, c], first column)
// are extended with their last row when shorter than the batch.
mlx::core::array BuildQwen35DecodePositionIds3D(uint64_t batch, uint64_t seq, uint64_t start_position,
                                                const mlx::core::array& rope_deltas, mlx::core::Dtype dtype);

struct Qwen35SequenceAssemblyOutput {
  mlx::core::array input_embeddings;  // with visual embeddings injected at placeholders
  mlx::core::array visual_mask;       // bool [batch, seq]
  mlx::core::array position_ids;      // int64 [3, batch, seq]
  mlx::core::array rope_deltas;
};

class Qwen35SequenceAssembler {
 public:
  explicit Qwen35SequenceAssembler(Qwen35Config config);

  // Visual embeddings must be given exactly when a grid is.
  Qwen35SequenceAssemblyOutput AssemblePrefill(const mlx::core::array& input_ids, const mlx::core::array& input_embeddings,
                                               std::optional<mlx::core::array> visual_embeddings,
                                               std::optional<mlx::core::array> image_grid_thw,
                                               std::optional<mlx::core::array> video_grid_thw,
                                               std::optional<mlx::core::array> attention_mask) const;
  Qwen35SequenceAssemblyOutput AssembleDecode(const mlx::core::array& input_ids, const mlx::core::array& input_embeddings,
                                              uint64_t start_position, const mlx::core::array& rope_deltas) const;

  const Qwen35Config& config() const { return config_; }

 private:
  void ValidateSequenceInputs(const mlx::core::array& input_ids, const mlx::core::array& input_embeddings) const;

  Qwen35Config config_;
  multimodal::SpecialTokenEmbeddingInjector injector_;
};

}  // namespace vez::qwen35
