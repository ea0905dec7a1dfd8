#include "vez/nn/token_embedding.h"

#include <stdexcept>
#include <string>

#include "mlx/mlx.h"
#include "vez/weights/gguf_matrix_loaders.h"
#include "vez/weights/gguf_model.h"
#include "vez/weights/safetensors.h"

namespace vez::nn {
namespace mx = mlx::core;
using weights::AffineQuantizedMatrix;
using weights::GgufTensorLoadMode;

TokenEmbedding::TokenEmbedding(mx::array weight) : table_(std::move(weight)) {
  if (std::get<0>(table_).ndim() != 2) throw std::runtime_error("TokenEmbedding weight must be 2D");
}

TokenEmbedding::TokenEmbedding(AffineQuantizedMatrix matrix) : table_(std::move(matrix)) {
  const AffineQuantizedMatrix& m = std::get<1>(table_);
  if (m.rows == 0 || m.cols == 0) throw std::runtime_error("TokenEmbedding quantized matrix must be non-empty");
}

mx::array TokenEmbedding::Forward(const mx::array& ids) const {
  if (ids.ndim() == 0) throw std::runtime_error("TokenEmbedding token_ids must have at least one dimension");
  if (ids.dtype() != mx::int32 && ids.dtype() != mx::int64) {
    throw std::runtime_error("TokenEmbedding token_ids must use int32 or int64 dtype");
  }
  // A gather would wrap a negative id (a padding -1) to the last rows: every id must name a row.
  if (ids.size() > 0) {
    const int64_t low = mx::min(ids).item<int64_t>(), high = mx::max(ids).item<int64_t>();
    if (low < 0 || static_cast<uint64_t>(high) >= vocab_size()) {
      throw std::runtime_error("TokenEmbedding token id out of range [0, " + std::to_string(vocab_size()) +
                               "): " + std::to_string(low < 0 ? low : high));
    }
  }
  if (table_.index() == 0) return mx::take(std::get<0>(table_), ids, 0);
  const AffineQuantizedMatrix& m = std::get<1>(table_);
  const mx::array packed = mx::take(m.packed_weight, ids, 0);
  const mx::array scales = mx::take(m.scales, ids, 0);
  std::optional<mx::array> biases;
  if (m.biases) biases = mx::take(*m.biases, ids, 0);
  return mx::dequantize(packed, scales, biases, static_cast<int>(m.group_size), static_cast<int>(m.bits), m.mode,
                        std::nullopt, lookup_dtype());
}

mx::Dtype TokenEmbedding::lookup_dtype() const {
  if (table_.index() == 0) return std::get<0>(table_).dtype();
  const mx::Dtype st = std::get<1>(table_).scales.dtype();
  return st == mx::float32 || st == mx::uint8 ? mx::bfloat16 : st;
}

mx::array TokenEmbedding::AsLinear(const mx::array& hidden) const {
  if (hidden.ndim() == 0) throw std::runtime_error("TokenEmbedding hidden_states must have at least one dimension");
  if (static_cast<size_t>(hidden.shape(-1)) != dims()) {
    throw std::runtime_error("TokenEmbedding hidden_states last dimension must match embedding dims");
  }
  if (table_.index() == 0) return mx::matmul(hidden, mx::transpose(std::get<0>(table_), {1, 0}));
  const AffineQuantizedMatrix& m = std::get<1>(table_);
  mx::array h = hidden;
  if (h.ndim() == 2 && h.dtype() != mx::float16 && m.mode == "affine" && m.bits == 8 && m.group_size == 32) {
    h = mx::astype(h, mx::float16);
  }
  return mx::quantized_matmul(h, m.packed_weight, m.scales, m.biases, true, static_cast<int>(m.group_size),
                              static_cast<int>(m.bits), m.mode);
}

size_t TokenEmbedding::dims() const {
  if (table_.index() == 0) return static_cast<size_t>(std::get<0>(table_).shape(1));
  return std::get<1>(table_).cols;
}

size_t TokenEmbedding::vocab_size() const {
  if (table_.index() == 0) return static_cast<size_t>(std::get<0>(table_).shape(0));
  return std::get<1>(table_).rows;
}

const mx::array* TokenEmbedding::dense_weight() const { return table_.index() == 0 ? &std::get<0>(table_) : nullptr; }

mx::array TokenEmbedding::DequantizeWeight(mx::Dtype dtype) const {
  if (table_.index() == 0) {
    const mx::array& w = std::get<0>(table_);
    return w.dtype() == dtype ? w : mx::astype(w, dtype);
  }
  const AffineQuantizedMatrix& m = std::get<1>(table_);
  return mx::dequantize(m.packed_weight, m.scales, m.biases, static_cast<int>(m.group_size), static_cast<int>(m.bits),
                        m.mode, std::nullopt, dtype);
}

std::vector<mx::array> TokenEmbedding::ParameterArrays() const {
  if (table_.index() == 0) return {std::get<0>(table_)};
  const AffineQuantizedMatrix& m = std::get<1>(table_);
  std::vector<mx::array> out{m.packed_weight, m.scales};
  if (m.biases) out.push_back(*m.biases);
  if (m.q8_0_blocks) out.push_back(m.q8_0_blocks->blocks);
  if (m.k_quant_blocks) out.push_back(m.k_quant_blocks->blocks);
  return out;
}

TokenEmbedding LoadTokenEmbedding(const weights::SafetensorsManifest& manifest, std::string_view name) {
  return TokenEmbedding(weights::LoadTensorBuffer(manifest, name).ToMlxArray());
}

TokenEmbedding LoadTokenEmbedding(const weights::GgufModel& model, std::string_view name, GgufTensorLoadMode mode,
                                  const weights::AffineQuantizedCache* cache) {
  const weights::GgufTensorInfo* info = model.FindTensor(name);
  if (info == nullptr) throw std::runtime_error("GGUF tensor not found: " + std::string(name));
  auto dense = [&] { return TokenEmbedding(weights::DenseTensorToMlxArray(model.LoadDenseTensor(name))); };
  if (!info->quantized) return dense();
  switch (mode) {
    case GgufTensorLoadMode::DenseDequantized: return dense();
    case GgufTensorLoadMode::Q8_0:
      if (info->type != "q8_0") {
        throw std::runtime_error("Native Q8_0 embedding loading does not support GGUF type: " + info->type);
      }
      return TokenEmbedding(weights::LoadQ8_0AffineQuantizedMatrix(model, name, cache));
    case GgufTensorLoadMode::SourceKAffine:
      return TokenEmbedding(weights::LoadSourceAwareKFamilyAffineQuantizedMatrix(model, name, cache));
    case GgufTensorLoadMode::CanonicalAffine8:
      return TokenEmbedding(weights::LoadCanonicalKFamilyAffineQuantizedMatrix(model, name, 8, cache));
    case GgufTensorLoadMode::MlxAffineQ8: return TokenEmbedding(weights::LoadOllamaAffineQuantizedMatrix(model, name, 8, cache));
    case GgufTensorLoadMode::MlxAffineQ4: return TokenEmbedding(weights::LoadOllamaAffineQuantizedMatrix(model, name, 4, cache));
    case GgufTensorLoadMode::Mxfp4:
      return TokenEmbedding(
          weights::LoadApproximateAffineQuantizedMatrix(model, name, 32, 4, "mxfp4", cache, mx::bfloat16));
    case GgufTensorLoadMode::Mxfp8:
      return TokenEmbedding(
          weights::LoadApproximateAffineQuantizedMatrix(model, name, 32, 8, "mxfp8", cache, mx::bfloat16));
    case GgufTensorLoadMode::Q8MlpMxfp4:
      if (info->type != "q8_0") {
        throw std::runtime_error("Hybrid Q8/MLP-MXFP4 embedding loading does not support GGUF type: " + info->type);
      }
      return TokenEmbedding(weights::LoadQ8_0AffineQuantizedMatrix(model, name, cache));
  }
  return dense();
}

}  // namespace vez::nn
