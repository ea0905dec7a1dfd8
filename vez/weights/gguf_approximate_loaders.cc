// The approximate GGUF matrix loaders: rows dequantised to floats (at most 4096 at a time) and
// re-quantised by the array layer. The accumulated words and parameters live in host vectors
// and become arrays once at the end, so the float working set stays one chunk.
#include <limits>
#include <stdexcept>

#include "mlx/mlx.h"
#include "vez/weights/gguf_matrix_internal.h"
#include "vez/weights/gguf_matrix_loaders.h"

namespace vez::weights {

namespace mx = mlx::core;

namespace {

[[noreturn]] void Fail(const std::string& message) { throw std::runtime_error(message); }

constexpr size_t kRowsPerChunk = 4096;
constexpr uint64_t kMlxExtentMax = std::numeric_limits<int32_t>::max();

const GgufTensorInfo& RequireTensor(const GgufModel& model, std::string_view name) {
  const GgufTensorInfo* tensor = model.FindTensor(name);
  if (tensor == nullptr) Fail("GGUF tensor not found: " + std::string(name));
  return *tensor;
}

// Per-chunk scales or biases, kept in the element type the first chunk fixed.
class QuantizedParameterBuffer {
 public:
  void Append(const mx::array& chunk) {
    mx::eval(chunk);
    if (!dtype_) {
      dtype_ = chunk.dtype();
    } else if (*dtype_ != chunk.dtype()) {
      Fail("Quantized parameter dtype changed across chunks");
    }
    mx::array rows = mx::contiguous(chunk);
    const auto* bytes = rows.data<uint8_t>();
    if (chunk.dtype() == mx::uint8 || chunk.dtype() == mx::float16 || chunk.dtype() == mx::float32 ||
        chunk.dtype() == mx::bfloat16) {
      bytes_.insert(bytes_.end(), bytes, bytes + rows.nbytes());
    } else {
      Fail("Unsupported quantized parameter dtype");
    }
  }

  mx::array ToArray(mx::Shape shape) {
    if (!dtype_) Fail("Quantized parameter buffer is empty");
    return gguf_matrix::OwnedArray(std::move(bytes_), std::move(shape), *dtype_);
  }

 private:
  std::optional<mx::Dtype> dtype_;
  std::vector<uint8_t> bytes_;
};

struct ApproximationSpec {
  size_t group_size;
  size_t bits;
  const char* mode;
};

std::optional<ApproximationSpec> ResolveSourceAwareKFamilyApproximationSpec(const std::string& type) {
  if (type == "iq4_xs" || type == "q4_0" || type == "q4_1" || type == "q4_K") return ApproximationSpec{32, 4, "affine"};
  if (type == "q5_K") return ApproximationSpec{32, 5, "affine"};
  if (type == "q6_K") return ApproximationSpec{32, 6, "affine"};
  return std::nullopt;
}

bool HasRawBlockLayout(const std::string& type) {
  return type == "q4_0" || type == "q4_1" || type == "q4_K" || type == "q5_K" || type == "q6_K";
}

std::pair<size_t, size_t> RowsCols(const GgufTensorInfo& tensor) {
  // Fewer than two extents fail with the standard out-of-range error of the lookup.
  return {static_cast<size_t>(tensor.shape.at(0)), static_cast<size_t>(tensor.shape.at(1))};
}

}  // namespace

AffineQuantizedMatrix LoadApproximateAffineQuantizedMatrix(const GgufModel& model, std::string_view name,
                                                           size_t group_size, size_t bits, std::string mode,
                                                           const AffineQuantizedCache* cache, mx::Dtype dtype) {
  const GgufTensorInfo& tensor = RequireTensor(model, name);
  if (tensor.shape.size() != 2 || tensor.ggml_shape.size() != 2) {
    Fail("Approximate affine quantization currently requires rank-2 tensors");
  }
  if (tensor.shape[0] < 0 || tensor.shape[1] < 0) Fail("Tensor shape must be non-negative");
  const auto rows = static_cast<size_t>(tensor.shape[0]);
  const auto cols = static_cast<size_t>(tensor.shape[1]);
  if (rows == 0 || cols == 0) Fail("Approximate affine quantization requires non-empty matrices");
  if (group_size == 0 || cols % group_size != 0) Fail("Approximate affine quantization requires cols divisible by group_size");
  if (auto cached = gguf_matrix::TryLoadCached(name, rows, cols, cache)) {
    if (cached->bits != bits || cached->group_size != group_size || cached->mode != mode) {
      Fail("Affine cache tensor is not compatible with approximate affine loading: " + std::string(name));
    }
    return std::move(*cached);
  }
  const size_t words_per_row = cols * bits / 32;
  const size_t groups_per_row = cols / group_size;
  // Checked before any chunk is read: a shape the arrays cannot hold must not cost the work.
  if (rows > kMlxExtentMax || words_per_row > kMlxExtentMax || groups_per_row > kMlxExtentMax) {
    Fail("Quantized matrix shape exceeds MLX range");
  }
  std::vector<uint32_t> packed;
  packed.reserve(rows * words_per_row);
  QuantizedParameterBuffer scales;
  std::optional<QuantizedParameterBuffer> biases;
  for (size_t start = 0; start < rows; start += kRowsPerChunk) {
    DenseTensor dense = model.LoadDenseMatrixRows(name, start, std::min(rows - start, kRowsPerChunk));
    mx::array chunk = DenseTensorToMlxArray(dense);
    if (chunk.ndim() != 2) Fail("Approximate affine quantization currently requires rank-2 tensors");
    if (static_cast<size_t>(chunk.shape(1)) % group_size != 0) {
      Fail("Approximate affine quantization requires cols divisible by group_size");
    }
    if (chunk.dtype() != dtype) chunk = mx::astype(chunk, dtype);
    std::vector<mx::array> q =
        mx::quantize(chunk, static_cast<int>(group_size), static_cast<int>(bits), mode, mx::get_default_stream());
    if (q.size() != 2 && q.size() != 3) Fail("MLX quantize returned an unexpected number of arrays");
    mx::array words = mx::contiguous(q[0]);
    mx::eval(words);
    const auto* w = words.data<uint32_t>();
    packed.insert(packed.end(), w, w + words.size());
    scales.Append(q[1]);
    if (q.size() == 3) {
      if (!biases) biases.emplace();
      biases->Append(q[2]);
    }
  }
  const auto r = static_cast<int32_t>(rows);
  return AffineQuantizedMatrix{
      .packed_weight = gguf_matrix::OwnedArray(std::move(packed), {r, static_cast<int32_t>(words_per_row)}, mx::uint32),
      .scales = scales.ToArray({r, static_cast<int32_t>(groups_per_row)}),
      .biases = biases ? std::optional<mx::array>(biases->ToArray({r, static_cast<int32_t>(groups_per_row)}))
                       : std::nullopt,
      .q8_0_blocks = std::nullopt,
      .k_quant_blocks = std::nullopt,
      .rows = rows,
      .cols = cols,
      .group_size = group_size,
      .bits = bits,
      .mode = std::move(mode),
      .exact_gguf_q8_0 = false,
  };
}

AffineQuantizedMatrix LoadOllamaAffineQuantizedMatrix(const GgufModel& model, std::string_view name, size_t bits,
                                                      const AffineQuantizedCache* cache) {
  if (bits != 4 && bits != 8) Fail("Ollama affine GGUF loading supports only 4 or 8 bits");
  return LoadApproximateAffineQuantizedMatrix(model, name, 64, bits, "affine", cache, mx::bfloat16);
}

AffineQuantizedMatrix LoadSourceAwareKFamilyAffineQuantizedMatrix(const GgufModel& model, std::string_view name,
                                                                  const AffineQuantizedCache* cache) {
  const GgufTensorInfo& tensor = RequireTensor(model, name);
  if (tensor.type == "q8_0") return LoadQ8_0AffineQuantizedMatrix(model, name, cache);
  std::optional<ApproximationSpec> spec = ResolveSourceAwareKFamilyApproximationSpec(tensor.type);
  if (!spec) Fail("Native source-aware K-family affine approximation does not support GGUF type: " + tensor.type);
  auto [rows, cols] = RowsCols(tensor);
  if (auto cached = gguf_matrix::TryLoadCached(name, rows, cols, cache)) {
    if (cached->bits != spec->bits || cached->group_size != spec->group_size || cached->mode != spec->mode) {
      Fail("Affine cache tensor is not compatible with source-aware K-family loading: " + std::string(name));
    }
    if (HasRawBlockLayout(tensor.type) && !cached->k_quant_blocks) {
      cached->k_quant_blocks = gguf_matrix::LoadLlamaKQuantMatrix(model, tensor);
    }
    return std::move(*cached);
  }
  AffineQuantizedMatrix matrix =
      LoadApproximateAffineQuantizedMatrix(model, name, spec->group_size, spec->bits, spec->mode, nullptr, mx::float32);
  if (HasRawBlockLayout(tensor.type)) matrix.k_quant_blocks = gguf_matrix::LoadLlamaKQuantMatrix(model, tensor);
  return matrix;
}

AffineQuantizedMatrix LoadQ4_K_MAffineQuantizedMatrix(const GgufModel& model, std::string_view name,
                                                      const AffineQuantizedCache* cache) {
  return LoadSourceAwareKFamilyAffineQuantizedMatrix(model, name, cache);
}

AffineQuantizedMatrix LoadCanonicalKFamilyAffineQuantizedMatrix(const GgufModel& model, std::string_view name,
                                                                size_t bits, const AffineQuantizedCache* cache) {
  const GgufTensorInfo& tensor = RequireTensor(model, name);
  if (tensor.type != "q8_0" && !ResolveSourceAwareKFamilyApproximationSpec(tensor.type)) {
    Fail("Native canonical K-family affine approximation does not support GGUF type: " + tensor.type);
  }
  if (bits == 8 && tensor.type == "q8_0") return LoadQ8_0AffineQuantizedMatrix(model, name, cache);
  auto [rows, cols] = RowsCols(tensor);
  if (auto cached = gguf_matrix::TryLoadCached(name, rows, cols, cache)) {
    if (cached->bits != bits || cached->group_size != 32 || cached->mode != "affine") {
      Fail("Affine cache tensor is not compatible with canonical affine loading: " + std::string(name));
    }
    return std::move(*cached);
  }
  return LoadApproximateAffineQuantizedMatrix(model, name, 32, bits, "affine", nullptr, mx::float32);
}

}  // namespace vez::weights
