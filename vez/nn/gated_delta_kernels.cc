// Launchers of the gated delta step kernels and the chunked prefill. The step kernels keep each
// state row in registers over all tokens of a launch; the chunked prefill turns the token
// dependencies inside 64 tokens into dense products and one triangular solve, leaving one
// sequential step per chunk.
#include "vez/nn/gated_delta_kernels.h"

#include <stdexcept>

#include "mlx/mlx.h"
#include "vez/nn/kernels.h"

namespace vez::nn::gated_delta {
namespace mx = mlx::core;

namespace {

constexpr int kChunk = 64;

mx::array Only(std::vector<mx::array> outputs, const char* message) {
  if (outputs.size() != 1) throw std::runtime_error(message);
  return std::move(outputs[0]);
}

mx::array SliceRank4Sequence(const mx::array& x, int start, int stop) {
  return mx::slice(x, {0, start, 0, 0}, {x.shape(0), stop, x.shape(2), x.shape(3)});
}

mx::array SliceRank3Sequence(const mx::array& x, int start, int stop) {
  return mx::slice(x, {0, start, 0}, {x.shape(0), stop, x.shape(2)});
}

enum class SequencePadValue { kZero, kOne };

mx::array PadSequenceToLength(const mx::array& x, int length, SequencePadValue value) {
  if (x.shape(1) == length) return x;
  mx::Shape pad_shape = x.shape();
  pad_shape[1] = length - x.shape(1);
  const mx::array pad = value == SequencePadValue::kZero ? mx::zeros(pad_shape, x.dtype()) : mx::ones(pad_shape, x.dtype());
  return mx::concatenate({x, pad}, 1);
}

// [B, 64, H, D] -> [B·H, 64, D]
mx::array FlattenHeads(const mx::array& x, int B, int T, int H, int D) {
  return mx::reshape(mx::transpose(x, {0, 2, 1, 3}), {B * H, T, D});
}

// [B, 64, H] -> [B·H, 64]
mx::array FlattenHeadScalars(const mx::array& x, int B, int T, int H) {
  return mx::reshape(mx::transpose(x, {0, 2, 1}), {B * H, T});
}

mx::array F32(const mx::array& x) { return x.dtype() == mx::float32 ? x : mx::astype(x, mx::float32); }

mx::array SwapLast(const mx::array& x) { return mx::swapaxes(x, -1, -2); }

}  // namespace

GatedDeltaProjectedOutput RunMetalKernel(const mx::array& queries, const mx::array& keys, const mx::array& values,
                                         const mx::array& decay, const mx::array& beta, const mx::array& state,
                                         const std::optional<mx::array>& mask, bool collect_state_history) {
  static const std::vector<std::string> outputs{"y", "state_out"};
  static const std::vector<std::string> history_outputs{"y", "state_out", "state_history"};
  static const std::vector<std::string> inputs{"q", "k", "v", "g", "beta", "state_in", "T"};
  static const std::vector<std::string> masked_inputs{"q", "k", "v", "g", "beta", "state_in", "mask", "T"};
  static const auto plain = kernels::Make("gated_delta_step", inputs, outputs);
  static const auto history = kernels::Make("gated_delta_step_with_state_history", inputs, history_outputs);
  static const auto masked = kernels::Make("gated_delta_step_masked", masked_inputs, outputs);
  static const auto masked_history =
      kernels::Make("gated_delta_step_masked_with_state_history", masked_inputs, history_outputs);
  const auto& kernel = mask ? (collect_state_history ? masked_history : masked) : (collect_state_history ? history : plain);

  const int B = queries.shape(0), T = queries.shape(1), Hk = queries.shape(2), Dk = queries.shape(3);
  const int Hv = values.shape(2), Dv = values.shape(3);
  std::vector<mx::array> args{queries, keys, values, decay, beta, state};
  if (mask) args.push_back(mask->dtype() == mx::int32 ? *mask : mx::astype(*mask, mx::int32));
  args.push_back(mx::array(T, mx::int32));
  std::vector<mx::Shape> shapes{{B, T, Hv, Dv}, state.shape()};
  std::vector<mx::Dtype> types{queries.dtype(), state.dtype()};
  if (collect_state_history) {
    shapes.push_back({B, T, Hv, Dv, Dk});
    types.push_back(state.dtype());
  }
  auto out = kernel(args, shapes, types, {32, Dv, B * Hv}, {32, 4, 1},
                    {{"InT", queries.dtype()}, {"StT", state.dtype()}, {"Dk", Dk}, {"Dv", Dv}, {"Hk", Hk}, {"Hv", Hv}},
                    std::nullopt, false, {});
  if (out.size() != (collect_state_history ? 3u : 2u)) {
    throw std::runtime_error("GatedDelta metal kernel returned unexpected output count");
  }
  GatedDeltaProjectedOutput result{out[0], out[1], std::nullopt};
  if (collect_state_history) result.state_history = out[2];
  return result;
}

GatedDeltaProjectedOutput RunPackedKernel(const mx::array& queries, const mx::array& keys, const mx::array& values,
                                          const mx::array& decay, const mx::array& beta, const mx::array& state,
                                          const mx::array& cu_seqlens, bool collect_state_history) {
  static const std::vector<std::string> inputs{"q", "k", "v", "g", "beta", "state_in", "cu_seqlens"};
  static const auto plain = kernels::Make("gated_delta_packed_prepared", inputs, {"y", "state_out"});
  static const auto history =
      kernels::Make("gated_delta_packed_prepared_with_state_history", inputs, {"y", "state_out", "state_history"});
  const int N = queries.shape(0), Hk = queries.shape(1), Dk = queries.shape(2);
  const int Hv = values.shape(1), Dv = values.shape(2), M = state.shape(0);
  std::vector<mx::Shape> shapes{{N, Hv, Dv}, state.shape()};
  std::vector<mx::Dtype> types{queries.dtype(), state.dtype()};
  if (collect_state_history) {
    shapes.push_back({N, Hv, Dv, Dk});
    types.push_back(state.dtype());
  }
  auto out = (collect_state_history ? history : plain)(
      {queries, keys, values, decay, beta, state, cu_seqlens}, shapes, types, {32, Dv, M * Hv}, {32, 4, 1},
      {{"InT", queries.dtype()}, {"StT", state.dtype()}, {"Dk", Dk}, {"Dv", Dv}, {"Hk", Hk}, {"Hv", Hv}}, std::nullopt,
      false, {});
  if (out.size() != (collect_state_history ? 3u : 2u)) {
    throw std::runtime_error("GatedDelta packed metal kernel returned unexpected output count");
  }
  GatedDeltaProjectedOutput result{out[0], out[1], std::nullopt};
  if (collect_state_history) result.state_history = out[2];
  return result;
}

GatedDeltaProjectedOutput RunRawQkKernel(const mx::array& raw_queries, const mx::array& raw_keys,
                                         const mx::array& values, const mx::array& beta, const mx::array& decay,
                                         const mx::array& state, const std::optional<mx::array>& mask) {
  static const auto plain = kernels::Make("gated_delta_projected_raw_qk_step",
                                          {"q_raw", "k_raw", "v", "beta", "decay", "state_in", "T"}, {"y", "state_out"});
  static const auto masked =
      kernels::Make("gated_delta_projected_raw_qk_step_masked",
                    {"q_raw", "k_raw", "v", "beta", "decay", "state_in", "mask", "T"}, {"y", "state_out"});
  const int B = raw_queries.shape(0), T = raw_queries.shape(1), Hk = raw_queries.shape(2), Dk = raw_queries.shape(3);
  const int Hv = values.shape(2), Dv = values.shape(3);
  std::vector<mx::array> args{raw_queries, raw_keys, values, beta, decay, state};
  if (mask) args.push_back(mask->dtype() == mx::int32 ? *mask : mx::astype(*mask, mx::int32));
  args.push_back(mx::array(T, mx::int32));
  auto out = (mask ? masked : plain)(
      args, {{B, T, Hv, Dv}, state.shape()}, {raw_queries.dtype(), state.dtype()}, {32, Dv, B * Hv}, {32, 4, 1},
      {{"InT", raw_queries.dtype()}, {"StT", state.dtype()}, {"Dk", Dk}, {"Dv", Dv}, {"Hk", Hk}, {"Hv", Hv}},
      std::nullopt, false, {});
  if (out.size() != 2) throw std::runtime_error("GatedDelta projected raw-qk metal kernel returned unexpected output count");
  return {out[0], out[1], std::nullopt};
}

GatedDeltaProjectedOutput RunChunkedPreparedPrefillKernel(const mx::array& queries, const mx::array& keys,
                                                          const mx::array& values, const mx::array& decay,
                                                          const mx::array& beta, const mx::array& state) {
  static const auto solve = kernels::Make("gated_delta_chunk_solve_lower_64", {"lhs", "rhs"}, {"delta"});
  static const auto output = kernels::Make("gated_delta_chunk_output_64",
                                           {"decay_mask", "qk", "delta", "exp_cumsum", "state_query"}, {"y"});
  static const auto chunk_state =
      kernels::Make("gated_delta_chunk_state_64", {"state", "state_decay", "delta", "weighted_keys"}, {"state_out"});

  const int B = queries.shape(0), T = queries.shape(1), H = queries.shape(2), D = queries.shape(3);
  const int N = B * H;
  mx::array S = mx::reshape(F32(state), {N, D, D});
  const mx::array I = mx::eye(kChunk, mx::float32);
  const mx::array L = mx::tril(mx::ones({kChunk, kChunk}, mx::float32));
  std::vector<mx::array> chunks;
  chunks.reserve((T + kChunk - 1) / kChunk);
  const std::vector<std::pair<std::string, mx::fast::TemplateArg>> dims{{"CS", kChunk}, {"D", D}};
  for (int c0 = 0; c0 < T; c0 += kChunk) {
    const int c1 = std::min(c0 + kChunk, T), len = c1 - c0;
    auto heads = [&](const mx::array& x) {
      return F32(FlattenHeads(PadSequenceToLength(SliceRank4Sequence(x, c0, c1), kChunk, SequencePadValue::kZero), B,
                              kChunk, H, D));
    };
    const mx::array Q = heads(queries), K = heads(keys), V = heads(values);
    const mx::array beta_c = F32(FlattenHeadScalars(
        PadSequenceToLength(SliceRank3Sequence(beta, c0, c1), kChunk, SequencePadValue::kZero), B, kChunk, H));
    const mx::array decay_c = F32(FlattenHeadScalars(
        PadSequenceToLength(SliceRank3Sequence(decay, c0, c1), kChunk, SequencePadValue::kOne), B, kChunk, H));
    const mx::array G = mx::cumsum(mx::log(decay_c), 1);  // [N, 64]
    const mx::array Dm = mx::multiply(mx::exp(mx::subtract(mx::expand_dims(G, 2), mx::expand_dims(G, 1))), L);
    const mx::array Kt = SwapLast(K);
    const mx::array KK = mx::matmul(K, Kt);
    const mx::array A =
        mx::add(I, mx::tril(mx::multiply(mx::multiply(mx::expand_dims(beta_c, 2), Dm), KK), -1));
    const mx::array SK = SwapLast(mx::matmul(S, Kt));  // row j: S k_j
    const mx::array E = mx::exp(G);
    const mx::array rhs =
        mx::multiply(mx::subtract(V, mx::multiply(mx::expand_dims(E, 2), SK)), mx::expand_dims(beta_c, 2));
    const mx::array delta = Only(solve({A, rhs}, {rhs.shape()}, {mx::float32}, {D, N, 1}, {128, 1, 1}, dims,
                                       std::nullopt, false, {}),
                                 "GatedDelta chunk solve kernel returned unexpected output count");
    const mx::array SQ = SwapLast(mx::matmul(S, SwapLast(Q)));
    const mx::array QK = mx::matmul(Q, Kt);
    mx::array Y = Only(output({Dm, QK, delta, E, SQ}, {delta.shape()}, {mx::float32}, {D, kChunk, N}, {32, 4, 1}, dims,
                              std::nullopt, false, {}),
                       "GatedDelta chunk output kernel returned unexpected output count");
    Y = mx::slice(Y, {0, 0, 0}, {N, len, D});
    if (Y.dtype() != queries.dtype()) Y = mx::astype(Y, queries.dtype());
    chunks.push_back(mx::transpose(mx::reshape(Y, {B, H, len, D}), {0, 2, 1, 3}));
    const mx::array G_last = mx::slice(G, {0, kChunk - 1}, {N, kChunk});  // [N, 1]
    const mx::array state_decay = mx::exp(G_last);
    const mx::array W = mx::multiply(K, mx::expand_dims(mx::exp(mx::subtract(G_last, G)), 2));
    S = Only(chunk_state({S, state_decay, delta, W}, {S.shape()}, {mx::float32}, {D, D, N}, {32, 4, 1}, dims,
                         std::nullopt, false, {}),
             "GatedDelta chunk state kernel returned unexpected output count");
  }
  mx::array final_state = mx::reshape(S, {B, H, D, D});
  if (final_state.dtype() != state.dtype()) final_state = mx::astype(final_state, state.dtype());
  return {mx::concatenate(chunks, 1), final_state, std::nullopt};
}

}  // namespace vez::nn::gated_delta
