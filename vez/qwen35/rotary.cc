#include "vez/qwen35/rotary.h"

#include <stdexcept>
#include <vector>

#include "mlx/ops.h"
#include "mlx/transforms.h"

namespace vez::qwen35 {

namespace mx = mlx::core;

Qwen35RotaryEmbeddingCache BuildQwen35RotaryEmbeddingCache(const Qwen35TextConfig& config) {
  const auto& rope = config.rope_parameters;
  const uint64_t rotary_dim =
      static_cast<uint64_t>(rope.partial_rotary_factor * static_cast<double>(config.head_dim));
  if (rotary_dim == 0 || rotary_dim % 2 != 0) throw std::runtime_error("Qwen3.5 rotary_dim must be a positive even value");
  Qwen35RotaryEmbeddingCache table;
  table.rotary_dim = rotary_dim;
  table.frequency_count = rotary_dim / 2;
  table.rope_theta = rope.rope_theta;
  const int dim = static_cast<int>(rotary_dim);
  const mx::array exponents = mx::divide(mx::arange(0, dim, 2, mx::float32), mx::array(static_cast<float>(dim)));
  table.inv_freq = mx::reciprocal(mx::power(mx::array(static_cast<float>(rope.rope_theta)), exponents));
  mx::eval(table.inv_freq);

  if (rope.mrope_interleaved && rope.mrope_section.size() >= 3) {
    const uint64_t n = table.frequency_count;
    std::vector<float> temporal(n, 0.0f), height(n, 0.0f), width(n, 0.0f);
    for (uint64_t i = 0; i < n; ++i) {
      if (i % 3 == 1 && i < 3 * rope.mrope_section[1]) {
        height[i] = 1.0f;
      } else if (i % 3 == 2 && i < 3 * rope.mrope_section[2]) {
        width[i] = 1.0f;
      } else {
        temporal[i] = 1.0f;
      }
    }
    const mx::Shape shape{1, 1, static_cast<int>(n)};
    table.temporal_mask = mx::array(temporal.begin(), shape, mx::float32);
    table.height_mask = mx::array(height.begin(), shape, mx::float32);
    table.width_mask = mx::array(width.begin(), shape, mx::float32);
    mx::eval({*table.temporal_mask, *table.height_mask, *table.width_mask});
  }
  return table;
}

std::pair<mx::array, mx::array> BuildQwen35RotaryCosSin(const Qwen35RotaryEmbeddingCache& table,
                                                        const mx::array& position_ids, mx::Dtype dtype) {
  mx::array positions = position_ids;
  if (positions.ndim() == 2) {
    positions = mx::broadcast_to(mx::expand_dims(positions, 0), {3, positions.shape(0), positions.shape(1)});
  } else if (positions.ndim() == 3) {
    if (positions.shape(0) != 3) throw std::runtime_error("Qwen3.5 rank-3 position_ids must have leading dim == 3");
  } else {
    throw std::runtime_error("Qwen3.5 position_ids must be rank-2 or rank-3");
  }
  const int n = static_cast<int>(table.frequency_count);
  // [3, batch, seq, frequency_count]
  const mx::array angles = mx::multiply(mx::expand_dims(mx::astype(positions, mx::float32), -1),
                                        mx::reshape(table.inv_freq, {1, 1, 1, n}));
  auto component = [&](int i) { return mx::squeeze(mx::slice(angles, {i, 0, 0, 0}, {i + 1, angles.shape(1), angles.shape(2), n}), 0); };
  mx::array freqs = component(0);
  if (table.temporal_mask) {
    freqs = mx::add(mx::add(mx::multiply(freqs, *table.temporal_mask), mx::multiply(component(1), *table.height_mask)),
                    mx::multiply(component(2), *table.width_mask));
  }
  const mx::array emb = mx::concatenate({freqs, freqs}, -1);
  return {mx::astype(mx::cos(emb), dtype), mx::astype(mx::sin(emb), dtype)};
}

std::pair<mx::array, mx::array> BuildQwen35RotaryCosSin(const Qwen35TextConfig& config, const mx::array& position_ids,
                                                        mx::Dtype dtype) {
  return BuildQwen35RotaryCosSin(BuildQwen35RotaryEmbeddingCache(config), position_ids, dtype);
}

}  // namespace vez::qwen35
