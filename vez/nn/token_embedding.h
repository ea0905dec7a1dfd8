// Token ids to hidden vectors by row lookup in a [vocabulary, width] table, dense or
// affine-quantised (only the looked-up rows are dequantised); the same table serves as the tied
// output projection (AsLinear).
#pragma once

#include <string_view>
#include <variant>
#include <vector>

#include "mlx/array.h"
#include "vez/weights/affine_cache_export.h"
#include "vez/weights/affine_quantized_matrix.h"

namespace vez::weights {
struct SafetensorsManifest;
class GgufModel;
class AffineQuantizedCache;
}  // namespace vez::weights

namespace vez::nn {

class TokenEmbedding {
 public:
  explicit TokenEmbedding(mlx::core::array weight);
  explicit TokenEmbedding(weights::AffineQuantizedMatrix matrix);

  // ids (int32 or int64, rank ≥ 1, each in [0, vocab_size)) → ids.shape + [dims].
  mlx::core::array Forward(const mlx::core::array& token_ids) const;
  // [..., dims] → [..., vocab_size].
  mlx::core::array AsLinear(const mlx::core::array& hidden_states) const;
  size_t dims() const;
  // The type of the rows Forward returns: the dense table's, or the scales' type of a quantised
  // one (bfloat16 for float32 or uint8 scales).
  mlx::core::Dtype lookup_dtype() const;
  size_t vocab_size() const;
  bool is_quantized() const { return table_.index() == 1; }
  const mlx::core::array* dense_weight() const;
  mlx::core::array DequantizeWeight(mlx::core::Dtype dtype) const;
  std::vector<mlx::core::array> ParameterArrays() const;

 private:
  std::variant<mlx::core::array, weights::AffineQuantizedMatrix> table_;
};

TokenEmbedding LoadTokenEmbedding(const weights::SafetensorsManifest& manifest, std::string_view name);
TokenEmbedding LoadTokenEmbedding(const weights::GgufModel& model, std::string_view name,
                                  weights::GgufTensorLoadMode mode, const weights::AffineQuantizedCache* cache);

}  // namespace vez::nn
