// The full-attention decoder layer the inference benchmarks measure against: hidden 2048, 16
// query and 4 key/value heads of 256, MLP 6144, 4-bit affine weights drawn at random.
#pragma once

#include <map>
#include <utility>

#include "mlx/mlx.h"
#include "vez/nn/full_attention.h"

namespace bench_layers {

namespace mx = mlx::core;
using namespace vez::nn;

constexpr int kHidden = 2048, kHeads = 16, kKvHeads = 4, kHeadDim = 256, kInter = 6144;

// A 4-bit matrix of the shape; the random values are drawn once per shape and every further layer
// gets its own copy of them, so each layer's weights sit at their own addresses.
inline LinearProjection Quantized(int out, int in, int seed) {
  static std::map<std::pair<int, int>, vez::weights::AffineQuantizedMatrix> drawn;
  auto it = drawn.find({out, in});
  if (it == drawn.end()) {
    const mx::array w = mx::random::uniform(mx::array(-0.05f), mx::array(0.05f), {out, in}, mx::bfloat16, mx::random::key(seed));
    std::vector<mx::array> q = mx::quantize(w, 64, 4);
    vez::weights::AffineQuantizedMatrix m{q[0], q[1], q[2]};
    m.rows = out, m.cols = in, m.group_size = 64, m.bits = 4, m.mode = "affine";
    it = drawn.emplace(std::make_pair(out, in), std::move(m)).first;
  }
  vez::weights::AffineQuantizedMatrix m = it->second;
  m.packed_weight = mx::copy(m.packed_weight);
  m.scales = mx::copy(m.scales);
  m.biases = mx::copy(*m.biases);
  return LinearProjection(std::move(m), std::nullopt, "");
}

inline RmsNorm Norm(int n) { return RmsNorm(mx::ones({n}, mx::bfloat16), 1e-6f); }

inline FullAttentionDecoderLayer MakeLayer(int seed) {
  const AttentionInputProjectionConfig c{kHeads, kKvHeads, kHeadDim, kHeadDim, kHeadDim, true, 0, 0};
  AttentionInputProjection input(Quantized(kHeads * kHeadDim * 2, kHidden, seed), Quantized(kKvHeads * kHeadDim, kHidden, seed + 1),
                                 Quantized(kKvHeads * kHeadDim, kHidden, seed + 2), c, Norm(kHeadDim), Norm(kHeadDim));
  FullAttentionBlock block(std::move(input),
                           AttentionOutputProjection(Quantized(kHidden, kHeads * kHeadDim, seed + 3), ActivationKind::Sigmoid),
                           1.0f / 16.0f, 1, true);
  DecoderFeedForward ff(Norm(kHidden), GatedMlp(Quantized(kInter, kHidden, seed + 4), Quantized(kInter, kHidden, seed + 5),
                                                Quantized(kHidden, kInter, seed + 6), ActivationKind::Silu));
  return FullAttentionDecoderLayer(Norm(kHidden), std::move(block), std::move(ff));
}

}  // namespace bench_layers
