// The exact Q8_0 loader, raw block matrices, the cache short-cut and the small helpers. The
// approximate loaders, which need the array layer's quantisation, are in
// gguf_approximate_loaders.cc.
#include "vez/weights/gguf_matrix_loaders.h"

#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <stdexcept>

#include "vez/core/half.h"
#include "vez/weights/affine_quantized_cache.h"
#include "vez/weights/gguf_matrix_internal.h"

namespace vez::weights {

namespace mx = mlx::core;

namespace {

[[noreturn]] void Fail(const std::string& message) { throw std::runtime_error(message); }

constexpr uint64_t kMlxExtentMax = std::numeric_limits<int32_t>::max();

const GgufTensorInfo& RequireTensor(const GgufModel& model, std::string_view name) {
  const GgufTensorInfo* tensor = model.FindTensor(name);
  if (tensor == nullptr) Fail("GGUF tensor not found: " + std::string(name));
  return *tensor;
}

// rows and cols of a rank-2 block matrix, checked against the GGUF-order extents.
std::pair<uint64_t, uint64_t> BlockMatrixExtents(const GgufTensorInfo& tensor, const char* rank_message,
                                                 const char* inconsistent_message) {
  if (tensor.shape.size() != 2 || tensor.ggml_shape.size() != 2) Fail(rank_message);
  for (size_t i = 1; i < tensor.ggml_shape.size(); ++i) {
    if (tensor.ggml_shape[i] < 0) Fail("Tensor shape must be non-negative");
  }
  if (tensor.shape[1] != tensor.ggml_shape[0] || tensor.shape[0] != tensor.ggml_shape[1] || tensor.shape[0] < 0 ||
      tensor.shape[1] < 0) {
    Fail(inconsistent_message);
  }
  return {static_cast<uint64_t>(tensor.shape[0]), static_cast<uint64_t>(tensor.shape[1])};
}

struct BlockLayout {
  const char* type;
  uint64_t values;
  uint64_t bytes;
};
constexpr BlockLayout kBlockLayouts[] = {
    {"q4_0", 32, 18}, {"q4_1", 32, 20}, {"q4_K", 256, 144}, {"q5_K", 256, 176}, {"q6_K", 256, 210},
};

}  // namespace

namespace gguf_matrix {

std::optional<AffineQuantizedMatrix> TryLoadCached(std::string_view name, size_t rows, size_t cols,
                                                   const AffineQuantizedCache* cache) {
  if (cache == nullptr) return std::nullopt;
  std::optional<AffineQuantizedMatrix> cached = cache->LoadMatrix(name);
  if (!cached) return std::nullopt;
  if (cached->rows != rows || cached->cols != cols) Fail("Affine cache tensor shape mismatch for " + std::string(name));
  if (cached->group_size == 0 || cached->bits == 0 || cached->mode.empty()) {
    Fail("Affine cache tensor has invalid quantization metadata: " + std::string(name));
  }
  return cached;
}

std::vector<uint8_t> ReadTensorPayload(const GgufModel& model, const GgufTensorInfo& tensor) {
  std::error_code ec;
  const uint64_t size = std::filesystem::file_size(model.path(), ec);
  std::ifstream in(model.path(), std::ios::binary);
  if (!in) Fail("Failed to open GGUF file: " + model.path().string());
  in.seekg(static_cast<std::streamoff>(std::min<uint64_t>(tensor.offset, std::numeric_limits<int64_t>::max())));
  if (!in) Fail("Failed to seek GGUF tensor payload: " + model.path().string());
  if (ec || tensor.offset > size || tensor.nbytes > size - tensor.offset) {
    Fail("Failed while reading GGUF quantized tensor payload");
  }
  std::vector<uint8_t> payload(tensor.nbytes);
  if (!payload.empty() && !in.read(reinterpret_cast<char*>(payload.data()), static_cast<std::streamsize>(payload.size()))) {
    Fail("Failed while reading GGUF quantized tensor payload");
  }
  return payload;
}

LlamaQ4KMatrix LoadLlamaKQuantMatrix(const GgufModel& model, const GgufTensorInfo& tensor) {
  const BlockLayout* layout = nullptr;
  for (const BlockLayout& candidate : kBlockLayouts) {
    if (tensor.type == candidate.type) layout = &candidate;
  }
  if (layout == nullptr) Fail("GGUF tensor is not a supported ggml block-quant matrix: " + tensor.name);
  auto [rows, cols] = BlockMatrixExtents(tensor, "LoadLlamaKQuantMatrix currently only supports rank-2 tensors",
                                         "GGUF tensor shape is inconsistent for ggml block-quant matrix");
  if (rows == 0 || cols == 0) Fail("ggml block-quant matrix must be non-empty");
  if (cols % layout->values != 0) Fail("ggml block-quant matrix input dimension is not block-aligned");
  const uint64_t blocks_per_row = cols / layout->values;
  uint64_t block_count = 0, expected = 0;
  if (__builtin_mul_overflow(rows, blocks_per_row, &block_count) ||
      __builtin_mul_overflow(block_count, layout->bytes, &expected) || expected != tensor.nbytes) {
    Fail("ggml block-quant tensor byte count does not match expected block layout");
  }
  std::vector<uint8_t> payload = ReadTensorPayload(model, tensor);
  if (rows > kMlxExtentMax || blocks_per_row > kMlxExtentMax) Fail("Quantized matrix shape exceeds MLX range");
  mx::array blocks = OwnedArray(std::move(payload),
                                {static_cast<int32_t>(rows), static_cast<int32_t>(blocks_per_row),
                                 static_cast<int32_t>(layout->bytes)},
                                mx::uint8);
  return LlamaQ4KMatrix{std::move(blocks), tensor.type, rows, cols, layout->values, layout->bytes};
}

}  // namespace gguf_matrix

AffineQuantizedMatrix LoadQ8_0AffineQuantizedMatrix(const GgufModel& model, std::string_view name,
                                                    const AffineQuantizedCache* cache) {
  const GgufTensorInfo& tensor = RequireTensor(model, name);
  if (tensor.type != "q8_0") Fail("GGUF tensor is not Q8_0: " + std::string(name));
  auto [rows, cols] = BlockMatrixExtents(tensor, "LoadQ8_0AffineQuantizedMatrix currently only supports rank-2 tensors",
                                         "GGUF tensor shape is inconsistent for Q8_0 matrix");
  if (rows == 0 || cols == 0) Fail("Q8_0 matrix must be non-empty");
  if (cols % 32 != 0) Fail("Q8_0 matrix input dimension must be divisible by 32");
  if (auto cached = gguf_matrix::TryLoadCached(name, rows, cols, cache)) {
    if (cached->bits != 8 || cached->group_size != 32 || cached->mode != "affine") {
      Fail("Affine cache tensor is not compatible with Q8_0 loading: " + std::string(name));
    }
    return std::move(*cached);
  }
  const uint64_t blocks_per_row = cols / 32;
  uint64_t blocks = 0, expected = 0;
  if (__builtin_mul_overflow(rows, blocks_per_row, &blocks) || __builtin_mul_overflow(blocks, uint64_t{34}, &expected) ||
      expected != tensor.nbytes) {
    Fail("Q8_0 tensor byte count does not match expected block layout");
  }
  std::vector<uint8_t> raw = gguf_matrix::ReadTensorPayload(model, tensor);
  if (rows > kMlxExtentMax || cols / 4 > kMlxExtentMax) Fail("Quantized matrix shape exceeds MLX range");

  const uint64_t groups = rows * blocks_per_row;
  std::vector<uint32_t> packed(rows * (cols / 4));
  std::vector<float> scales(groups);
  std::vector<float> biases(groups);
  for (uint64_t g = 0; g < groups; ++g) {
    const uint8_t* block = raw.data() + g * 34;
    uint16_t half_bits = static_cast<uint16_t>(block[0] | block[1] << 8);
    const float d = vez::core::HalfBitsToFloat(half_bits);
    scales[g] = d;
    biases[g] = d * -128.0f;
    uint32_t* words = packed.data() + g * 8;
    for (int k = 0; k < 8; ++k) {
      uint32_t word = 0;
      for (int b = 0; b < 4; ++b) word |= static_cast<uint32_t>(block[2 + 4 * k + b] ^ 0x80u) << (8 * b);
      words[k] = word;
    }
  }
  const auto r = static_cast<int32_t>(rows);
  const auto bpr = static_cast<int32_t>(blocks_per_row);
  return AffineQuantizedMatrix{
      .packed_weight = gguf_matrix::OwnedArray(std::move(packed), {r, static_cast<int32_t>(cols / 4)}, mx::uint32),
      .scales = gguf_matrix::OwnedArray(std::move(scales), {r, bpr}, mx::float32),
      .biases = gguf_matrix::OwnedArray(std::move(biases), {r, bpr}, mx::float32),
      .q8_0_blocks = LlamaQ8_0Matrix{gguf_matrix::OwnedArray(std::move(raw), {r, bpr, 34}, mx::uint8), rows, cols, 32, 34},
      .k_quant_blocks = std::nullopt,
      .rows = rows,
      .cols = cols,
      .group_size = 32,
      .bits = 8,
      .mode = "affine",
      .exact_gguf_q8_0 = true,
  };
}

bool IsMlpProjectionWeightName(std::string_view name) {
  for (std::string_view suffix : {".ffn_gate.weight", ".ffn_up.weight", ".ffn_down.weight"}) {
    if (name.size() >= suffix.size() && name.substr(name.size() - suffix.size()) == suffix) return true;
  }
  return false;
}

mx::array DenseTensorToMlxArray(const DenseTensor& tensor) {
  if (tensor.payload.empty()) Fail("DenseTensor payload is empty");
  mx::Shape shape;
  for (int64_t extent : tensor.shape) {
    if (extent < 0) Fail("Tensor shape must be non-negative");
    if (static_cast<uint64_t>(extent) > kMlxExtentMax) Fail("Quantized matrix shape exceeds MLX range");
    shape.push_back(static_cast<int32_t>(extent));
  }
  if (static_cast<uint64_t>(tensor.NBytes()) != tensor.payload.size()) {
    Fail("DenseTensor payload byte count does not match descriptor");
  }
  mx::Dtype dtype = mx::float32;
  switch (tensor.dtype) {
    case vez::core::DType::kFloat16: dtype = mx::float16; break;
    case vez::core::DType::kBFloat16: dtype = mx::bfloat16; break;
    case vez::core::DType::kFloat32: dtype = mx::float32; break;
    default: Fail("DenseTensorToMlxArray only supports floating-point tensors");
  }
  std::vector<uint8_t> copy = tensor.payload;
  return gguf_matrix::OwnedArray(std::move(copy), std::move(shape), dtype);
}

}  // namespace vez::weights
