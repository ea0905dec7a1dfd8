// Reads a bilinear relation scorer from a .vez cache: its entry under "bilinear_scorers" in a
// JSON text blob (labels, sizes, the symmetric label and which tail slice serves each label) and
// its head, tail and bias tensors from the dense table.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "mlx/mlx.h"
#include "vez/weights/affine_quantized_cache.h"

namespace vez::weights {

struct BilinearScorerConfig {
  std::vector<std::string> labels;  // a label's id is its index
  std::map<int32_t, int32_t> tail_weight_index_by_label_id;
  int32_t symmetric_label_id = -1;  // uses the head matrix on both sides; -1 for none
  int32_t mention_hidden_size = 768;
  int32_t projection_size = 48;
  int32_t label_count = 0;

  int32_t tail_count() const { return symmetric_label_id == -1 ? label_count : label_count - 1; }
};

struct BilinearScorerParameters {
  mlx::core::array head_weight;  // [label_count, H, P], views the cache's mapping
  mlx::core::array tail_weight;  // [tail count, H, P]
  mlx::core::array bias;         // [label_count]
  BilinearScorerConfig config;
};

// Throws std::invalid_argument on empty names and std::runtime_error on a missing or invalid
// entry or tensor.
BilinearScorerParameters LoadNamedBilinearScorer(const AffineQuantizedCache& cache, const std::string& name,
                                                 const std::string& config_blob);

}  // namespace vez::weights
