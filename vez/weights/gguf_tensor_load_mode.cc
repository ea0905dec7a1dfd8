// Runtime names of the GGUF load modes, as written to a cache's "runtime" member.
#include "vez/weights/affine_cache_export.h"

namespace vez::weights {

std::string_view GgufTensorLoadModeName(GgufTensorLoadMode mode) {
  switch (mode) {
    case GgufTensorLoadMode::DenseDequantized: return "dense_dequantized";
    case GgufTensorLoadMode::Q8_0: return "q8_0";
    case GgufTensorLoadMode::SourceKAffine: return "source_k_affine";
    case GgufTensorLoadMode::CanonicalAffine8: return "canonical_affine8";
    case GgufTensorLoadMode::MlxAffineQ8: return "mlx_affine_q8";
    case GgufTensorLoadMode::MlxAffineQ4: return "mlx_affine_q4";
    case GgufTensorLoadMode::Mxfp4: return "mxfp4";
    case GgufTensorLoadMode::Mxfp8: return "mxfp8";
    case GgufTensorLoadMode::Q8MlpMxfp4: return "q8_mlp_mxfp4";
  }
  return "Unknown";
}

}  // namespace vez::weights
