// The rotary table of the Qwen3.5 text model and the cosine and sine tables each forward derives
// from it for three-component (temporal, height, width) position ids.
//
// Only the first rotary_dim channels of a head are rotated (partial rotary). With interleaved
// multimodal sections each frequency takes its angle from exactly one position component;
// otherwise every frequency uses the temporal one, so text positions give the same table either
// way. The inverse frequencies and masks are evaluated once, when the table is built.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>

#include "mlx/array.h"
#include "vez/qwen35/config.h"

namespace vez::qwen35 {

struct Qwen35RotaryEmbeddingCache {
  uint64_t rotary_dim = 0;       // rotated channels per head
  uint64_t frequency_count = 0;  // rotary_dim / 2
  double rope_theta = 0.0;
  mlx::core::array inv_freq = mlx::core::array(0.0f);  // float32 [frequency_count]
  // All present or all absent; float32 [1, 1, frequency_count] of 0/1, one owner per frequency.
  std::optional<mlx::core::array> temporal_mask;
  std::optional<mlx::core::array> height_mask;
  std::optional<mlx::core::array> width_mask;
};

// rotary_dim = trunc(partial_rotary_factor * head_dim); 0 or odd fails with
// "Qwen3.5 rotary_dim must be a positive even value". Sections are used only when
// mrope_interleaved is set and mrope_section has at least three entries: frequency i belongs to
// height when i % 3 == 1 and i < 3 * section[1], to width when i % 3 == 2 and i < 3 * section[2],
// else to temporal.
Qwen35RotaryEmbeddingCache BuildQwen35RotaryEmbeddingCache(const Qwen35TextConfig& config);

// Position ids [batch, seq] (all components equal) or [3, batch, seq]; (cos, sin), each
// [batch, seq, rotary_dim] in `dtype`, computed in float32. "Qwen3.5 rank-3 position_ids must
// have leading dim == 3"; "Qwen3.5 position_ids must be rank-2 or rank-3".
std::pair<mlx::core::array, mlx::core::array> BuildQwen35RotaryCosSin(const Qwen35RotaryEmbeddingCache& table,
                                                                      const mlx::core::array& position_ids,
                                                                      mlx::core::Dtype dtype);
std::pair<mlx::core::array, mlx::core::array> BuildQwen35RotaryCosSin(const Qwen35TextConfig& config,
                                                                      const mlx::core::array& position_ids,
                                                                      mlx::core::Dtype dtype);

}  // namespace vez::qwen35
