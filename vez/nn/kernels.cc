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
#include <optional>
#include <stdexcept>

#include "cblas.h"
#include "mlx/device.h"

namespace vez::nn::kernels {
namespace mx = mlx::core;
namespace fast = mlx::core::fast;

namespace {

// Elements [offset, offset + n) of a buffer as float, and back: a plain copy for float32.
void ReadRow(const FloatReader& r, int64_t offset, float* out, int64_t n) {
  if (r.type == mx::float32) {
    std::memcpy(out, static_cast<const float*>(r.data) + offset, sizeof(float) * n);
    return;
  }
  for (int64_t i = 0; i < n; ++i) out[i] = r(offset + i);
}

void WriteRow(const FloatWriter& w, int64_t offset, const float* values, int64_t n) {
  if (w.type == mx::float32) {
    std::memcpy(static_cast<float*>(w.data) + offset, values, sizeof(float) * n);
    return;
  }
  for (int64_t i = 0; i < n; ++i) w(offset + i, values[i]);
}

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

// ---- gated delta-state update ----

// sigmoid and exp(−exp_a_log·softplus(x + dt_bias)), each written so no exp overflows.
void GatedDeltaBetaDecay(fast::KernelCall& call) {
  const int64_t n = call.template_int("N");
  const int hv = call.template_int("Hv");
  const FloatReader x_in = Reader(call.input("decay_input")), u_in = Reader(call.input("update_gate_input"));
  const FloatReader dt_bias = Reader(call.input("dt_bias")), exp_a_log = Reader(call.input("exp_a_log"));
  FloatWriter beta = Writer(call.output("beta"));
  float* decay = call.output("decay").data<float>();
#pragma omp parallel for schedule(static) if (n > (1 << 16))
  for (int64_t i = 0; i < n; ++i) {
    const int64_t h = i % hv;
    beta(i, StableSigmoid(u_in(i)));
    const float x = x_in(i) + dt_bias(h);
    const float softplus = x > 0 ? x + std::log1p(std::exp(-x)) : std::log1p(std::exp(x));
    decay[i] = std::exp(-exp_a_log(h) * softplus);
  }
}

// The sum a SIMD group of 32 lanes forms when lane l holds the partial sum of entries
// [l·P, l·P + P) of a row.
float LaneSum(const float* a, const float* b, int dk) {
  const int per_lane = dk / 32;
  float total = 0;
  for (int l = 0; l < 32; ++l) {
    float part = 0;
    for (int i = l * per_lane; i < (l + 1) * per_lane; ++i) part += a[i] * b[i];
    total += part;
  }
  return total;
}

float LaneSumSquares(const float* a, int dk) { return LaneSum(a, a, dk); }

// The step kernel family: one (sequence, value head) at a time, all of its Dv state rows held as
// float over the whole token range, as each SIMD group keeps its row in registers.
struct GatedDeltaStepVariant {
  bool masked = false;
  bool history = false;
  bool packed = false;
  bool raw = false;
};

void GatedDeltaStep(fast::KernelCall& call, GatedDeltaStepVariant variant) {
  const int dk = call.template_int("Dk"), dv = call.template_int("Dv");
  const int hk = call.template_int("Hk"), hv = call.template_int("Hv");
  const int64_t rows = std::get<2>(call.grid) / hv;
  const int group = hv / hk;
  const FloatReader q = Reader(call.input(variant.raw ? "q_raw" : "q"));
  const FloatReader k = Reader(call.input(variant.raw ? "k_raw" : "k"));
  const FloatReader v = Reader(call.input("v"));
  const FloatReader g = Reader(call.input(variant.raw ? "decay" : "g")), beta = Reader(call.input("beta"));
  const FloatReader state_in = Reader(call.input("state_in"));
  const int32_t* mask = variant.masked ? call.input("mask").data<int32_t>() : nullptr;
  const int32_t* cu = variant.packed ? call.input("cu_seqlens").data<int32_t>() : nullptr;
  const int64_t T = variant.packed ? 0 : call.input("T").item<int32_t>();
  FloatWriter y = Writer(call.output("y")), state_out = Writer(call.output("state_out"));
  std::optional<FloatWriter> history;
  if (variant.history) history = Writer(call.output("state_history"));
  const int64_t row_size = static_cast<int64_t>(dv) * dk;
#pragma omp parallel
  {
    std::vector<float> s(static_cast<size_t>(row_size)), qt(dk), kt(dk);
#pragma omp for schedule(dynamic, 1)
    for (int64_t n = 0; n < rows * hv; ++n) {
      const int64_t b = n / hv, h = n % hv, kh = h / group;
      ReadRow(state_in, n * row_size, s.data(), row_size);
      const int64_t first = variant.packed ? cu[b] : b * T, last = variant.packed ? cu[b + 1] : (b + 1) * T;
      for (int64_t t = first; t < last; ++t) {  // t: the global token index
        const int64_t out_base = (t * hv + h) * dv;
        const bool keep = !mask || mask[t] != 0;
        if (keep) {
          ReadRow(q, (t * hk + kh) * dk, qt.data(), dk);
          ReadRow(k, (t * hk + kh) * dk, kt.data(), dk);
          if (variant.raw) {
            const float q_scale = 1.0f / std::sqrt(LaneSumSquares(qt.data(), dk) / dk + 1.0e-6f) / dk;
            const float k_scale =
                1.0f / std::sqrt(LaneSumSquares(kt.data(), dk) / dk + 1.0e-6f) / std::sqrt(static_cast<float>(dk));
            for (int i = 0; i < dk; ++i) {
              qt[i] *= q_scale;
              kt[i] *= k_scale;
            }
          }
          const float decay = g(t * hv + h), write = beta(t * hv + h);
          for (int r = 0; r < dv; ++r) {
            float* row = s.data() + static_cast<int64_t>(r) * dk;
            for (int i = 0; i < dk; ++i) row[i] *= decay;
            const float delta = (v(out_base + r) - LaneSum(row, kt.data(), dk)) * write;
            for (int i = 0; i < dk; ++i) row[i] += kt[i] * delta;
            y(out_base + r, LaneSum(row, qt.data(), dk));
          }
        } else {
          for (int r = 0; r < dv; ++r) y(out_base + r, 0.0f);
        }
        if (history) WriteRow(*history, (t * hv + h) * row_size, s.data(), row_size);
      }
      WriteRow(state_out, n * row_size, s.data(), row_size);
    }
  }
}

// The chunk kernels run one (batch, head) pair per thread; their products go through single-
// threaded BLAS calls inside that loop (the library runs serially inside a parallel region).

// Forward substitution in one pair's 64 x 64 lower-triangular system, all D right-hand columns.
void GatedDeltaChunkSolve(fast::KernelCall& call) {
  const int cs = call.template_int("CS"), d = call.template_int("D");
  const int pairs = std::get<1>(call.grid);
  const float* lhs = call.input("lhs").data<float>();
  const float* rhs = call.input("rhs").data<float>();
  float* delta = call.output("delta").data<float>();
#pragma omp parallel for schedule(static)
  for (int n = 0; n < pairs; ++n) {
    const int64_t block = int64_t{n} * cs * d;
    std::memcpy(delta + block, rhs + block, sizeof(float) * cs * d);
    cblas_strsm(CblasRowMajor, CblasLeft, CblasLower, CblasNoTrans, CblasNonUnit, cs, d, 1.0f,
                lhs + int64_t{n} * cs * cs, cs, delta + block, d);
  }
}

// y[t] = e^{G_t}·(S q_t) + Σ_i Dm[t, i]·(q_t·k_i)·delta_i.
void GatedDeltaChunkOutput(fast::KernelCall& call) {
  const int cs = call.template_int("CS"), d = call.template_int("D");
  const int pairs = std::get<2>(call.grid);
  const float* dm = call.input("decay_mask").data<float>();
  const float* qk = call.input("qk").data<float>();
  const float* delta = call.input("delta").data<float>();
  const float* e = call.input("exp_cumsum").data<float>();
  const float* sq = call.input("state_query").data<float>();
  float* y = call.output("y").data<float>();
#pragma omp parallel
  {
    std::vector<float> weights(static_cast<size_t>(cs) * cs);
#pragma omp for schedule(static)
    for (int n = 0; n < pairs; ++n) {
      const int64_t square = int64_t{n} * cs * cs, block = int64_t{n} * cs * d;
      for (int64_t i = 0; i < int64_t{cs} * cs; ++i) weights[i] = dm[square + i] * qk[square + i];
      for (int t = 0; t < cs; ++t) {
        const float scale = e[int64_t{n} * cs + t];
        for (int col = 0; col < d; ++col) y[block + int64_t{t} * d + col] = scale * sq[block + int64_t{t} * d + col];
      }
      cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, cs, d, cs, 1.0f, weights.data(), cs, delta + block, d, 1.0f,
                  y + block, d);
    }
  }
}

// S' = e^{G_last}·S + Σ_i delta_i ⊗ w_i.
void GatedDeltaChunkState(fast::KernelCall& call) {
  const int cs = call.template_int("CS"), d = call.template_int("D");
  const int pairs = std::get<2>(call.grid);
  const float* state = call.input("state").data<float>();
  const float* decay = call.input("state_decay").data<float>();
  const float* delta = call.input("delta").data<float>();
  const float* w = call.input("weighted_keys").data<float>();
  float* out = call.output("state_out").data<float>();
#pragma omp parallel for schedule(static)
  for (int n = 0; n < pairs; ++n) {
    const int64_t square = int64_t{n} * d * d, block = int64_t{n} * cs * d;
    for (int64_t i = 0; i < int64_t{d} * d; ++i) out[square + i] = state[square + i] * decay[n];
    cblas_sgemm(CblasRowMajor, CblasTrans, CblasNoTrans, d, d, cs, 1.0f, delta + block, d, w + block, d, 1.0f,
                out + square, d);
  }
}

// ---- causal depthwise convolution ----

// history[b, t, p, c] = window[b, t + 1 + p, c]: a gather, copied in the window's type.
void CausalConv1dStateHistory(fast::KernelCall& call) {
  const int64_t total = call.template_int("Total");
  const int64_t T = call.template_int("T"), P = call.template_int("P"), C = call.template_int("C");
  const mx::array& window = call.input("conv_input");
  mx::array& history = call.output("state_history");
  const size_t item = window.itemsize();
  const char* in = window.data<char>();
  char* out = history.data<char>();
  // Rows of C contiguous elements move together.
#pragma omp parallel for schedule(static) if (total > (1 << 16))
  for (int64_t row = 0; row < total / C; ++row) {
    const int64_t p = row % P, t = (row / P) % T, b = row / (P * T);
    std::memcpy(out + row * C * item, in + ((b * (T + P) + t + 1 + p) * C) * item, C * item);
  }
}

// ---- linear-attention query/key preparation ----

// One SIMD group per (batch, step, head) row: both rows RMS-normalised in float, queries scaled
// by 1/Dk and keys by 1/√Dk, rounded once to the input type.
void LinearAttentionPrepareQk(fast::KernelCall& call) {
  const int dk = call.template_int("Dk");
  const int64_t rows = int64_t{std::get<1>(call.grid)} * std::get<2>(call.grid);
  const std::vector<float> q = ToFloat(call.input("q_raw")), k = ToFloat(call.input("k_raw"));
  FloatWriter q_out = Writer(call.output("q_prepared")), k_out = Writer(call.output("k_prepared"));
#pragma omp parallel for schedule(static) if (rows > 256)
  for (int64_t row = 0; row < rows; ++row) {
    const float* qr = q.data() + row * dk;
    const float* kr = k.data() + row * dk;
    const float q_scale = 1.0f / std::sqrt(LaneSumSquares(qr, dk) / dk + 1e-6f) / dk;
    const float k_scale = 1.0f / std::sqrt(LaneSumSquares(kr, dk) / dk + 1e-6f) / std::sqrt(static_cast<float>(dk));
    for (int i = 0; i < dk; ++i) {
      q_out(row * dk + i, qr[i] * q_scale);
      k_out(row * dk + i, kr[i] * k_scale);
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
    fast::register_kernel("gated_delta_beta_decay", GatedDeltaBetaDecay);
    const std::pair<const char*, GatedDeltaStepVariant> steps[] = {
        {"gated_delta_step", {}},
        {"gated_delta_step_masked", {.masked = true}},
        {"gated_delta_step_with_state_history", {.history = true}},
        {"gated_delta_step_masked_with_state_history", {.masked = true, .history = true}},
        {"gated_delta_packed_prepared", {.packed = true}},
        {"gated_delta_packed_prepared_with_state_history", {.history = true, .packed = true}},
        {"gated_delta_projected_raw_qk_step", {.raw = true}},
        {"gated_delta_projected_raw_qk_step_masked", {.masked = true, .raw = true}},
    };
    for (const auto& [name, variant] : steps) {
      fast::register_kernel(name, [variant](fast::KernelCall& call) { GatedDeltaStep(call, variant); });
    }
    fast::register_kernel("gated_delta_chunk_solve_lower_64", GatedDeltaChunkSolve);
    fast::register_kernel("gated_delta_chunk_output_64", GatedDeltaChunkOutput);
    fast::register_kernel("gated_delta_chunk_state_64", GatedDeltaChunkState);
    fast::register_kernel("causal_depthwise_conv1d_state_history", CausalConv1dStateHistory);
    fast::register_kernel("linear_attention_prepare_qk", LinearAttentionPrepareQk);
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
