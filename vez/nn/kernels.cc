// CPU bodies of the layers' kernels. Each loop follows its kernel's arithmetic: the sums a SIMD
// group forms are formed in float here too, half(s·q) weights are rounded to half where the
// kernel stores them as half, and results are rounded once to the output type.
#include "vez/nn/kernels.h"

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <stdexcept>

#include "mlx/device.h"

namespace vez::nn::kernels {
namespace mx = mlx::core;
namespace fast = mlx::core::fast;

namespace {

// Reads element i of a float16, bfloat16 or float32 buffer as float.
struct FloatReader {
  const void* data;
  mx::Dtype type;
  float operator()(int64_t i) const {
    switch (type.val) {
      case mx::Dtype::Val::float16: return static_cast<float>(static_cast<const mx::float16_t*>(data)[i]);
      case mx::Dtype::Val::bfloat16: return static_cast<float>(static_cast<const mx::bfloat16_t*>(data)[i]);
      case mx::Dtype::Val::float32: return static_cast<const float*>(data)[i];
      default: throw std::invalid_argument("kernel input must be float16, bfloat16 or float32");
    }
  }
};

FloatReader Reader(const mx::array& a) { return FloatReader{a.data<void>(), a.dtype()}; }

// Writes element i of a float16, bfloat16 or float32 buffer, rounding once.
struct FloatWriter {
  void* data;
  mx::Dtype type;
  void operator()(int64_t i, float v) const {
    switch (type.val) {
      case mx::Dtype::Val::float16: static_cast<mx::float16_t*>(data)[i] = mx::float16_t(v); break;
      case mx::Dtype::Val::bfloat16: static_cast<mx::bfloat16_t*>(data)[i] = mx::bfloat16_t(v); break;
      case mx::Dtype::Val::float32: static_cast<float*>(data)[i] = v; break;
      default: throw std::invalid_argument("kernel output must be float16, bfloat16 or float32");
    }
  }
};

FloatWriter Writer(mx::array& a) { return FloatWriter{a.data<void>(), a.dtype()}; }

// Rows of x as float, converted once (the kernels read each activation many times).
std::vector<float> ToFloat(const mx::array& a) {
  const FloatReader r = Reader(a);
  std::vector<float> out(a.size());
  for (size_t i = 0; i < out.size(); ++i) out[i] = r(static_cast<int64_t>(i));
  return out;
}

float RoundHalf(float v) { return static_cast<float>(mx::float16_t(v)); }

float Q8BlockScale(const uint8_t* block) {
  uint16_t bits;
  std::memcpy(&bits, block, 2);
  return static_cast<float>(mx::float16_t::from_bits(bits));
}

// Overflow-free sigmoid: exp is only taken of a non-positive argument.
float StableSigmoid(float v) {
  if (v >= 0) return 1.0f / (1.0f + std::exp(-v));
  const float e = std::exp(v);
  return e / (1.0f + e);
}

float GateValue(float g, int activation) { return activation == 1 ? g * StableSigmoid(g) : StableSigmoid(g); }

// One SIMD group per (row, token): float(x) · (s · q) summed over the row's blocks.
void ExactQ8_0Matmul(fast::KernelCall& call) {
  const int rows = call.template_int("Rows"), cols = call.template_int("Cols");
  const int groups = call.template_int("Groups"), block_bytes = call.template_int("BlockBytes");
  const int tokens = std::get<2>(call.grid);
  const std::vector<float> x = ToFloat(call.input("x"));
  const uint8_t* blocks = call.input("blocks").data<uint8_t>();
  FloatWriter y = Writer(call.output("y"));
#pragma omp parallel for schedule(static)
  for (int row = 0; row < rows; ++row) {
    for (int t = 0; t < tokens; ++t) {
      float acc = 0;
      for (int g = 0; g < groups; ++g) {
        const uint8_t* block = blocks + (static_cast<int64_t>(row) * groups + g) * block_bytes;
        const float s = Q8BlockScale(block);
        const float* xr = x.data() + static_cast<int64_t>(t) * cols + g * 32;
        float part = 0;
        for (int l = 0; l < 32; ++l) part += xr[l] * (s * static_cast<float>(static_cast<int8_t>(block[2 + l])));
        acc += part;
      }
      y(static_cast<int64_t>(t) * rows + row, acc);
    }
  }
}

// Tiles of 64 rows by 16 tokens: weights dequantised to half(s·q), activations rounded to half,
// products accumulated in float.
void ExactQ8_0MatmulTiled(fast::KernelCall& call) {
  const int rows = call.template_int("Rows"), cols = call.template_int("Cols");
  const int groups = call.template_int("Groups"), block_bytes = call.template_int("BlockBytes");
  const int tokens = call.template_int("Tokens");
  std::vector<float> x = ToFloat(call.input("x"));
  for (float& v : x) v = RoundHalf(v);
  const uint8_t* blocks = call.input("blocks").data<uint8_t>();
  FloatWriter y = Writer(call.output("y"));
  const int row_tiles = (rows + 63) / 64;
#pragma omp parallel
  {
    std::vector<float> w(static_cast<size_t>(cols));
#pragma omp for schedule(dynamic, 1)
    for (int tile = 0; tile < row_tiles; ++tile) {
      for (int row = tile * 64; row < std::min(rows, tile * 64 + 64); ++row) {
        for (int g = 0; g < groups; ++g) {
          const uint8_t* block = blocks + (static_cast<int64_t>(row) * groups + g) * block_bytes;
          const float s = Q8BlockScale(block);
          for (int l = 0; l < 32; ++l) w[g * 32 + l] = RoundHalf(s * static_cast<float>(static_cast<int8_t>(block[2 + l])));
        }
        for (int t = 0; t < tokens; ++t) {
          const float* xr = x.data() + static_cast<int64_t>(t) * cols;
          float acc = 0;
          for (int k = 0; k < cols; ++k) acc += w[k] * xr[k];
          y(static_cast<int64_t>(t) * rows + row, acc);
        }
      }
    }
  }
}

// One SIMD group per (row, token) over 8-bit group-64 affine weights read as bytes.
void AffineQ8G64DirectMatmul(fast::KernelCall& call) {
  const int rows = call.template_int("Rows"), cols = call.template_int("Cols");
  const int groups = call.template_int("Groups"), tokens = call.template_int("Tokens");
  const std::vector<float> x = ToFloat(call.input("x"));
  const uint8_t* packed = reinterpret_cast<const uint8_t*>(call.input("packed").data<uint32_t>());
  const FloatReader scales = Reader(call.input("scales"));
  const FloatReader biases = Reader(call.input("biases"));
  FloatWriter y = Writer(call.output("y"));
#pragma omp parallel for schedule(static)
  for (int row = 0; row < rows; ++row) {
    for (int t = 0; t < tokens; ++t) {
      float acc = 0;
      for (int g = 0; g < groups; ++g) {
        const float s = scales(static_cast<int64_t>(row) * groups + g);
        const float b = biases(static_cast<int64_t>(row) * groups + g);
        const uint8_t* wq = packed + static_cast<int64_t>(row) * cols + g * 64;
        const float* xr = x.data() + static_cast<int64_t>(t) * cols + g * 64;
        for (int l = 0; l < 64; ++l) acc += xr[l] * (s * static_cast<float>(wq[l]) + b);
      }
      y(static_cast<int64_t>(t) * rows + row, acc);
    }
  }
}

// Joins head and tail along the token axis.
void TailSplitConcat(fast::KernelCall& call) {
  const int64_t output_size = call.template_int("OutputSize");
  const int64_t features = call.template_int("Features");
  const int64_t head_tokens = call.template_int("HeadTokens"), tail_tokens = call.template_int("TailTokens");
  const int64_t total_tokens = call.template_int("TotalTokens");
  const mx::array& head = call.input("head");
  const mx::array& tail = call.input("tail");
  mx::array& out = call.output("output");
  const FloatReader h = Reader(head), tl = Reader(tail);
  FloatWriter o = Writer(out);
#pragma omp parallel for schedule(static) if (output_size > (1 << 16))
  for (int64_t idx = 0; idx < output_size; ++idx) {
    const int64_t feature = idx % features, k = idx / features;
    const int64_t token = k % total_tokens, batch = k / total_tokens;
    if (token < head_tokens) {
      o(idx, h((batch * head_tokens + token) * features + feature));
    } else {
      o(idx, tl((batch * tail_tokens + token - head_tokens) * features + feature));
    }
  }
}

void StandaloneSilu(fast::KernelCall& call) {
  const int64_t n = call.template_int("N");
  const FloatReader in = Reader(call.input("input"));
  FloatWriter out = Writer(call.output("output"));
#pragma omp parallel for schedule(static) if (n > (1 << 16))
  for (int64_t i = 0; i < n; ++i) {
    const float v = in(i);
    out(i, v * StableSigmoid(v));
  }
}

void GatedActivation(fast::KernelCall& call) {
  const int64_t n = call.template_int("N");
  const int activation = call.template_int("GateActivation");
  const FloatReader gate = Reader(call.input("gate")), value = Reader(call.input("value"));
  FloatWriter out = Writer(call.output("output"));
#pragma omp parallel for schedule(static) if (n > (1 << 16))
  for (int64_t i = 0; i < n; ++i) out(i, GateValue(gate(i), activation) * value(i));
}

void SplitGatedActivation(fast::KernelCall& call) {
  const int64_t n = call.template_int("N");
  const int64_t width = call.template_int("GateWidth");
  const int activation = call.template_int("GateActivation");
  const FloatReader fused = Reader(call.input("fused"));
  FloatWriter out = Writer(call.output("output"));
#pragma omp parallel for schedule(static) if (n > (1 << 16))
  for (int64_t i = 0; i < n; ++i) {
    const int64_t column = i % width, row = i / width;
    const int64_t k = row * 2 * width + column;
    out(i, GateValue(fused(k), activation) * fused(k + width));
  }
}

// One (token, query head) per threadgroup: causal softmax attention over the token's own
// sequence, in blocks of BK keys with a running maximum and sum (online softmax).
void PackedCausalAttentionRow(fast::KernelCall& call) {
  const int d = call.template_int("D"), hq = call.template_int("Hq"), hkv = call.template_int("Hkv");
  const int gqa = call.template_int("Gqa"), bk = call.template_int("BK");
  const int64_t rows = std::get<2>(call.grid);
  const int64_t tokens = rows / hq;
  const FloatReader q = Reader(call.input("q")), k = Reader(call.input("k")), v = Reader(call.input("v"));
  const int32_t* cu = call.input("cu_seqlens").data<int32_t>();
  const int32_t* row_map = call.input("row_map").data<int32_t>();
  const float scale = call.input("scale").item<float>();
  FloatWriter out = Writer(call.output("out"));
  constexpr float kLowest = -3.4028234663852886e38f;
#pragma omp parallel
  {
    std::vector<float> qc(static_cast<size_t>(d)), acc(static_cast<size_t>(d)), scores(static_cast<size_t>(bk)),
        probs(static_cast<size_t>(bk));
#pragma omp for schedule(dynamic, 4)
    for (int64_t n = 0; n < rows; ++n) {
      const int64_t t = n / hq, h = n % hq;
      if (t >= tokens) continue;
      const int64_t s = row_map[2 * t], p = row_map[2 * t + 1];
      const int64_t start = cu[s];
      const int64_t kvh = h / gqa;
      const int64_t limit = p + 1;
      for (int i = 0; i < d; ++i) qc[i] = q((t * hq + h) * d + i);
      std::fill(acc.begin(), acc.end(), 0.0f);
      float row_max = kLowest, row_sum = 0;
      for (int64_t b = 0; b < limit; b += bk) {
        float tile_max = kLowest;
        for (int l = 0; l < bk; ++l) {
          const int64_t j = b + l;
          float score = kLowest;
          if (j < limit) {
            const int64_t base = ((start + j) * hkv + kvh) * d;
            float dot = 0;
            // Each group of 32 features forms its partial sum first, as one SIMD group does.
            for (int g = 0; g < d; g += 32) {
              float part = 0;
              for (int i = g; i < g + 32; ++i) part += qc[i] * k(base + i);
              dot += part;
            }
            score = dot * scale;
          }
          scores[l] = score;
          tile_max = std::max(tile_max, score);
        }
        const float new_max = std::max(row_max, tile_max);
        const float rescale = row_sum == 0 ? 0.0f : std::exp(row_max - new_max);
        float tile_sum = 0;
        for (int l = 0; l < bk; ++l) {
          probs[l] = b + l < limit ? std::exp(scores[l] - new_max) : 0.0f;
          tile_sum += probs[l];
        }
        for (int i = 0; i < d; ++i) {
          float a = acc[i] * rescale;
          for (int l = 0; l < bk && b + l < limit; ++l) a += probs[l] * v(((start + b + l) * hkv + kvh) * d + i);
          acc[i] = a;
        }
        row_sum = row_sum * rescale + tile_sum;
        row_max = new_max;
      }
      for (int i = 0; i < d; ++i) out((t * hq + h) * d + i, acc[i] / row_sum);
    }
  }
}

}  // namespace

void RegisterKernelBodies() {
  static std::once_flag once;
  std::call_once(once, [] {
    fast::register_kernel("exact_gguf_q8_0_matmul", ExactQ8_0Matmul);
    fast::register_kernel("exact_gguf_q8_0_matmul_mm", ExactQ8_0MatmulTiled);
    fast::register_kernel("affine_q8_g64_direct_matmul", AffineQ8G64DirectMatmul);
    fast::register_kernel("tail_split_quantized_matmul_concat", TailSplitConcat);
    fast::register_kernel("standalone_silu_activation", StandaloneSilu);
    fast::register_kernel("gated_activation", GatedActivation);
    fast::register_kernel("split_gated_activation", SplitGatedActivation);
    fast::register_kernel("qwen35_packed_causal_attention_row", PackedCausalAttentionRow);
  });
}

fast::CustomKernelFunction Make(const std::string& name, const std::vector<std::string>& input_names,
                                const std::vector<std::string>& output_names) {
  RegisterKernelBodies();
  return fast::metal_kernel(name, input_names, output_names, /*source=*/"", /*header=*/"",
                            /*ensure_row_contiguous=*/true, /*atomic_outputs=*/false);
}

bool GpuKernelsUsable() {
  return mx::default_device().type == mx::Device::gpu && mx::is_available(mx::Device(mx::Device::gpu));
}

}  // namespace vez::nn::kernels
