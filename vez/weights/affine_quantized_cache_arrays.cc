// Array loads of a ".vez" cache: arrays made over the mapped bytes, each holding a shared
// reference to the mapping so that it outlives the cache object.
#include <limits>
#include <stdexcept>

#include "mlx/mlx.h"
#include "vez/weights/affine_quantized_cache_impl.h"
#include "vez/weights/affine_quantized_matrix.h"

namespace vez::weights {

namespace mx = mlx::core;
using affine_cache::ArrayRef;

namespace {

mx::Dtype MlxDtype(const std::string& name) {
  if (name == "uint8") return mx::uint8;
  if (name == "uint32") return mx::uint32;
  if (name == "float16") return mx::float16;
  if (name == "bfloat16") return mx::bfloat16;
  if (name == "float32") return mx::float32;
  throw std::runtime_error("Unsupported affine cache dtype: " + name);
}

mx::array MapArray(const AffineQuantizedCache::Impl& impl, const ArrayRef& ref) {
  mx::Shape shape;
  for (int64_t extent : ref.shape) {
    if (extent > std::numeric_limits<int32_t>::max()) {
      throw std::runtime_error("Affine cache shape dimension is out of MLX range");
    }
    shape.push_back(static_cast<int32_t>(extent));
  }
  mx::Dtype dtype = MlxDtype(ref.dtype);
  std::shared_ptr<MappedFile> keep = impl.file;
  // The mapping is read-only; the array layer never writes an external buffer.
  void* data = const_cast<uint8_t*>(impl.file->data + ref.offset);
  mx::array array(data, std::move(shape), dtype, [keep](void*) {});
  if (impl.eager_eval) mx::eval(array);
  return array;
}

}  // namespace

std::optional<AffineQuantizedMatrix> AffineQuantizedCache::LoadMatrix(std::string_view name) const {
  auto it = impl_->affine.find(name);
  if (it == impl_->affine.end()) return std::nullopt;
  const AffineTensorRecord& r = it->second;
  AffineQuantizedMatrix matrix{
      .packed_weight = MapArray(*impl_, r.packed_weight),
      .scales = MapArray(*impl_, r.scales),
      .biases = std::nullopt,
      .q8_0_blocks = std::nullopt,
      .k_quant_blocks = std::nullopt,
      .rows = r.rows,
      .cols = r.cols,
      .group_size = r.group_size,
      .bits = r.bits,
      .mode = r.mode,
      .exact_gguf_q8_0 = r.exact_gguf_q8_0,
  };
  if (r.biases) matrix.biases = MapArray(*impl_, *r.biases);
  if (r.llama_q8_0_blocks) {
    matrix.q8_0_blocks = LlamaQ8_0Matrix{MapArray(*impl_, *r.llama_q8_0_blocks), r.rows, r.cols, r.group_size, 34};
  }
  if (r.llama_k_quant_blocks) {
    if (r.llama_k_quant_blocks->shape.size() < 3) {
      throw std::runtime_error("Affine cache k-quant blocks must have rank 3: " + std::string(name));
    }
    const std::string& type = r.llama_k_quant_type;
    matrix.k_quant_blocks = LlamaQ4KMatrix{MapArray(*impl_, *r.llama_k_quant_blocks),
                                           type,
                                           r.rows,
                                           r.cols,
                                           type == "q4_0" || type == "q4_1" ? size_t{32} : size_t{256},
                                           static_cast<size_t>(r.llama_k_quant_blocks->shape[2])};
  }
  return matrix;
}

std::optional<mx::array> AffineQuantizedCache::LoadDenseArray(std::string_view name) const {
  auto it = impl_->dense.find(name);
  if (it == impl_->dense.end()) return std::nullopt;
  return MapArray(*impl_, it->second);
}

}  // namespace vez::weights
