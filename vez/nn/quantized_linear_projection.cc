#include "vez/nn/quantized_linear_projection.h"

#include <stdexcept>

#include "mlx/mlx.h"
#include "vez/nn/env_switches.h"
#include "vez/nn/kernels.h"

namespace vez::nn {
namespace mx = mlx::core;
using weights::AffineQuantizedMatrix;

namespace {

bool IsHalf(mx::Dtype t) { return t == mx::float16 || t == mx::bfloat16; }
bool IsMxfp(const std::string& mode) { return mode == "mxfp4" || mode == "mxfp8"; }

// The once-per-process switches. Each static's initialiser re-runs after a throw.
bool Q8_0PreserveActivationDtype() {
  static const bool v = env::DefaultOn("MLX_CPP_INFERENCE_Q8_0_PRESERVE_ACTIVATION_DTYPE");
  return v;
}
bool AffinePreserveActivationDtype() {
  static const bool v = env::DefaultOn("MLX_CPP_INFERENCE_AFFINE_Q_PRESERVE_ACTIVATION_DTYPE");
  return v;
}
bool MxfpForceLowPrecision() {
  static const bool v = env::DefaultOn("MLX_CPP_INFERENCE_MXFP_FORCE_LOW_PRECISION_ACTIVATION");
  return v;
}
bool MxfpRejectFloat32() {
  static const bool v = env::Flag("MLX_CPP_INFERENCE_MXFP_REJECT_FLOAT32_ACTIVATION");
  return v;
}
bool Q8_0MetalMm() {
  static const bool v = env::Flag("MLX_CPP_INFERENCE_Q8_0_METAL_MM");
  return v;
}
bool Q8_0Metal() {
  static const bool v = env::Flag("MLX_CPP_INFERENCE_Q8_0_METAL");
  return v;
}
bool AffineQ8G64Direct() {
  static const bool v = env::Flag("MLX_CPP_INFERENCE_AFFINE_Q8_G64_DIRECT_MATMUL");
  return v;
}
bool TailSplit() {
  static const bool v = env::DefaultOn("MLX_CPP_INFERENCE_QUANTIZED_MATMUL_TAIL_SPLIT");
  return v;
}
bool TailSplitMxfp() {
  static const bool v = env::Flag("MLX_CPP_INFERENCE_QUANTIZED_MATMUL_TAIL_SPLIT_MXFP");
  return v;
}
uint64_t TailSplitBlockSetting() {
  static const uint64_t v = env::Size("MLX_CPP_INFERENCE_QUANTIZED_MATMUL_TAIL_SPLIT_BLOCK", 64);
  return v;
}
uint64_t TailSplitMaxTail() {
  static const uint64_t v = env::Size("MLX_CPP_INFERENCE_QUANTIZED_MATMUL_TAIL_SPLIT_MAX_TAIL", 8);
  return v;
}
uint64_t TokenChunk() {
  static const uint64_t v = env::Size("MLX_CPP_INFERENCE_QUANTIZED_MATMUL_TOKEN_CHUNK", 0);
  return v;
}
uint64_t TokenChunkMax() {
  static const uint64_t v = env::Size("MLX_CPP_INFERENCE_QUANTIZED_MATMUL_TOKEN_CHUNK_MAX", 0);
  return v;
}

uint64_t QuantizedMatmulTailSplitBlock() {
  const uint64_t b = TailSplitBlockSetting();
  if (b == 0) throw std::runtime_error("MLX_CPP_INFERENCE_QUANTIZED_MATMUL_TAIL_SPLIT_BLOCK must be non-zero");
  return b;
}

std::vector<mx::Stream> BuildTokenChunkStreams() {
  const uint64_t n = env::Size("MLX_CPP_INFERENCE_QUANTIZED_MATMUL_TOKEN_CHUNK_STREAMS", 0);
  std::vector<mx::Stream> streams;
  if (n <= 1) return streams;
  if (env::Flag("MLX_METAL_FAST_SYNCH")) {
    throw std::runtime_error("MLX_METAL_FAST_SYNCH=1 is disabled for token chunk stream fanout");
  }
  if (n > 16) throw std::runtime_error("MLX_CPP_INFERENCE_QUANTIZED_MATMUL_TOKEN_CHUNK_STREAMS must be <= 16");
  const mx::Device device = mx::default_device();
  if (device.type == mx::Device::gpu) {
    for (uint64_t i = 0; i < n; ++i) streams.push_back(mx::new_stream(device));
  }
  return streams;
}

const std::vector<mx::Stream>& QuantizedMatmulTokenChunkStreams() {
  static const std::vector<mx::Stream> streams = BuildTokenChunkStreams();
  return streams;
}

mx::Shape OutputShapeForInput(const mx::array& x, size_t n) {
  mx::Shape s = x.shape();
  s.back() = static_cast<int32_t>(n);
  return s;
}

bool CanUseMetalFastKernel() { return kernels::GpuKernelsUsable(); }

mx::array RunMlxQuantizedMatmul(const mx::array& x, const AffineQuantizedMatrix& m, mx::StreamOrDevice s) {
  return mx::quantized_matmul(x, m.packed_weight, m.scales, m.biases, true, static_cast<int>(m.group_size),
                              static_cast<int>(m.bits), m.mode, s);
}

int TokenAxis(const mx::array& x) { return x.ndim() == 2 ? 0 : 1; }

mx::array SliceMatmulTokenRange(const mx::array& x, int begin, int end, mx::StreamOrDevice s = {}) {
  if (x.ndim() != 2 && x.ndim() != 3) {
    throw std::runtime_error("Token chunked quantized matmul expects rank-2 or rank-3 input");
  }
  const int axis = TokenAxis(x);
  if (begin < 0 || begin > end || end > x.shape(axis)) throw std::runtime_error("Invalid token chunk range for quantized matmul");
  mx::Shape start(x.ndim(), 0), stop = x.shape();
  start[axis] = begin;
  stop[axis] = end;
  return mx::slice(x, start, stop, s);
}

mx::array Single(std::vector<mx::array> outputs, const char* message) {
  if (outputs.size() != 1) throw std::runtime_error(message);
  return std::move(outputs[0]);
}

mx::array TailSplitConcat(const mx::array& head, const mx::array& tail, int axis) {
  if (head.ndim() != tail.ndim() || head.dtype() != tail.dtype()) {
    throw std::runtime_error("Tail-split concat expects matching output ranks and dtypes");
  }
  if (axis < 0 || axis >= static_cast<int>(head.ndim())) throw std::runtime_error("Tail-split concat received an invalid axis");
  for (int i = 0; i < static_cast<int>(head.ndim()); ++i) {
    if (i != axis && head.shape(i) != tail.shape(i)) {
      throw std::runtime_error("Tail-split concat received incompatible output shapes");
    }
  }
  mx::Shape shape = head.shape();
  shape[axis] = head.shape(axis) + tail.shape(axis);
  const int output_size = static_cast<int>(head.size() + tail.size());
  static const auto kernel = kernels::Make("tail_split_quantized_matmul_concat", {"head", "tail"}, {"output"});
  return Single(kernel({head, tail}, {shape}, {head.dtype()}, {(output_size + 255) / 256 * 256, 1, 1}, {256, 1, 1},
                       {{"T", head.dtype()},
                        {"OutputSize", output_size},
                        {"Features", head.shape(-1)},
                        {"HeadTokens", head.shape(axis)},
                        {"TailTokens", tail.shape(axis)},
                        {"TotalTokens", head.shape(axis) + tail.shape(axis)}},
                       std::nullopt, false, {}),
                "Tail-split concat Metal kernel returned unexpected output count");
}

mx::array RunMaybeTokenChunkedMlxQuantizedMatmul(const mx::array& x, const AffineQuantizedMatrix& m) {
  const bool rank_ok = x.ndim() == 2 || x.ndim() == 3;
  const int64_t tokens = rank_ok ? x.shape(TokenAxis(x)) : 0;
  // 1. Direct 8-bit group-64 kernel.
  if (AffineQ8G64Direct() && CanUseMetalFastKernel() && m.mode == "affine" && m.group_size == 64 && m.bits == 8 &&
      m.biases && m.packed_weight.dtype() == mx::uint32 && IsHalf(x.dtype()) && m.scales.dtype() == x.dtype() &&
      m.biases->dtype() == x.dtype() && m.cols % 64 == 0 &&
      static_cast<size_t>(m.packed_weight.shape(1)) == m.cols / 4 &&
      static_cast<size_t>(m.scales.shape(1)) == m.cols / m.group_size && rank_ok) {
    static const auto kernel =
        kernels::Make("affine_q8_g64_direct_matmul", {"x", "packed", "scales", "biases"}, {"y"});
    const int rows = static_cast<int>(m.rows), cols = static_cast<int>(m.cols);
    const int token_count = static_cast<int>(x.size() / m.cols);
    return Single(kernel({x, m.packed_weight, m.scales, *m.biases}, {OutputShapeForInput(x, m.rows)}, {x.dtype()},
                         {32, rows, token_count}, {32, 1, 1},
                         {{"T", x.dtype()},
                          {"Rows", rows},
                          {"Cols", cols},
                          {"Groups", static_cast<int>(m.cols / m.group_size)},
                          {"Tokens", token_count}},
                         std::nullopt, false, {}),
                  "Affine Q8 group64 direct matmul Metal kernel returned unexpected output count");
  }
  // 2. Tail split.
  const bool split_weight =
      (m.mode == "affine" && m.group_size == 64 && m.bits == 8) || (IsMxfp(m.mode) && TailSplitMxfp());
  if (split_weight && TailSplit() && CanUseMetalFastKernel() && rank_ok) {
    const uint64_t block = QuantizedMatmulTailSplitBlock();
    const uint64_t t = static_cast<uint64_t>(tokens);
    if (t > block && t % block != 0 && t % block <= TailSplitMaxTail()) {
      const int64_t h = static_cast<int64_t>(block * (t / block));
      if (h == 0 || tokens - h == 0) throw std::runtime_error("Tail-split quantized matmul received an invalid token split");
      const mx::array head = RunMlxQuantizedMatmul(SliceMatmulTokenRange(x, 0, static_cast<int>(h)), m, {});
      const mx::array tail =
          RunMlxQuantizedMatmul(SliceMatmulTokenRange(x, static_cast<int>(h), static_cast<int>(tokens)), m, {});
      return TailSplitConcat(head, tail, TokenAxis(x));
    }
  }
  // 3. Token chunking of microscaling products.
  const uint64_t chunk = TokenChunk();
  if (chunk != 0 && IsMxfp(m.mode) && rank_ok && static_cast<uint64_t>(tokens) > chunk &&
      (TokenChunkMax() == 0 || TokenChunkMax() >= static_cast<uint64_t>(tokens))) {
    const std::vector<mx::Stream>& streams = QuantizedMatmulTokenChunkStreams();
    std::vector<mx::array> parts;
    parts.reserve(static_cast<size_t>((static_cast<uint64_t>(tokens) + chunk - 1) / chunk));
    for (uint64_t i = 0, begin = 0; begin < static_cast<uint64_t>(tokens); ++i, begin += chunk) {
      const int b = static_cast<int>(begin);
      const int e = static_cast<int>(std::min<uint64_t>(tokens, begin + chunk));
      if (streams.empty()) {
        parts.push_back(RunMlxQuantizedMatmul(SliceMatmulTokenRange(x, b, e), m, {}));
      } else {
        const mx::Stream& s = streams[i % streams.size()];
        parts.push_back(RunMlxQuantizedMatmul(SliceMatmulTokenRange(x, b, e, s), m, s));
      }
    }
    return mx::concatenate(std::move(parts), TokenAxis(x));
  }
  return RunMlxQuantizedMatmul(x, m, {});
}

mx::array RunExactQ8_0MetalKernel(const mx::array& m, const weights::LlamaQ8_0Matrix& q8, const mx::Shape& out_shape) {
  static const auto kernel = kernels::Make("exact_gguf_q8_0_matmul", {"x", "blocks"}, {"y"});
  const int rows = static_cast<int>(q8.rows), cols = static_cast<int>(q8.cols);
  return Single(kernel({m, q8.blocks}, {out_shape}, {m.dtype()}, {32, rows, static_cast<int>(m.size() / q8.cols)},
                       {32, 1, 1},
                       {{"InT", m.dtype()},
                        {"OutT", m.dtype()},
                        {"Rows", rows},
                        {"Cols", cols},
                        {"Groups", static_cast<int>(q8.cols / q8.block_size)},
                        {"BlockBytes", static_cast<int>(q8.block_bytes)}},
                       std::nullopt, false, {}),
                "Exact Q8_0 Metal kernel returned unexpected output count");
}

mx::array RunExactQ8_0MetalMatrixKernel(const mx::array& m, const weights::LlamaQ8_0Matrix& q8,
                                        const mx::Shape& out_shape) {
  static const auto kernel = kernels::Make("exact_gguf_q8_0_matmul_mm", {"x", "blocks"}, {"y"});
  const int rows = static_cast<int>(q8.rows), cols = static_cast<int>(q8.cols);
  const int tokens = static_cast<int>(m.size() / q8.cols);
  return Single(kernel({m, q8.blocks}, {out_shape}, {m.dtype()}, {128 * ((tokens + 15) / 16), (rows + 63) / 64, 1},
                       {128, 1, 1},
                       {{"InT", m.dtype()},
                        {"OutT", m.dtype()},
                        {"Rows", rows},
                        {"Cols", cols},
                        {"Groups", static_cast<int>(q8.cols / q8.block_size)},
                        {"BlockBytes", static_cast<int>(q8.block_bytes)},
                        {"Tokens", tokens}},
                       std::nullopt, false, {}),
                "Exact Q8_0 Metal matrix kernel returned unexpected output count");
}

bool ValidKQuant(const weights::LlamaQ4KMatrix& k, const AffineQuantizedMatrix& m) {
  size_t per_block = 0, bytes = 0;
  if (k.quant_type == "q4_0") per_block = 32, bytes = 18;
  else if (k.quant_type == "q4_1") per_block = 32, bytes = 20;
  else if (k.quant_type == "q4_K") per_block = 256, bytes = 144;
  else if (k.quant_type == "q5_K") per_block = 256, bytes = 176;
  else if (k.quant_type == "q6_K") per_block = 256, bytes = 210;
  else return false;
  if (k.rows != m.rows || k.cols != m.cols || k.block_size != per_block || k.block_bytes != bytes) return false;
  if (m.cols % per_block != 0) return false;
  const mx::array& b = k.blocks;
  return b.dtype() == mx::uint8 && b.ndim() == 3 && static_cast<size_t>(b.shape(0)) == m.rows &&
         static_cast<size_t>(b.shape(1)) == m.cols / per_block && static_cast<size_t>(b.shape(2)) == bytes;
}

}  // namespace

QuantizedLinearProjection::QuantizedLinearProjection(AffineQuantizedMatrix matrix, std::optional<mx::array> bias,
                                                     std::string name)
    : matrix_(std::move(matrix)), bias_(std::move(bias)), name_(std::move(name)) {
  const AffineQuantizedMatrix& m = matrix_;
  if (m.rows == 0 || m.cols == 0) throw std::runtime_error("QuantizedLinearProjection matrix must be non-empty");
  if (m.group_size == 0 || m.bits == 0) throw std::runtime_error("QuantizedLinearProjection quantization config must be non-zero");
  if (m.cols % m.group_size != 0) throw std::runtime_error("QuantizedLinearProjection cols must be divisible by group_size");
  if (m.packed_weight.ndim() != 2 || m.scales.ndim() != 2) {
    throw std::runtime_error("QuantizedLinearProjection expects rank-2 packed weight and scales");
  }
  if (static_cast<size_t>(m.packed_weight.shape(0)) != m.rows ||
      static_cast<size_t>(m.packed_weight.shape(1)) != m.cols * m.bits / 32) {
    throw std::runtime_error("QuantizedLinearProjection packed_weight shape mismatch");
  }
  if (static_cast<size_t>(m.scales.shape(0)) != m.rows || static_cast<size_t>(m.scales.shape(1)) != m.cols / m.group_size) {
    throw std::runtime_error("QuantizedLinearProjection scales shape mismatch");
  }
  if (m.biases && (m.biases->ndim() != 2 || m.biases->shape() != m.scales.shape())) {
    throw std::runtime_error("QuantizedLinearProjection quantization biases shape mismatch");
  }
  if (m.q8_0_blocks) {
    const weights::LlamaQ8_0Matrix& q = *m.q8_0_blocks;
    const mx::array& b = q.blocks;
    if (q.rows != m.rows || q.cols != m.cols || q.block_size != m.group_size || q.block_bytes != 34 ||
        b.dtype() != mx::uint8 || b.ndim() != 3 || static_cast<size_t>(b.shape(0)) != m.rows ||
        static_cast<size_t>(b.shape(1)) != m.cols / m.group_size || b.shape(2) != 34) {
      throw std::runtime_error("QuantizedLinearProjection llama Q8_0 block shape mismatch");
    }
  }
  if (m.k_quant_blocks && !ValidKQuant(*m.k_quant_blocks, m)) {
    throw std::runtime_error("QuantizedLinearProjection llama block-quant shape mismatch");
  }
  if (bias_ && (bias_->ndim() != 1 || static_cast<size_t>(bias_->shape(0)) != m.rows)) {
    throw std::runtime_error("QuantizedLinearProjection output bias shape mismatch");
  }
}

mx::array QuantizedLinearProjection::Forward(const mx::array& x) const {
  const AffineQuantizedMatrix& m = matrix_;
  if (x.ndim() == 0) throw std::runtime_error("QuantizedLinearProjection input must have at least one dimension");
  if (static_cast<size_t>(x.shape(-1)) != m.cols) {
    throw std::runtime_error("QuantizedLinearProjection input hidden size does not match in_features");
  }
  const mx::Dtype xt = x.dtype();
  bool keep;
  if (m.exact_gguf_q8_0 && Q8_0PreserveActivationDtype() && IsHalf(xt)) {
    keep = true;
  } else if (AffinePreserveActivationDtype() && m.mode == "affine" && IsHalf(xt) && m.scales.dtype() == xt &&
             (!m.biases || m.biases->dtype() == xt)) {
    keep = true;
  } else if (m.mode == "affine") {
    keep = false;
  } else {
    keep = IsHalf(xt);
  }
  bool forced = false;
  if (IsMxfp(m.mode) && xt == mx::float32 && MxfpForceLowPrecision()) {
    if (MxfpRejectFloat32()) {
      throw std::runtime_error("MXFP quantized projection received float32 activation before low-precision guard: " +
                               (name_.empty() ? std::string("<unnamed>") : name_));
    }
    forced = true;
  }
  mx::array operand = keep || xt == mx::float32 ? x : mx::astype(x, mx::float32);
  if (forced) operand = mx::astype(x, mx::bfloat16);
  const mx::Dtype target = forced ? mx::bfloat16 : xt;

  const bool exact_q8 = m.exact_gguf_q8_0 && m.q8_0_blocks && m.group_size == 32 && m.bits == 8 && m.mode == "affine" &&
                        IsHalf(operand.dtype());
  mx::array y = [&] {
    if (Q8_0MetalMm() && exact_q8 && CanUseMetalFastKernel() && operand.size() / m.cols >= 9 && m.cols >= 2 * m.rows) {
      return RunExactQ8_0MetalMatrixKernel(operand, *m.q8_0_blocks, OutputShapeForInput(operand, m.rows));
    }
    if (Q8_0Metal() && exact_q8 && CanUseMetalFastKernel()) {
      return RunExactQ8_0MetalKernel(operand, *m.q8_0_blocks, OutputShapeForInput(operand, m.rows));
    }
    return RunMaybeTokenChunkedMlxQuantizedMatmul(operand, m);
  }();
  if (y.dtype() != target) y = mx::astype(y, target);
  if (bias_) {
    const mx::array b = bias_->dtype() == target ? *bias_ : mx::astype(*bias_, target);
    y = mx::add(y, b);
    if (y.dtype() != target) y = mx::astype(y, target);
  }
  return y;
}

mx::array QuantizedLinearProjection::DequantizeWeight(mx::Dtype dtype) const {
  return mx::dequantize(matrix_.packed_weight, matrix_.scales, matrix_.biases, static_cast<int>(matrix_.group_size),
                        static_cast<int>(matrix_.bits), matrix_.mode, std::nullopt, dtype);
}

std::vector<mx::array> QuantizedLinearProjection::ParameterArrays() const {
  std::vector<mx::array> out{matrix_.packed_weight, matrix_.scales};
  if (matrix_.biases) out.push_back(*matrix_.biases);
  if (matrix_.q8_0_blocks) out.push_back(matrix_.q8_0_blocks->blocks);
  if (matrix_.k_quant_blocks) out.push_back(matrix_.k_quant_blocks->blocks);
  if (bias_) out.push_back(*bias_);
  return out;
}

}  // namespace vez::nn
