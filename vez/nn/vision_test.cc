// The packed vision-transformer layers against numpy (tests/models/vision.py): packed
// self-attention in its three families and two forms, the transformer block, the patch embedding
// and rotary table, the interpolated position grid and the patch mergers, and a tiny encoder
// over two packed images against each image alone.
#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "mlx/mlx.h"
#include "vez/nn/grid_position_embedding.h"
#include "vez/nn/packed_transformer_block.h"
#include "vez/nn/patch_embedding.h"
#include "vez/nn/patch_merger.h"
#include "vez/nn/test_fixtures.h"

namespace vez::nn {
namespace {
namespace mx = mlx::core;
using testing::ErrorOf;
using testing::ExpectClose;

constexpr int kHidden = 32, kHeads = 2, kHead = 16;

const weights::SafetensorsManifest& Model() { return testing::ManifestAt(testing::VisionFixtureDir() + "/vision/model.safetensors"); }
mx::array Ref(const std::string& name) {
  return weights::LoadTensorBuffer(testing::ManifestAt(testing::VisionFixtureDir() + "/vision/refs.safetensors"), name)
      .ToMlxArray();
}

const PackedTransformerBlock& Block() {
  static const auto* block = [] {
    PackedTransformerBlockTensorNames names;
    names.norm1_weight = "blocks.0.norm1.weight";
    names.norm1_bias = "blocks.0.norm1.bias";
    names.attention = {"blocks.0.attn.qkv.weight", "blocks.0.attn.qkv.bias", "blocks.0.attn.proj.weight",
                       "blocks.0.attn.proj.bias"};
    names.norm2_weight = "blocks.0.norm2.weight";
    names.norm2_bias = "blocks.0.norm2.bias";
    names.mlp = {"blocks.0.mlp.linear_fc1.weight", "blocks.0.mlp.linear_fc1.bias", "blocks.0.mlp.linear_fc2.weight",
                 "blocks.0.mlp.linear_fc2.bias"};
    const PackedTransformerBlockConfig config{kHeads, kHead, 1.0f / std::sqrt(float(kHead)), 1e-6f,
                                              ActivationKind::GeluTanh};
    return new PackedTransformerBlock(LoadPackedTransformerBlock(Model(), names, config));
  }();
  return *block;
}

const PackedSelfAttention& Attention() { return Block().attention(); }

PatchMerger Merger(const std::string& prefix, bool norm_after_merge) {
  const std::string n = prefix + "norm.weight", b = prefix + "norm.bias", w1 = prefix + "linear_fc1.weight",
                    b1 = prefix + "linear_fc1.bias", w2 = prefix + "linear_fc2.weight", b2 = prefix + "linear_fc2.bias";
  return LoadPatchMerger(Model(), {n, b, {w1, b1, w2, b2}}, {kHidden, 2, 1e-6f, ActivationKind::Gelu, norm_after_merge});
}

mx::array Rows(const mx::array& a, int begin, int end) {
  mx::Shape start(a.ndim(), 0), stop = a.shape();
  start[0] = begin;
  stop[0] = end;
  return mx::slice(a, start, stop);
}

// Token rows [begin, end) of a head-major [1, H, S, D] array.
mx::array Tokens(const mx::array& a, int begin, int end) {
  return mx::slice(a, {0, 0, begin, 0}, {a.shape(0), a.shape(1), end, a.shape(3)});
}

// The record and the trace forms of the packed family equal numpy, stage by stage, with the
// segments [0, 64, 128, 192, 300] (three equal ones batched, one alone); int64 offsets are
// accepted and the output-only form gives the trace's output.
TEST(PackedSelfAttentionTest, PackedFormsEqualNumpy) {
  const mx::array x = Ref("normed"), freqs = Ref("frequencies");
  for (const mx::array& cu : {Ref("cu_seqlens"), mx::astype(Ref("cu_seqlens"), mx::int64)}) {
    const PackedSelfAttentionOutput r = Attention().Forward(x, cu, freqs);
    const PackedSelfAttentionTrace t = Attention().ForwardProjectedTrace(x, cu, freqs);
    for (const auto& [name, record, trace] :
         std::vector<std::tuple<std::string, mx::array, mx::array>>{{"queries", r.queries, t.queries},
                                                                     {"keys", r.keys, t.keys},
                                                                     {"values", r.values, t.values},
                                                                     {"rotated_queries", r.rotated_queries, t.rotated_queries},
                                                                     {"rotated_keys", r.rotated_keys, t.rotated_keys},
                                                                     {"attention", r.attention, t.attention},
                                                                     {"attention_output", r.output, t.output}}) {
      ExpectClose(record, Ref(name), 1e-4, 1e-5, "record " + name);
      ExpectClose(trace, Ref(name), 1e-4, 1e-5, "trace " + name);
    }
    EXPECT_EQ(t.merged_attention.shape(), (mx::Shape{300, kHeads * kHead}));
    ExpectClose(Attention().ForwardProjectedOutput(x, cu, freqs), t.output, 0, 0, "output-only");
  }
}

// One segment alone equals its rows of the packed result; a single segment [0, S] equals the
// single-sequence family; the three equal segments as a batch equal the equal-size family; the
// output-only forms equal the record forms.
TEST(PackedSelfAttentionTest, SingleSequenceAndEqualSizeFamiliesEqualThePackedOne) {
  const mx::array x = Ref("normed"), freqs = Ref("frequencies"), expected = Ref("attention_output");
  const auto single = Attention().ForwardSingleSequence(Rows(x, 192, 300), Rows(freqs, 192, 300));
  ExpectClose(single.output, Rows(expected, 192, 300), 1e-4, 1e-5, "single sequence");
  ExpectClose(single.attention, Tokens(Ref("attention"), 192, 300), 1e-4, 1e-5, "single attention");
  ExpectClose(Attention().ForwardProjectedOutputSingleSequence(Rows(x, 192, 300), Rows(freqs, 192, 300)), single.output,
              1e-5, 1e-6, "single output-only");
  const auto whole = Attention().Forward(Rows(x, 0, 100), mx::array({0, 100}), Rows(freqs, 0, 100));
  ExpectClose(whole.output, Attention().ForwardSingleSequence(Rows(x, 0, 100), Rows(freqs, 0, 100)).output, 0, 0,
              "[0, 100]");

  const mx::array batch_x = mx::reshape(Rows(x, 0, 192), {3, 64, kHidden});
  const mx::array batch_f = mx::reshape(Rows(freqs, 0, 192), {3, 64, kHead / 2});
  const auto equal = Attention().ForwardEqualSizeBatch(batch_x, batch_f);
  ExpectClose(equal.output, mx::reshape(Rows(expected, 0, 192), {3, 64, kHidden}), 1e-4, 1e-5, "equal-size");
  EXPECT_EQ(equal.rotated_queries.shape(), (mx::Shape{3, kHeads, 64, kHead}));
  ExpectClose(mx::take(equal.rotated_keys, 1, 0), mx::squeeze(Tokens(Ref("rotated_keys"), 64, 128), 0), 1e-4, 1e-5,
              "equal-size keys");
  ExpectClose(Attention().ForwardProjectedOutputEqualSizeBatch(batch_x, batch_f), equal.output, 0, 0,
              "equal-size output-only");
}

// The fixture's block with every weight rounded to `dtype` (norms of ones and zeros).
PackedTransformerBlock RoundedBlock(mx::Dtype dtype) {
  const auto round = [&](const mx::array& a) { return mx::astype(a, dtype); };
  const auto lin = [&](const LinearProjection& p) {
    return LinearProjection(round(*p.dense_weight()), round(*p.output_bias()), "w");
  };
  const auto& a = Block().attention();
  return PackedTransformerBlock(
      LayerNorm(round(mx::ones({kHidden})), round(mx::zeros({kHidden})), 1e-6f),
      PackedSelfAttention(PackedQkvProjection(lin(a.qkv().projection()), {kHeads, kHead}),
                          AttentionOutputProjection(lin(a.output_projection().o_proj()), std::nullopt), a.scaling()),
      LayerNorm(round(mx::ones({kHidden})), std::nullopt, 1e-6f),
      DenseMlp(lin(Block().mlp().fc1()), lin(Block().mlp().fc2()), ActivationKind::GeluTanh));
}

// Half-precision hidden states: the rotated queries and keys come back in the queries' type in
// the record and the trace forms (the trace rotates in float32 and rounds back). With float16
// weights the products stay float16; bfloat16 products run in float32, so there the queries and
// their rotation are float32. Both stay near the float32 result.
TEST(PackedSelfAttentionTest, RotationKeepsTheQueriesType) {
  const mx::array freqs = Ref("frequencies"), cu = Ref("cu_seqlens");
  for (const auto& [half, queries_type] : {std::pair{mx::float16, mx::float16}, std::pair{mx::bfloat16, mx::float32}}) {
    const PackedTransformerBlock block = RoundedBlock(half);
    const mx::array x = mx::astype(Ref("normed"), half);
    const auto r = block.attention().Forward(x, cu, freqs);
    const auto t = block.attention().ForwardProjectedTrace(x, cu, freqs);
    for (const mx::array& a : {r.queries, r.rotated_queries, r.rotated_keys, t.rotated_queries, t.rotated_keys}) {
      EXPECT_EQ(a.dtype(), queries_type);
    }
    EXPECT_LT(testing::RelativeError(r.output, Ref("attention_output")), 0.03);
    EXPECT_LT(testing::RelativeError(t.output, Ref("attention_output")), 0.03);
  }
}

TEST(PackedSelfAttentionTest, BadInputIsRefused) {
  const mx::array x = Ref("normed"), freqs = Ref("frequencies");
  const auto packed = [&](std::vector<int> cu) {
    return ErrorOf([&] { Attention().Forward(x, mx::array(cu.begin(), {static_cast<int>(cu.size())}), freqs); });
  };
  EXPECT_EQ(packed({0, 50, 50, 300}), "PackedSelfAttention cu_seqlens must be strictly increasing");
  EXPECT_EQ(packed({0, 200, 100, 300}), "PackedSelfAttention cu_seqlens must be strictly increasing");
  EXPECT_EQ(packed({0}), "PackedSelfAttention cu_seqlens must contain at least two entries");
  // Offsets that do not start at 0 or end at the token count would attend over other rows.
  EXPECT_EQ(packed({10, 300}), "PackedSelfAttention cu_seqlens must start at 0");
  EXPECT_EQ(packed({-100, 0, 100, 300}), "PackedSelfAttention cu_seqlens must start at 0");
  EXPECT_EQ(packed({0, 64, 299}), "PackedSelfAttention cu_seqlens final value must equal total tokens");
  EXPECT_EQ(packed({0, 64, 128, 192, 256, 320}), "PackedSelfAttention cu_seqlens final value must equal total tokens");
  EXPECT_EQ(ErrorOf([&] { Attention().ForwardProjectedOutput(x, mx::array({0, 150, 150, 300}, {2, 2}), freqs); }),
            "PackedSelfAttention cu_seqlens must be rank-1");
  EXPECT_EQ(ErrorOf([&] { Attention().ForwardProjectedTrace(x, mx::array({0, 150, 150, 300}), freqs); }),
            "PackedSelfAttention cu_seqlens must be strictly increasing");

  const mx::array cu = Ref("cu_seqlens");
  const std::vector<std::pair<std::function<void()>, std::string>> cases = {
      {[&] { Attention().Forward(mx::expand_dims(x, 0), cu, freqs); },
       "PackedSelfAttention hidden_states must be rank-2 [seq, hidden]"},
      {[&] { Attention().ForwardSingleSequence(mx::zeros({300, 31}), freqs); }, "PackedSelfAttention hidden size mismatch"},
      {[&] { Attention().ForwardProjectedTrace(x, cu, mx::expand_dims(freqs, 0)); },
       "PackedSelfAttention rotary_frequencies must be rank-2 [seq, rotary_dim]"},
      {[&] { Attention().ForwardProjectedOutputSingleSequence(x, Rows(freqs, 0, 299)); },
       "PackedSelfAttention rotary frequency sequence length mismatch"},
      {[&] { Attention().Forward(x, cu, mx::zeros({300, 5})); }, "PackedSelfAttention rotary frequency dim mismatch"},
      {[&] { Attention().ForwardEqualSizeBatch(x, freqs); },
       "PackedSelfAttention equal-size hidden_states must be rank-3 [batch, seq, hidden]"},
      {[&] { Attention().ForwardEqualSizeBatch(mx::zeros({2, 4, 30}), mx::zeros({2, 4, 8})); },
       "PackedSelfAttention equal-size hidden size mismatch"},
      {[&] { Attention().ForwardProjectedOutputEqualSizeBatch(mx::zeros({2, 4, 32}), mx::zeros({8, 8})); },
       "PackedSelfAttention equal-size rotary_frequencies must be rank-3 [batch, seq, rotary_dim]"},
      {[&] { Attention().ForwardEqualSizeBatch(mx::zeros({2, 4, 32}), mx::zeros({2, 3, 8})); },
       "PackedSelfAttention equal-size rotary frequency batch/sequence mismatch"},
      {[&] { Attention().ForwardEqualSizeBatch(mx::zeros({2, 4, 32}), mx::zeros({2, 4, 16})); },
       "PackedSelfAttention equal-size rotary frequency dim mismatch"},
      {[&] { Attention().qkv().Forward(mx::zeros({2, 3, 32})); }, "PackedQkvProjection input must be rank-2 [seq, hidden]"},
      {[&] { Attention().qkv().Forward(mx::zeros({3, 33})); }, "PackedQkvProjection input hidden size mismatch"},
  };
  for (const auto& [run, message] : cases) EXPECT_EQ(ErrorOf(run), message);
}

TEST(PackedSelfAttentionTest, ConstructionChecks) {
  const LinearProjection qkv(mx::zeros({96, 32}), std::nullopt, "qkv");
  const LinearProjection proj(mx::zeros({32, 32}), std::nullopt, "proj");
  EXPECT_EQ(ErrorOf([&] { PackedQkvProjection(qkv, {0, 16}); }), "PackedQkvProjection num_heads must be positive");
  EXPECT_EQ(ErrorOf([&] { PackedQkvProjection(qkv, {2, 0}); }), "PackedQkvProjection head_dim must be positive");
  EXPECT_EQ(ErrorOf([&] { PackedQkvProjection(qkv, {2, 8}); }), "PackedQkvProjection qkv_proj out_features mismatch");
  const PackedQkvProjection fused(qkv, {2, 16});
  for (float scaling : {0.0f, -1.0f, std::nanf("")}) {
    EXPECT_EQ(ErrorOf([&] { PackedSelfAttention(fused, AttentionOutputProjection(proj, std::nullopt), scaling); }),
              "PackedSelfAttention scaling must be positive");
  }
  EXPECT_EQ(ErrorOf([&] { PackedSelfAttention(fused, AttentionOutputProjection(proj, ActivationKind::Sigmoid), 0.25f); }),
            "PackedSelfAttention does not support output gating");
  EXPECT_EQ(ErrorOf([&] {
              PackedSelfAttention(fused, AttentionOutputProjection(LinearProjection(mx::zeros({32, 16}), std::nullopt, "p"),
                                                                   std::nullopt),
                                  0.25f);
            }),
            "PackedSelfAttention output projection in_features mismatch");
  // Visiting order: the fused input projection, then the output projection.
  PackedSelfAttention attention(fused, AttentionOutputProjection(proj, std::nullopt), 0.25f);
  std::vector<std::string> names;
  attention.VisitLinearProjections([&](LinearProjection& p) { names.push_back(std::to_string(p.out_features())); });
  EXPECT_EQ(names, (std::vector<std::string>{"96", "32"}));
}

// Every stage of the block equals numpy; the output members equal the record members in each of
// the three layouts.
TEST(PackedTransformerBlockTest, EveryStageEqualsNumpyInEachLayout) {
  const mx::array x = Ref("x"), freqs = Ref("frequencies"), cu = Ref("cu_seqlens");
  const PackedTransformerBlockOutput r = Block().Forward(x, cu, freqs);
  for (const auto& [name, a] : std::vector<std::pair<std::string, mx::array>>{{"normed", r.normed},
                                                                              {"attention_output", r.attention_output},
                                                                              {"attention_residual", r.attention_residual},
                                                                              {"mlp_normed", r.mlp_normed},
                                                                              {"mlp_output", r.mlp_output},
                                                                              {"output", r.output}}) {
    ExpectClose(a, Ref(name), 1e-4, 1e-4, name);
  }
  ExpectClose(Block().ForwardOutput(x, cu, freqs), r.output, 1e-5, 1e-5, "output-only");
  const mx::array tail = Rows(x, 192, 300), tail_f = Rows(freqs, 192, 300);
  ExpectClose(Block().ForwardSingleSequence(tail, tail_f).output, Rows(Ref("output"), 192, 300), 1e-4, 1e-4, "single");
  ExpectClose(Block().ForwardOutputSingleSequence(tail, tail_f), Rows(Ref("output"), 192, 300), 1e-4, 1e-4,
              "single output-only");
  const mx::array bx = mx::reshape(Rows(x, 0, 192), {3, 64, kHidden}), bf = mx::reshape(Rows(freqs, 0, 192), {3, 64, 8});
  const mx::array expected = mx::reshape(Rows(Ref("output"), 0, 192), {3, 64, kHidden});
  ExpectClose(Block().ForwardEqualSizeBatch(bx, bf).output, expected, 1e-4, 1e-4, "equal-size");
  ExpectClose(Block().ForwardOutputEqualSizeBatch(bx, bf), expected, 1e-4, 1e-4, "equal-size output-only");
}

// The residual stream keeps the input's type: bfloat16 input with float32 weights gives six
// bfloat16 arrays; float32 input with bfloat16 weights six float32 ones.
TEST(PackedTransformerBlockTest, ResidualStreamKeepsTheInputType) {
  const mx::array freqs = Ref("frequencies"), cu = Ref("cu_seqlens");
  const auto r = Block().Forward(mx::astype(Ref("x"), mx::bfloat16), cu, freqs);
  for (const mx::array& a : {r.normed, r.attention_output, r.attention_residual, r.mlp_normed, r.mlp_output, r.output}) {
    EXPECT_EQ(a.dtype(), mx::bfloat16);
  }
  EXPECT_LT(testing::RelativeError(r.output, Ref("output")), 0.02);

  const auto& a = Block().attention();
  const PackedTransformerBlock half = RoundedBlock(mx::bfloat16);
  const auto f = half.Forward(Ref("x"), cu, freqs);
  for (const mx::array& a : {f.normed, f.attention_output, f.attention_residual, f.mlp_normed, f.mlp_output, f.output}) {
    EXPECT_EQ(a.dtype(), mx::float32);
  }
  EXPECT_EQ(half.ForwardOutput(Ref("x"), cu, freqs).dtype(), mx::float32);

  // An MLP that does not map the hidden size to itself, and norms of other widths.
  const DenseMlp narrow(LinearProjection(mx::zeros({48, 32}), std::nullopt, "fc1"),
                        LinearProjection(mx::zeros({24, 48}), std::nullopt, "fc2"), ActivationKind::GeluTanh);
  EXPECT_EQ(ErrorOf([&] { PackedTransformerBlock(Block().norm1(), a, Block().norm2(), narrow); }),
            "PackedTransformerBlock MLP dims must match normalized hidden size");
  EXPECT_EQ(ErrorOf([&] { PackedTransformerBlock(LayerNorm(std::nullopt, std::nullopt, 1e-6f), a, Block().norm2(), Block().mlp()); }),
            "PackedTransformerBlock norm1 dims must match attention input features");
  EXPECT_EQ(ErrorOf([&] {
              PackedTransformerBlock(Block().norm1(), a, LayerNorm(mx::ones({31}), std::nullopt, 1e-6f), Block().mlp());
            }),
            "PackedTransformerBlock norm2 dims must match attention output features");
}

// Eight threads sharing one block (packed, single-sequence and equal-size calls at once) give
// the single-thread results.
TEST(PackedTransformerBlockTest, ThreadsSharingOneBlockGiveTheSingleThreadResults) {
  const mx::array x = Ref("x"), freqs = Ref("frequencies"), cu = Ref("cu_seqlens");
  const mx::array bx = mx::reshape(Rows(x, 0, 192), {3, 64, kHidden}), bf = mx::reshape(Rows(freqs, 0, 192), {3, 64, 8});
  const std::vector<std::function<mx::array()>> runs = {
      [&] { return Block().ForwardOutput(x, cu, freqs); },
      [&] { return Block().ForwardSingleSequence(Rows(x, 192, 300), Rows(freqs, 192, 300)).output; },
      [&] { return Block().ForwardOutputEqualSizeBatch(bx, bf); }};
  std::vector<mx::array> alone;
  for (const auto& run : runs) alone.push_back(run());
  std::vector<std::optional<mx::array>> results(8);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) threads.emplace_back([&, i] { results[i] = runs[i % 3](); });
  for (auto& t : threads) t.join();
  for (int i = 0; i < 8; ++i) ExpectClose(*results[i], alone[i % 3], 0, 0, "thread " + std::to_string(i));
}

// The convolution equals the flattened-patch product of numpy; a one-hot kernel picks input
// column ((c · T + t) · H + y) · W + x; bad shapes are refused.
TEST(PatchEmbedding3dTest, EqualsNumpyAndChecksShapes) {
  const PatchEmbedding3d embed = LoadPatchEmbedding3d(Model(), "patch_embed.weight", "patch_embed.bias");
  EXPECT_EQ(embed.patch_volume(), 96);
  ExpectClose(embed.Forward(Ref("patches")), Ref("patch_embeds"), 1e-4, 1e-5, "patch embeds");

  std::vector<float> one_hot(4 * 2 * 4 * 4 * 3, 0.0f);
  const int t = 1, y = 2, x = 3, c = 2;
  one_hot[(((0 * 2 + t) * 4 + y) * 4 + x) * 3 + c] = 1.0f;
  const PatchEmbedding3d picker(mx::array(one_hot.begin(), {4, 2, 4, 4, 3}), std::nullopt);
  const mx::array patches = Ref("patches");
  ExpectClose(mx::take(picker.Forward(patches), 0, 1), mx::take(patches, ((c * 2 + t) * 4 + y) * 4 + x, 1), 0, 0,
              "one-hot");

  EXPECT_EQ(ErrorOf([&] { PatchEmbedding3d(mx::zeros({4, 2, 4, 4}), mx::zeros({5, 5})); }),
            "PatchEmbedding3d weight must be rank-5");
  EXPECT_EQ(ErrorOf([&] { PatchEmbedding3d(mx::zeros({4, 2, 4, 4, 3}), mx::zeros({4, 1})); }),
            "PatchEmbedding3d bias must be rank-1");
  EXPECT_EQ(ErrorOf([&] { PatchEmbedding3d(mx::zeros({4, 2, 4, 4, 3}), mx::zeros({3})); }),
            "PatchEmbedding3d bias size must match out_channels");
  EXPECT_EQ(ErrorOf([&] { embed.Forward(mx::zeros({96})); }), "PatchEmbedding3d flattened_patches must be rank-2");
  EXPECT_EQ(ErrorOf([&] { embed.Forward(mx::zeros({10, 95})); }),
            "PatchEmbedding3d flattened_patches last dimension must match patch_volume");
}

TEST(VisionRotaryEmbeddingTest, TableOfAnglesByPosition) {
  ExpectClose(VisionRotaryEmbedding(8, 10000.0).Forward(6), Ref("rotary_table"), 1e-6, 1e-6, "dim 8");
  const mx::array t = VisionRotaryEmbedding(40, 10000.0).Forward(3);
  EXPECT_EQ(t.shape(), (mx::Shape{3, 20}));
  EXPECT_EQ(t.dtype(), mx::float32);
  EXPECT_EQ(mx::take(t, 0, 0).to_vector<float>(), std::vector<float>(20, 0.0f));
  EXPECT_FLOAT_EQ(mx::take(mx::take(t, 1, 0), 0, 0).item<float>(), 1.0f);
  EXPECT_NEAR(mx::take(mx::take(t, 2, 0), 1, 0).item<float>(), 2 * std::pow(10000.0, -0.05), 1e-6);
  EXPECT_EQ(VisionRotaryEmbedding(8, 10000.0).Forward(0).shape(), (mx::Shape{0, 4}));
  for (size_t dim : {0, 7}) {
    EXPECT_EQ(ErrorOf([&] { VisionRotaryEmbedding(dim, 10000.0); }),
              "VisionRotaryEmbedding dim must be a positive even value");
  }
}

InterpolatedGridPositionEmbedding2d Grid() {
  return InterpolatedGridPositionEmbedding2d(LoadTokenEmbedding(Model(), "pos_embed.weight"), 4);
}

// Two images (one of two frames) resampled from the 4 × 4 grid equal numpy in merge order;
// an image grid equal to the table's takes its rows unchanged; one-row images and one-cell tables
// take the first row; no images give an empty array; bad grids are refused.
TEST(InterpolatedGridPositionEmbeddingTest, ResamplesTheGridInMergeOrder) {
  const auto grid = Grid();
  ExpectClose(grid.Forward(Ref("grid_thw"), 2), Ref("pos_embeds"), 1e-5, 1e-6, "two images");
  ExpectClose(grid.Forward(mx::astype(Ref("grid_thw"), mx::int32), 2), Ref("pos_embeds"), 1e-5, 1e-6, "int32 grid");

  // h = w = N with m = 1: token (i, j) is table row N·i + j.
  const mx::array rows = weights::LoadTensorBuffer(Model(), "pos_embed.weight").ToMlxArray();
  ExpectClose(grid.Forward(mx::array({1, 4, 4}, {1, 3}), 1), rows, 1e-6, 1e-7, "identity grid");
  // h = 1: the first grid row is sampled at 4 columns.
  ExpectClose(grid.Forward(mx::array({1, 1, 4}, {1, 3}), 1), Rows(rows, 0, 4), 1e-6, 1e-7, "one row");
  // N = 1: every token takes row 0.
  const InterpolatedGridPositionEmbedding2d single(TokenEmbedding(Rows(rows, 0, 1)), 1);
  ExpectClose(single.Forward(mx::array({2, 2, 2}, {1, 3}), 2), mx::broadcast_to(Rows(rows, 0, 1), {8, kHidden}), 0, 0,
              "one cell");
  EXPECT_EQ(grid.Forward(mx::zeros({0, 3}, mx::int32), 2).shape(), (mx::Shape{0, kHidden}));

  EXPECT_EQ(ErrorOf([&] { grid.Forward(mx::array({1, 0, 4}, {1, 3}), 2); }),
            "InterpolatedGridPositionEmbedding2d height and width must be positive");
  EXPECT_EQ(ErrorOf([&] { grid.Forward(mx::array({1, -4, 4}, {1, 3}), 2); }),
            "InterpolatedGridPositionEmbedding2d height and width must be positive");
  EXPECT_EQ(ErrorOf([&] { grid.Forward(mx::array({int64_t{1}, int64_t{100000}, int64_t{100000}}, {1, 3}), 2); }),
            "InterpolatedGridPositionEmbedding2d grid_thw has too many patches");
  EXPECT_EQ(ErrorOf([&] { grid.Forward(mx::array({1, 4, 4, 4}, {2, 2}), 2); }),
            "InterpolatedGridPositionEmbedding2d grid_thw must have shape [n, 3]");
  EXPECT_EQ(ErrorOf([&] { grid.Forward(mx::array({1, 4, 4}, {1, 3}), 0); }),
            "InterpolatedGridPositionEmbedding2d spatial_merge_size must be positive");
  EXPECT_EQ(ErrorOf([&] { InterpolatedGridPositionEmbedding2d(TokenEmbedding(rows), 0); }),
            "InterpolatedGridPositionEmbedding2d num_grid_per_side must be positive");
  EXPECT_EQ(ErrorOf([&] { InterpolatedGridPositionEmbedding2d(TokenEmbedding(rows), 3); }),
            "InterpolatedGridPositionEmbedding2d vocab size must equal num_grid_per_side^2");
}

// Both mergers equal numpy; m = 1 merges nothing, so the norm before or after gives the same;
// bfloat16 input gives bfloat16 output; token counts must fill whole blocks.
TEST(PatchMergerTest, MergesBlocksOfConsecutiveTokens) {
  const mx::array encoded = Ref("encoded");
  const PatchMerger before = Merger("merger.", false), after = Merger("deepstack.", true);
  const PatchMergerOutput out = before.Forward(encoded);
  ExpectClose(out.output, Ref("merged"), 1e-4, 1e-5, "merger");
  EXPECT_EQ(out.normed.shape(), (mx::Shape{56, kHidden}));
  EXPECT_EQ(out.merged.shape(), (mx::Shape{14, 4 * kHidden}));
  ExpectClose(before.ForwardOutput(encoded), out.output, 0, 0, "output-only");
  ExpectClose(after.ForwardOutput(encoded), Ref("deepstack_merged"), 1e-4, 1e-5, "norm after merge");
  EXPECT_EQ(before.Forward(mx::astype(encoded, mx::bfloat16)).output.dtype(), mx::bfloat16);

  const auto mlp = [] {
    return DenseMlp(LinearProjection(mx::random::normal({8, 8}, mx::float32, 0, 0.3f, mx::random::key(1)), std::nullopt, "fc1"),
                    LinearProjection(mx::random::normal({4, 8}, mx::float32, 0, 0.3f, mx::random::key(2)), std::nullopt, "fc2"),
                    ActivationKind::Gelu);
  };
  const mx::array x = mx::random::normal({5, 8}, mx::float32, 0, 1, mx::random::key(3));
  const PatchMerger m1_before(LayerNorm(mx::ones({8}), mx::zeros({8}), 1e-6f), mlp(), 8, 1, false);
  const PatchMerger m1_after(LayerNorm(mx::ones({8}), mx::zeros({8}), 1e-6f), mlp(), 8, 1, true);
  ExpectClose(m1_before.ForwardOutput(x), m1_after.ForwardOutput(x), 0, 0, "m = 1");

  EXPECT_EQ(ErrorOf([&] { before.Forward(Rows(encoded, 0, 10)); }),
            "PatchMerger token count must be divisible by spatial_merge_size^2");
  EXPECT_EQ(before.Forward(Rows(encoded, 0, 12)).output.shape(), (mx::Shape{3, 24}));
  EXPECT_EQ(ErrorOf([&] { before.Forward(mx::zeros({4, 31})); }), "PatchMerger hidden_states hidden size mismatch");
  EXPECT_EQ(ErrorOf([&] { before.Forward(mx::zeros({4})); }), "PatchMerger hidden_states must be rank-2 [tokens, hidden]");
  const auto build = [&](size_t hidden, size_t m, bool norm_after, int norm_width) {
    return ErrorOf([&] { PatchMerger(LayerNorm(mx::ones({norm_width}), std::nullopt, 1e-6f), mlp(), hidden, m, norm_after); });
  };
  EXPECT_EQ(build(0, 1, false, 8), "PatchMerger input_hidden_size must be positive");
  EXPECT_EQ(build(8, 0, false, 8), "PatchMerger spatial_merge_size must be positive");
  EXPECT_EQ(build(2, 2, true, 2), "PatchMerger norm dims mismatch");
  EXPECT_EQ(build(4, 1, false, 4), "PatchMerger MLP input features mismatch");
}

// The encoder's entry, one block and the merger over two packed images (the second of two
// frames) equal numpy and equal each image run alone.
TEST(VisionEncoderTest, TwoPackedImagesEqualEachImageAlone) {
  const PatchEmbedding3d embed = LoadPatchEmbedding3d(Model(), "patch_embed.weight", "patch_embed.bias");
  const auto grid = Grid();
  const PatchMerger merger = Merger("merger.", false);
  const auto encode = [&](const mx::array& patches, const mx::array& grid_thw, const mx::array& cu, const mx::array& freqs) {
    const mx::array hidden = mx::add(embed.Forward(patches), grid.Forward(grid_thw, 2));
    return merger.ForwardOutput(Block().ForwardOutput(hidden, cu, freqs));
  };
  const mx::array patches = Ref("patches"), freqs = Ref("token_frequencies");
  const mx::array both = encode(patches, Ref("grid_thw"), Ref("image_cu_seqlens"), freqs);
  ExpectClose(both, Ref("merged"), 1e-4, 1e-4, "two images");
  const mx::array first = encode(Rows(patches, 0, 24), mx::array({1, 4, 6}, {1, 3}), mx::array({0, 24}), Rows(freqs, 0, 24));
  const mx::array second =
      encode(Rows(patches, 24, 56), mx::array({2, 4, 4}, {1, 3}), mx::array({0, 16, 32}), Rows(freqs, 24, 56));
  ExpectClose(first, Rows(both, 0, 6), 1e-5, 1e-5, "first image alone");
  ExpectClose(second, Rows(both, 6, 14), 1e-5, 1e-5, "second image alone");
}

}  // namespace
}  // namespace vez::nn
