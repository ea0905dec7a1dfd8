// The gated delta-state update against the numpy recurrence of tests/models/linear_attention.py,
// on every route: the step kernels (a GPU is reported), the array recurrence (CPU default
// device) and, where MLX_CPP_INFERENCE_GDN_CHUNKED_PREFILL is set for the run, the chunked prefill.
#include <gtest/gtest.h>

#include <thread>

#include "mlx/mlx.h"
#include "vez/nn/gated_delta_state_update.h"
#include "vez/nn/test_fixtures.h"

namespace vez::nn {
namespace {
namespace mx = mlx::core;
using testing::ErrorOf;
using testing::ExpectClose;

struct Case {
  explicit Case(const std::string& name)
      : manifest(testing::ManifestAt(testing::LinearAttentionFixtureDir() + "/gated_delta/" + name + ".safetensors")),
        update(LoadGatedDeltaStateUpdate(manifest, {"a_log", "dt_bias"})) {}
  mx::array operator[](const std::string& name) const { return weights::LoadTensorBuffer(manifest, name).ToMlxArray(); }
  // Positions [0, t) of axis 1.
  mx::array Prefix(const std::string& name, int t) const {
    const mx::array a = (*this)[name];
    mx::Shape stop = a.shape();
    stop[1] = t;
    return mx::slice(a, mx::Shape(a.ndim(), 0), stop);
  }
  mx::array HistoryAt(const std::string& name, int t) const {
    const mx::array h = (*this)[name];
    return mx::squeeze(mx::slice(h, {0, t, 0, 0, 0}, {h.shape(0), t + 1, h.shape(2), h.shape(3), h.shape(4)}), 1);
  }
  const weights::SafetensorsManifest& manifest;
  GatedDeltaStateUpdate update;
};

void ExpectMatches(const GatedDeltaStateUpdateOutput& out, const Case& c, bool masked, const std::string& what) {
  const std::string prefix = masked ? "masked_" : "";
  ExpectClose(out.beta, c["beta"], 1e-5, 1e-6, what + " beta");
  ExpectClose(out.decay, c["decay"], 1e-5, 1e-6, what + " decay");
  ExpectClose(out.output, c[masked ? "masked_output" : "output"], 1e-4, 1e-4, what + " output");
  ExpectClose(out.state, c[masked ? "masked_state" : "final_state"], 1e-4, 1e-4, what + " state");
  ASSERT_TRUE(out.state_history.has_value()) << what;
  ExpectClose(*out.state_history, c[prefix + "history"], 1e-4, 1e-4, what + " history");
}

// Grouped heads (Hv = 2·Hk, Dv = 38), Dk = 48 (no kernel takes it) and a long sequence, with and
// without a mask (a fully masked row among them), on the default device and on the CPU.
TEST(GatedDeltaTest, EveryRouteEqualsTheNumpyRecurrence) {
  for (const char* name : {"grouped", "wide", "long"}) {
    const Case c(name);
    for (bool cpu : {false, true}) {
      std::optional<mx::StreamContext> on_cpu;
      if (cpu) on_cpu.emplace(mx::Device(mx::Device::cpu));
      for (bool masked : {false, true}) {
        const std::string what = std::string(name) + (cpu ? " cpu" : " default") + (masked ? " masked" : "");
        std::optional<mx::array> mask;
        if (masked) mask = c["mask"];
        const auto out = c.update.Forward(c["queries"], c["keys"], c["values"], c["decay_input"],
                                          c["update_gate_input"], c["state"], mask, true);
        ExpectMatches(out, c, masked, what);
        // Without the history the same output and state come back (the kernels differ).
        const auto plain = c.update.Forward(c["queries"], c["keys"], c["values"], c["decay_input"],
                                            c["update_gate_input"], c["state"], mask, false);
        EXPECT_FALSE(plain.state_history.has_value());
        ExpectClose(plain.output, out.output, 1e-5, 1e-6, what + " without history");
        ExpectClose(plain.state, out.state, 1e-5, 1e-6, what + " without history");
      }
    }
  }
}

// Value heads 2j and 2j + 1 read key head j, and the record carries the expanded heads; a mask of
// booleans means what one of 0 and 1 does.
TEST(GatedDeltaTest, GroupedHeadsRepeatEachKeyHeadInPlace) {
  const Case c("grouped");
  const auto out = c.update.Forward(c["queries"], c["keys"], c["values"], c["decay_input"], c["update_gate_input"],
                                    c["state"], mx::astype(c["mask"], mx::bool_), false);
  ASSERT_EQ(out.keys.shape(), (mx::Shape{3, 9, 4, 64}));
  for (int h = 0; h < 4; ++h) {
    const auto head = [&](const mx::array& x, int i) { return mx::slice(x, {0, 0, i, 0}, {3, 9, i + 1, 64}); };
    ExpectClose(head(out.keys, h), head(c["keys"], h / 2), 0, 0, "key head " + std::to_string(h));
    ExpectClose(head(out.queries, h), head(c["queries"], h / 2), 0, 0, "query head " + std::to_string(h));
  }
  ExpectClose(out.output, c["masked_output"], 1e-4, 1e-4, "boolean mask");
}

// T = 2, 64, 65 and 200 (one short chunk, one full, one padded with 63 rows, four), from the
// given state and from none. With the chunked-prefill switch on these go through the chunks.
TEST(GatedDeltaTest, PrefillsOfEveryChunkShapeEqualTheRecurrence) {
  const Case c("long");
  for (int t : {2, 64, 65, 200}) {
    const auto out = c.update.Forward(c.Prefix("queries", t), c.Prefix("keys", t), c.Prefix("values", t),
                                      c.Prefix("decay_input", t), c.Prefix("update_gate_input", t), c["state"],
                                      std::nullopt, false);
    ExpectClose(out.output, c.Prefix("output", t), 1e-4, 1e-4, "T = " + std::to_string(t));
    ExpectClose(out.state, c.HistoryAt("history", t - 1), 1e-4, 1e-4, "state at T = " + std::to_string(t));
  }
  // From a zero state the run continues where the first 65 tokens left off.
  const auto first = c.update.Forward(c.Prefix("queries", 65), c.Prefix("keys", 65), c.Prefix("values", 65),
                                      c.Prefix("decay_input", 65), c.Prefix("update_gate_input", 65), std::nullopt,
                                      std::nullopt, false);
  EXPECT_EQ(first.state.dtype(), mx::float32);
  const auto rest = [&](const std::string& name) {
    const mx::array a = c[name];
    mx::Shape start(a.ndim(), 0);
    start[1] = 65;
    return mx::slice(a, start, a.shape());
  };
  const auto from_zero = c.update.Forward(c.Prefix("queries", 65), c.Prefix("keys", 65), c.Prefix("values", 65),
                                          c.Prefix("decay_input", 65), c.Prefix("update_gate_input", 65),
                                          mx::zeros_like(c["state"]), std::nullopt, false);
  ExpectClose(first.output, from_zero.output, 1e-6, 1e-7, "no state is a zero state");
  const auto second = c.update.Forward(rest("queries"), rest("keys"), rest("values"), rest("decay_input"),
                                       rest("update_gate_input"), first.state, std::nullopt, false);
  const auto whole = c.update.Forward(c["queries"], c["keys"], c["values"], c["decay_input"], c["update_gate_input"],
                                      std::nullopt, std::nullopt, false);
  ExpectClose(second.state, whole.state, 1e-4, 1e-5, "resumed");
  ExpectClose(second.output, mx::slice(whole.output, {0, 65, 0, 0}, whole.output.shape()), 1e-4, 1e-5, "resumed output");
}

// The kernels keep a bfloat16 state as bfloat16; the array recurrence returns float32 (decay is
// float32). A state created for bfloat16 queries is bfloat16 only when the state-type switch says so.
TEST(GatedDeltaTest, StateTypesFollowTheRoute) {
  const Case c("grouped");
  const auto bf = [](const mx::array& a) { return mx::astype(a, mx::bfloat16); };
  const bool bf16_switch = [] {
    const char* v = std::getenv("MLX_CPP_INFERENCE_GDN_RECURRENT_STATE_DTYPE");
    const std::string s = v ? v : "";
    return s == "bfloat16" || s == "BFloat16" || s == "bf16" || s == "BF16";
  }();
  const bool gpu = mx::default_device().type == mx::Device::gpu;
  for (bool cpu : {false, true}) {
    std::optional<mx::StreamContext> on_cpu;
    if (cpu) on_cpu.emplace(mx::Device(mx::Device::cpu));
    const bool kernel = gpu && !cpu;
    const auto given = c.update.Forward(bf(c["queries"]), bf(c["keys"]), bf(c["values"]), c["decay_input"],
                                        c["update_gate_input"], bf(c["state"]), std::nullopt, true);
    EXPECT_EQ(given.output.dtype(), mx::bfloat16);
    EXPECT_EQ(given.state.dtype(), kernel ? mx::bfloat16 : mx::float32) << cpu;
    EXPECT_EQ(given.state_history->dtype(), kernel ? mx::bfloat16 : mx::float32) << cpu;
    ExpectClose(given.output, c["output"], 0.05, 0.05, "bfloat16");
    // A float32 state with bfloat16 queries stays float32 everywhere.
    const auto wide = c.update.Forward(bf(c["queries"]), bf(c["keys"]), bf(c["values"]), c["decay_input"],
                                       c["update_gate_input"], c["state"], std::nullopt, false);
    EXPECT_EQ(wide.state.dtype(), mx::float32);
    EXPECT_EQ(wide.output.dtype(), mx::bfloat16);
    const auto created = c.update.Forward(bf(c["queries"]), bf(c["keys"]), bf(c["values"]), c["decay_input"],
                                          c["update_gate_input"], std::nullopt, std::nullopt, false);
    EXPECT_EQ(created.state.dtype(), kernel && bf16_switch ? mx::bfloat16 : mx::float32) << cpu;
    const auto half = c.update.Forward(mx::astype(c["queries"], mx::float16), mx::astype(c["keys"], mx::float16),
                                       c["values"], c["decay_input"], c["update_gate_input"], std::nullopt,
                                       std::nullopt, false);
    EXPECT_EQ(half.state.dtype(), mx::float32);
  }
}

// Gates at the extremes: no NaN, beta 0 for a very negative update gate, decay
// exp(−exp(a_log)·(x + dt_bias)) for a large decay input; the fused kernel and the array path agree.
TEST(GatedDeltaTest, GatesStayFiniteAtTheExtremes) {
  const GatedDeltaStateUpdate update(mx::array({-0.5f, 0.25f}), mx::array({0.1f, -0.2f}));
  const mx::array u = mx::reshape(mx::array({-1000.0f, 1000.0f, 0.0f, -3.0f}), {1, 2, 2});
  const mx::array x = mx::reshape(mx::array({1000.0f, -1000.0f, 0.0f, 60.0f}), {1, 2, 2});
  const std::vector<float> want_beta{0.0f, 1.0f, 0.5f, 1.0f / (1.0f + std::exp(3.0f))};
  const double e0 = std::exp(-0.5), e1 = std::exp(0.25);
  const std::vector<double> want_decay{std::exp(-e0 * 1000.1), std::exp(-e1 * std::log1p(std::exp(-1000.2))),
                                       std::exp(-e0 * std::log1p(std::exp(0.1))), std::exp(-e1 * 59.8)};
  for (bool cpu : {false, true}) {
    std::optional<mx::StreamContext> on_cpu;
    if (cpu) on_cpu.emplace(mx::Device(mx::Device::cpu));
    const auto [beta, decay] = ComputeBetaDecay(x, u, update.dt_bias(), update.exp_a_log());
    ExpectClose(beta, mx::reshape(mx::array(want_beta.data(), {4}), {1, 2, 2}), 1e-6, 0, "beta");
    ExpectClose(decay, mx::reshape(mx::array(std::vector<float>(want_decay.begin(), want_decay.end()).data(), {4}), {1, 2, 2}),
                1e-5, 1e-30, "decay");
    ExpectClose(update.ComputeBeta(u), beta, 0, 0, "ComputeBeta");
    ExpectClose(update.ComputeDecay(x), decay, 1e-5, 1e-30, "ComputeDecay");
    EXPECT_EQ(decay.dtype(), mx::float32);
  }
  EXPECT_EQ(update.ComputeDecay(mx::astype(x, mx::bfloat16)).dtype(), mx::float32);
  EXPECT_EQ(update.ComputeBeta(mx::astype(u, mx::bfloat16)).dtype(), mx::bfloat16);
}

TEST(GatedDeltaTest, GroupedTailReadsItsLastTwoColumns) {
  const Case c("grouped");
  const mx::array tail = mx::concatenate({mx::zeros({3, 9, 4, 38}), mx::expand_dims(c["decay_input"], 3),
                                          mx::expand_dims(c["update_gate_input"], 3)},
                                         3);
  const auto out = c.update.ForwardGroupedTail(c["queries"], c["keys"], c["values"], tail, c["state"], c["mask"], true);
  ExpectMatches(out, c, true, "grouped tail");
  EXPECT_EQ(ErrorOf([&] { c.update.ForwardGroupedTail(c["queries"], c["keys"], c["values"], mx::zeros({3, 9, 4, 39}),
                                                     std::nullopt, std::nullopt, false); }),
            "GatedDeltaStateUpdate grouped_tail shape mismatch");
}

TEST(GatedDeltaTest, BadInputGetsTheClassMessages) {
  const Case c("grouped");
  const mx::array q = c["queries"], k = c["keys"], v = c["values"], beta = c["beta"], decay = c["decay"];
  const auto& u = c.update;
  const auto run = [&](mx::array q2, mx::array k2, mx::array v2, mx::array b2, mx::array d2,
                       std::optional<mx::array> state, std::optional<mx::array> mask) {
    return [=, &u] { u.ForwardPrepared(q2, k2, v2, b2, d2, state, mask, false); };
  };
  const std::vector<std::pair<std::function<void()>, std::string>> cases{
      {[] { GatedDeltaStateUpdate(mx::zeros({2, 2}), mx::zeros({2})); }, "a_log must have rank 1"},
      {[] { GatedDeltaStateUpdate(mx::zeros({2}), mx::zeros({})); }, "dt_bias must have rank 1"},
      {[] { GatedDeltaStateUpdate(mx::zeros({0}), mx::zeros({0})); }, "GatedDeltaStateUpdate a_log must be non-empty"},
      {[] { GatedDeltaStateUpdate(mx::zeros({2}), mx::zeros({3})); }, "GatedDeltaStateUpdate a_log/dt_bias size mismatch"},
      {[&] { u.ComputeBeta(mx::zeros({1, 2, 3})); }, "GatedDeltaStateUpdate update_gate_input head count mismatch"},
      {[&] { u.ComputeDecay(mx::zeros({1, 2})); }, "decay_input must have rank 3"},
      {[&] { u.ComputeDecay(mx::zeros({1, 2, 5})); }, "GatedDeltaStateUpdate decay_input head count mismatch"},
      {run(mx::zeros({3, 9, 128}), k, v, beta, decay, {}, {}), "queries must have rank 4"},
      {run(q, k, v, mx::zeros({3, 9}), decay, {}, {}), "beta must have rank 3"},
      {run(q, mx::zeros({2, 9, 2, 64}), v, beta, decay, {}, {}), "GatedDeltaStateUpdate batch dimension mismatch"},
      {run(q, k, v, beta, mx::zeros({3, 8, 4}), {}, {}), "GatedDeltaStateUpdate sequence length mismatch"},
      {run(q, mx::zeros({3, 9, 2, 32}), v, beta, decay, {}, {}), "GatedDeltaStateUpdate query/key head dim mismatch"},
      {run(q, mx::zeros({3, 9, 1, 64}), v, beta, decay, {}, {}), "GatedDeltaStateUpdate queries/keys head count mismatch"},
      {run(q, k, mx::zeros({3, 9, 3, 38}), beta, decay, {}, {}),
       "GatedDeltaStateUpdate value_heads must be divisible by key_heads"},
      {run(q, k, v, mx::zeros({3, 9, 2}), decay, {}, {}), "GatedDeltaStateUpdate beta/decay head count mismatch"},
      {run(mx::zeros({3, 9, 1, 64}), mx::zeros({3, 9, 1, 64}), mx::zeros({3, 9, 2, 38}), mx::zeros({3, 9, 2}),
           mx::zeros({3, 9, 2}), {}, {}),
       "GatedDeltaStateUpdate params head count mismatch"},
      {run(q, k, v, beta, decay, {}, mx::ones({3, 9, 1})), "mask must have rank 2"},
      {run(q, k, v, beta, decay, {}, mx::ones({3, 8})), "GatedDeltaStateUpdate mask shape mismatch"},
      {run(q, k, v, beta, decay, mx::zeros({3, 4, 38}), {}), "state must have rank 4"},
      {run(q, k, v, beta, decay, mx::zeros({3, 4, 64, 38}), {}), "GatedDeltaStateUpdate state shape mismatch"},
      // An empty sequence has nothing to return a step for.
      {run(mx::zeros({3, 0, 2, 64}), mx::zeros({3, 0, 2, 64}), mx::zeros({3, 0, 4, 38}), mx::zeros({3, 0, 4}),
           mx::zeros({3, 0, 4}), {}, {}),
       "GatedDeltaStateUpdate sequence length must be positive"},
  };
  for (const auto& [call, message] : cases) EXPECT_EQ(ErrorOf(call), message);
}

// One object shared by 8 threads, each running its own case and route, gives the single-thread results.
TEST(GatedDeltaTest, ThreadsSharingOneObjectGiveTheSingleThreadResults) {
  const Case c("grouped");
  const auto run = [&](bool masked) {
    std::optional<mx::array> mask;
    if (masked) mask = c["mask"];
    auto out = c.update.Forward(c["queries"], c["keys"], c["values"], c["decay_input"], c["update_gate_input"],
                                c["state"], mask, true);
    mx::eval({out.output, out.state, *out.state_history});
    return out;
  };
  const auto alone = run(false), alone_masked = run(true);
  std::vector<std::optional<GatedDeltaStateUpdateOutput>> results(8);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) threads.emplace_back([&, i] { results[i] = run(i % 2 == 1); });
  for (auto& t : threads) t.join();
  for (int i = 0; i < 8; ++i) {
    const auto& want = i % 2 == 1 ? alone_masked : alone;
    ExpectClose(results[i]->output, want.output, 0, 0, "thread " + std::to_string(i));
    ExpectClose(results[i]->state, want.state, 0, 0, "thread " + std::to_string(i));
    ExpectClose(*results[i]->state_history, *want.state_history, 0, 0, "thread " + std::to_string(i));
  }
}

}  // namespace
}  // namespace vez::nn

namespace vez::nn {
namespace {

// Rows [0, len) of batch row b of a [B, T, ...] array, without the batch axis.
mx::array Tokens(const mx::array& a, int b, int len) {
  mx::Shape start(a.ndim(), 0), stop = a.shape();
  start[0] = b;
  stop[0] = b + 1;
  stop[1] = len;
  return mx::squeeze(mx::slice(a, start, stop), 0);
}

mx::array Row(const mx::array& a, int b) {
  mx::Shape start(a.ndim(), 0), stop = a.shape();
  start[0] = b;
  stop[0] = b + 1;
  return mx::slice(a, start, stop);
}

// Sequences of 70, 5 and 1 tokens (from batch rows 0, 1, 0 of the long case, each from that
// row's state) packed end to end: one kernel launch by default, one ForwardPrepared per
// sequence on the CPU; both equal numpy, history by global token included.
TEST(GatedDeltaTest, PackedPrefillEqualsEachSequenceAlone) {
  const Case c("long");
  const std::vector<std::pair<int, int>> parts{{0, 70}, {1, 5}, {0, 1}};  // (row, length)
  std::vector<mx::array> q, k, v, beta, decay, states, want_out, want_state, want_history;
  std::vector<int32_t> cu{0};
  for (const auto& [b, len] : parts) {
    q.push_back(Tokens(c["queries"], b, len));
    k.push_back(Tokens(c["keys"], b, len));
    v.push_back(Tokens(c["values"], b, len));
    beta.push_back(Tokens(c["beta"], b, len));
    decay.push_back(Tokens(c["decay"], b, len));
    states.push_back(Row(c["state"], b));
    want_out.push_back(Tokens(c["output"], b, len));
    want_history.push_back(Tokens(c["history"], b, len));
    want_state.push_back(Row(c.HistoryAt("history", len - 1), b));
    cu.push_back(cu.back() + len);
  }
  const mx::array offsets(cu.data(), {4}, mx::int32);
  for (bool cpu : {false, true}) {
    std::optional<mx::StreamContext> on_cpu;
    if (cpu) on_cpu.emplace(mx::Device(mx::Device::cpu));
    for (const auto& cu_seqlens : {offsets, mx::astype(offsets, mx::int64)}) {
      const auto out = c.update.ForwardPackedPrepared(mx::concatenate(q, 0), mx::concatenate(k, 0),
                                                      mx::concatenate(v, 0), mx::concatenate(beta, 0),
                                                      mx::concatenate(decay, 0), cu_seqlens,
                                                      mx::concatenate(states, 0), true);
      const std::string what = cpu ? "per sequence" : "packed kernel";
      ExpectClose(out.output, mx::concatenate(want_out, 0), 1e-4, 1e-4, what + " output");
      ExpectClose(out.state, mx::concatenate(want_state, 0), 1e-4, 1e-4, what + " state");
      ExpectClose(*out.state_history, mx::concatenate(want_history, 0), 1e-4, 1e-4, what + " history");
    }
  }
}

// Offsets that would take the kernel outside its arrays are refused on both paths with the
// per-sequence messages; an empty sequence is refused per sequence and leaves its state row
// unchanged in the kernel.
TEST(GatedDeltaTest, OffsetsAreCheckedBeforeEitherPath) {
  const Case c("long");
  const mx::array q = Tokens(c["queries"], 0, 8), k = Tokens(c["keys"], 0, 8), v = Tokens(c["values"], 0, 8);
  const mx::array beta = Tokens(c["beta"], 0, 8), decay = Tokens(c["decay"], 0, 8);
  const auto run = [&](std::vector<int32_t> cu) {
    const int m = static_cast<int>(cu.size()) - 1;
    const mx::array state = mx::ones({m, 2, 32, 32});
    return c.update.ForwardPackedPrepared(q, k, v, beta, decay, mx::array(cu.data(), {m + 1}, mx::int32), state,
                                          false);
  };
  for (bool cpu : {false, true}) {
    std::optional<mx::StreamContext> on_cpu;
    if (cpu) on_cpu.emplace(mx::Device(mx::Device::cpu));
    const std::vector<std::pair<std::vector<int32_t>, std::string>> cases{
        {{1, 8}, "GatedDelta packed cu_seqlens must start with zero"},
        {{0, 3, 7}, "GatedDelta packed cu_seqlens final value must equal total tokens"},
        {{0, 5, 3, 8}, "GatedDelta packed cu_seqlens must be monotonic non-negative"},
        {{0, -2, 8}, "GatedDelta packed cu_seqlens must be monotonic non-negative"},
        {{0}, "GatedDelta packed cu_seqlens must have at least two elements"},
    };
    for (const auto& [cu, message] : cases) EXPECT_EQ(ErrorOf([&] { run(cu); }), message) << cpu;
    const char* packed_switch = std::getenv("MLX_CPP_INFERENCE_GDN_PACKED_METAL");
    const bool kernel = mx::default_device().type == mx::Device::gpu && !(packed_switch && std::string(packed_switch) == "0");
    if (!kernel) {
      EXPECT_EQ(ErrorOf([&] { run({0, 3, 3, 8}); }), "GatedDelta packed prefill currently requires non-empty samples");
    } else {
      const auto out = run({0, 3, 3, 8});
      ExpectClose(mx::slice(out.state, {1, 0, 0, 0}, {2, 2, 32, 32}), mx::ones({1, 2, 32, 32}), 0, 0, "empty sequence");
    }
  }
  const auto& u = c.update;
  const mx::array cu(std::vector<int32_t>{0, 8}.data(), {2}, mx::int32);
  const std::vector<std::pair<std::function<void()>, std::string>> shapes{
      {[&] { u.ForwardPackedPrepared(c["queries"], k, v, beta, decay, cu, std::nullopt, false); },
       "packed queries must have rank 3"},
      {[&] { u.ForwardPackedPrepared(q, k, v, beta, decay, mx::reshape(cu, {1, 2}), std::nullopt, false); },
       "packed cu_seqlens must have rank 1"},
      {[&] { u.ForwardPackedPrepared(q, mx::zeros({7, 1, 32}), v, beta, decay, cu, std::nullopt, false); },
       "GatedDelta packed token dimension mismatch"},
      {[&] { u.ForwardPackedPrepared(q, mx::zeros({8, 1, 64}), v, beta, decay, cu, std::nullopt, false); },
       "GatedDelta packed query/key head dim mismatch"},
      {[&] { u.ForwardPackedPrepared(q, k, v, mx::zeros({8, 3}), decay, cu, std::nullopt, false); },
       "GatedDelta packed beta/decay head count mismatch"},
      {[&] { u.ForwardPackedPrepared(q, k, v, beta, decay, cu, mx::zeros({2, 2, 32, 32}), false); },
       "GatedDelta packed state shape mismatch"},
  };
  for (const auto& [call, message] : shapes) EXPECT_EQ(ErrorOf(call), message);
}

// Projected queries and keys (any scale) through the raw entry: decode steps carrying the state
// (the fused kernel where a GPU is reported), a whole sequence (preparation, then
// ForwardPrepared), a mask, another epsilon and no state all equal numpy.
TEST(GatedDeltaTest, RawQueriesAndKeysEqualThePreparedRecurrence) {
  const Case c("grouped");
  const mx::array raw_q = mx::multiply(c["queries"], mx::array(50.0f)), raw_k = mx::multiply(c["keys"], mx::array(5.0f));
  for (bool cpu : {false, true}) {
    std::optional<mx::StreamContext> on_cpu;
    if (cpu) on_cpu.emplace(mx::Device(mx::Device::cpu));
    for (bool masked : {false, true}) {
      const std::string what = std::string(cpu ? "cpu" : "default") + (masked ? " masked" : "");
      std::optional<mx::array> mask;
      if (masked) mask = c["mask"];
      const auto whole = c.update.ForwardProjectedRawQk(raw_q, raw_k, c["values"], c["decay_input"],
                                                        c["update_gate_input"], 1e-6f, c["state"], mask, true);
      ExpectClose(whole.output, c[masked ? "masked_output" : "output"], 1e-4, 1e-4, what + " sequence");
      ExpectClose(*whole.state_history, c[masked ? "masked_history" : "history"], 1e-4, 1e-4, what + " history");
      mx::array state = c["state"];
      for (int t = 0; t < 9; ++t) {
        const auto at = [t](const mx::array& a) {
          mx::Shape start(a.ndim(), 0), stop = a.shape();
          start[1] = t;
          stop[1] = t + 1;
          return mx::slice(a, start, stop);
        };
        std::optional<mx::array> step_mask;
        if (mask) step_mask = at(*mask);
        const auto step = c.update.ForwardProjectedRawQk(at(raw_q), at(raw_k), at(c["values"]), at(c["decay_input"]),
                                                         at(c["update_gate_input"]), 1e-6f, state, step_mask, false);
        ExpectClose(step.output, at(c[masked ? "masked_output" : "output"]), 1e-4, 1e-4,
                    what + " step " + std::to_string(t));
        state = step.state;
      }
      ExpectClose(state, c[masked ? "masked_state" : "final_state"], 1e-4, 1e-4, what + " decoded state");
    }
    const auto other_eps = c.update.ForwardProjectedRawQk(raw_q, raw_k, c["values"], c["decay_input"],
                                                          c["update_gate_input"], 1e-5f, c["state"], std::nullopt, false);
    ExpectClose(other_eps.output, c["output"], 1e-3, 1e-3, "epsilon 1e-5");
    const auto no_state = c.update.ForwardProjectedRawQk(raw_q, raw_k, c["values"], c["decay_input"],
                                                         c["update_gate_input"], 1e-6f, std::nullopt, std::nullopt, false);
    const auto zero_state = c.update.ForwardProjectedRawQk(raw_q, raw_k, c["values"], c["decay_input"],
                                                           c["update_gate_input"], 1e-6f, mx::zeros_like(c["state"]),
                                                           std::nullopt, false);
    ExpectClose(no_state.output, zero_state.output, 1e-5, 1e-6, "no state");
  }
  const auto& u = c.update;
  const mx::array v = c["values"], x = c["decay_input"], g = c["update_gate_input"];
  const std::vector<std::pair<std::function<void()>, std::string>> cases{
      {[&] { u.ForwardProjectedRawQk(raw_q, raw_k, v, x, g, 0.0f, std::nullopt, std::nullopt, false); },
       "GatedDeltaStateUpdate qk_preparation_eps must be positive"},
      {[&] { u.ForwardProjectedRawQk(raw_q, mx::zeros({2, 9, 2, 64}), v, x, g, 1e-6f, std::nullopt, std::nullopt, false); },
       "GatedDeltaStateUpdate raw projected batch dimension mismatch"},
      {[&] { u.ForwardProjectedRawQk(raw_q, raw_k, v, mx::zeros({3, 8, 4}), g, 1e-6f, std::nullopt, std::nullopt, false); },
       "GatedDeltaStateUpdate raw projected sequence dimension mismatch"},
      {[&] { u.ForwardProjectedRawQk(raw_q, mx::zeros({3, 9, 1, 64}), v, x, g, 1e-6f, std::nullopt, std::nullopt, false); },
       "GatedDeltaStateUpdate raw_queries/raw_keys shape mismatch"},
      {[&] { u.ForwardProjectedRawQk(raw_q, raw_k, v, x, g, 1e-6f, std::nullopt, mx::ones({3, 8}), false); },
       "GatedDeltaStateUpdate raw projected mask shape mismatch"},
      {[&] { u.ForwardProjectedRawQk(raw_q, raw_k, v, x, mx::zeros({3, 9, 2}), 1e-6f, std::nullopt, std::nullopt, false); },
       "GatedDeltaStateUpdate raw projected head count mismatch"},
      {[&] { u.ForwardProjectedRawQk(raw_q, raw_k, v, x, g, 1e-6f, mx::zeros({3, 4, 64, 64}), std::nullopt, false); },
       "GatedDeltaStateUpdate raw projected state shape mismatch"},
  };
  for (const auto& [call, message] : cases) EXPECT_EQ(ErrorOf(call), message);
}

}  // namespace
}  // namespace vez::nn
