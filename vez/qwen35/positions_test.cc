// Three-component positions: text, left padding, image and video blocks, decode continuation and
// the assembler's injection and refusals. Expected layouts are written out by hand.
#include "vez/qwen35/positions.h"

#include <gtest/gtest.h>

#include "vez/qwen35/test_fixtures.h"

namespace vez::qwen35 {
namespace {
namespace mx = mlx::core;
using testing::ErrorOf;
using testing::Fixture;

using Ids = std::vector<int64_t>;

const Qwen35Config& Config() {
  static const Qwen35Config config = LoadQwen35Config(Fixture("model"));
  return config;
}

// Tokens of the tiny configuration.
constexpr int64_t kStart = 300, kEnd = 301, kImage = 302, kVideo = 303;

mx::array Rows(const std::vector<Ids>& rows, mx::Dtype dtype = mx::int64) {
  Ids flat;
  for (const Ids& r : rows) flat.insert(flat.end(), r.begin(), r.end());
  return mx::astype(mx::array(flat.begin(), {static_cast<int>(rows.size()), static_cast<int>(rows[0].size())}, mx::int64),
                    dtype);
}

mx::array Grid(const std::vector<Ids>& rows) { return Rows(rows); }

// Component a of row r.
Ids Component(const mx::array& positions, int a, int r) {
  return mx::astype(mx::take(mx::take(positions, a, 0), r, 0), mx::int64).to_vector<int64_t>();
}

TEST(Qwen35PositionsTest, TextAndPaddedRows) {
  const mx::array text = BuildTextPositionIds3D(2, 4, 3, mx::int32);
  EXPECT_EQ(text.shape(), (mx::Shape{3, 2, 4}));
  EXPECT_EQ(text.dtype(), mx::int32);
  for (int a = 0; a < 3; ++a) EXPECT_EQ(Component(text, a, 1), (Ids{3, 4, 5, 6}));

  const mx::array ids = Rows({{5, 6, 7, 8, 9}, {0, 0, 7, 8, 9}, {1, 1, 1, 1, 1}});
  const Qwen35PrefillPositionPlan plain = BuildQwen35PrefillPositionPlan(Config(), ids, std::nullopt, std::nullopt, std::nullopt);
  EXPECT_EQ(Component(plain.position_ids, 2, 1), (Ids{0, 1, 2, 3, 4}));
  EXPECT_EQ(plain.rope_deltas.to_vector<int64_t>(), (Ids{0, 0, 0}));

  const mx::array mask = Rows({{1, 1, 1, 1, 1}, {0, 0, 1, 1, 1}, {0, 0, 0, 0, 0}}, mx::int32);
  const Qwen35PrefillPositionPlan padded = BuildQwen35PrefillPositionPlan(Config(), ids, std::nullopt, std::nullopt, mask);
  EXPECT_EQ(padded.position_ids.dtype(), mx::int64);
  for (int a = 0; a < 3; ++a) {
    EXPECT_EQ(Component(padded.position_ids, a, 0), (Ids{0, 1, 2, 3, 4}));
    EXPECT_EQ(Component(padded.position_ids, a, 1), (Ids{1, 1, 0, 1, 2}));
    EXPECT_EQ(Component(padded.position_ids, a, 2), (Ids{1, 1, 1, 1, 1}));
  }
  EXPECT_EQ(padded.rope_deltas.shape(), (mx::Shape{3, 1}));
  EXPECT_EQ(padded.rope_deltas.to_vector<int64_t>(), (Ids{0, -2, -4}));
  // The padded row's next token continues at 3.
  const mx::array next = BuildQwen35DecodePositionIds3D(3, 2, 5, padded.rope_deltas, mx::int32);
  EXPECT_EQ(next.dtype(), mx::int32);
  EXPECT_EQ(Component(next, 1, 1), (Ids{3, 4}));
  EXPECT_EQ(Component(next, 0, 0), (Ids{5, 6}));
}

TEST(Qwen35PositionsTest, ImageAndVideoBlocks) {
  // The worked example: an image of grid (1, 4, 4) merged by 2 into four tokens.
  const mx::array one = Rows({{10, 11, kStart, kImage, kImage, kImage, kImage, kEnd, 12}});
  const auto plan = BuildQwen35PrefillPositionPlan(Config(), one, Grid({{1, 4, 4}}), std::nullopt, std::nullopt);
  EXPECT_EQ(Component(plan.position_ids, 0, 0), (Ids{0, 1, 2, 3, 3, 3, 3, 5, 6}));
  EXPECT_EQ(Component(plan.position_ids, 1, 0), (Ids{0, 1, 2, 3, 3, 4, 4, 5, 6}));
  EXPECT_EQ(Component(plan.position_ids, 2, 0), (Ids{0, 1, 2, 3, 4, 3, 4, 5, 6}));
  EXPECT_EQ(plan.rope_deltas.to_vector<int64_t>(), (Ids{-2}));

  // Two images, then a video of two frame groups of one merged patch, in order of appearance;
  // a second row without a vision start is text, and the grids are consumed across rows.
  const mx::array two = Rows({{kStart, kImage, kEnd, 7, kStart, kImage, kImage, kEnd, kStart, kVideo, kVideo, kEnd},
                              {1, 2, 3, kImage, 4, 5, 6, 7, 8, 9, 10, 11}});
  const auto mixed = BuildQwen35PrefillPositionPlan(Config(), two, Grid({{1, 2, 2}, {1, 2, 4}}), Grid({{2, 2, 2}}),
                                                    std::nullopt);
  EXPECT_EQ(Component(mixed.position_ids, 0, 0), (Ids{0, 1, 2, 3, 4, 5, 5, 7, 8, 9, 10, 11}));
  EXPECT_EQ(Component(mixed.position_ids, 2, 0), (Ids{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 9, 11}));
  EXPECT_EQ(Component(mixed.position_ids, 1, 1), (Ids{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}));
  EXPECT_EQ(mixed.rope_deltas.to_vector<int64_t>(), (Ids{0, 0}));

  const std::vector<std::tuple<mx::array, std::optional<mx::array>, std::optional<mx::array>, std::string>> bad{
      {one, Grid({{1, 8, 8}}), std::nullopt, "Qwen3.5 multimodal position planner produced mismatched sequence length"},
      {one, Grid({{1, 1, 4}}), std::nullopt, "Qwen3.5 multimodal grid dimensions must be positive"},
      {two, Grid({{1, 2, 2}}), Grid({{2, 2, 2}}), "Qwen3.5 image_grid_thw is shorter than image item count"},
      {two, Grid({{1, 2, 2}, {1, 2, 4}}), Grid({{1, 1, 1, 1}}), "Qwen3.5 grid_thw must be rank-2 with shape [n, 3]"},
      {mx::zeros({4}, mx::int64), Grid({{1, 2, 2}}), std::nullopt, "Qwen3.5 input_ids must be rank-2 [batch, seq]"},
      {mx::zeros({1, 4}, mx::float32), std::nullopt, std::nullopt, "Qwen3.5 input_ids must use int32 or int64 dtype"},
  };
  for (const auto& [ids, images, videos, message] : bad)
    EXPECT_EQ(ErrorOf([&] { BuildQwen35PrefillPositionPlan(Config(), ids, images, videos, std::nullopt); }), message);
  EXPECT_EQ(ErrorOf([&] {
              BuildQwen35PrefillPositionPlan(Config(), one, std::nullopt, std::nullopt, mx::ones({1, 8}, mx::int32));
            }),
            "Qwen3.5 attention_mask shape mismatch");
}

TEST(Qwen35PositionsTest, DecodeDeltas) {
  auto row_starts = [](const mx::array& deltas, uint64_t batch) {
    const mx::array p = BuildQwen35DecodePositionIds3D(batch, 1, 10, deltas, mx::int64);
    return mx::reshape(mx::take(p, 2, 0), {-1}).to_vector<int64_t>();
  };
  EXPECT_EQ(row_starts(mx::array(int64_t{-3}), 2), (Ids{7, 7}));
  EXPECT_EQ(row_starts(Rows({{1, 5}}), 4), (Ids{11, 11, 11, 11}));  // [1, 2]: first column, last row repeated
  EXPECT_EQ(row_starts(mx::array({1, -2}), 3), (Ids{11, 8, 8}));
  EXPECT_EQ(ErrorOf([&] { BuildQwen35DecodePositionIds3D(1, 0, 0, mx::array({1}), mx::int64); }),
            "Qwen3.5 decode position_ids require sequence_length > 0");
  EXPECT_EQ(ErrorOf([&] { BuildQwen35DecodePositionIds3D(1, 1, 0, mx::zeros({0}, mx::int64), mx::int64); }),
            "Qwen3.5 decode position_ids require non-empty rope_deltas");
  EXPECT_EQ(ErrorOf([&] { BuildQwen35DecodePositionIds3D(1, 1, 0, mx::zeros({1, 1, 1}, mx::int64), mx::int64); }),
            "Qwen3.5 decode rope_deltas must have rank <= 2");
}

TEST(Qwen35PositionsTest, AssemblerInjectsAndRefuses) {
  const Qwen35SequenceAssembler assembler(Config());
  const mx::array ids = Rows({{10, kStart, kImage, kImage, kImage, kImage, kEnd}});
  const mx::array embeddings = mx::zeros({1, 7, 64});
  const mx::array visual = mx::ones({4, 64});
  const auto out = assembler.AssemblePrefill(ids, embeddings, visual, Grid({{1, 4, 4}}), std::nullopt, std::nullopt);
  EXPECT_EQ(mx::astype(out.visual_mask, mx::int32).to_vector<int32_t>(), (std::vector<int32_t>{0, 0, 1, 1, 1, 1, 0}));
  EXPECT_EQ(mx::sum(out.input_embeddings).item<float>(), 4 * 64);
  EXPECT_EQ(Component(out.position_ids, 1, 0), (Ids{0, 1, 2, 2, 3, 3, 4}));
  EXPECT_EQ(out.rope_deltas.to_vector<int64_t>(), (Ids{-2}));

  const auto text = assembler.AssemblePrefill(ids, embeddings, std::nullopt, std::nullopt, std::nullopt, std::nullopt);
  EXPECT_FALSE(mx::any(text.visual_mask).item<bool>());
  const auto decode = assembler.AssembleDecode(Rows({{5}}), mx::zeros({1, 1, 64}), 7, out.rope_deltas);
  EXPECT_EQ(Component(decode.position_ids, 0, 0), (Ids{5}));

  const std::vector<std::pair<std::function<void()>, std::string>> bad{
      {[&] { assembler.AssemblePrefill(ids, embeddings, std::nullopt, Grid({{1, 4, 4}}), std::nullopt, std::nullopt); },
       "Qwen35SequenceAssembler visual_embeddings and visual grids must either both be set or both be absent"},
      {[&] { assembler.AssembleDecode(mx::zeros({7}, mx::int64), embeddings, 0, out.rope_deltas); },
       "Qwen35SequenceAssembler input_ids must be rank-2"},
      {[&] { assembler.AssembleDecode(ids, mx::zeros({7, 64}), 0, out.rope_deltas); },
       "Qwen35SequenceAssembler input_embeddings must be rank-3"},
      {[&] { assembler.AssembleDecode(ids, mx::zeros({1, 6, 64}), 0, out.rope_deltas); },
       "Qwen35SequenceAssembler input_ids and input_embeddings shape mismatch"},
      {[&] { assembler.AssembleDecode(ids, mx::zeros({1, 7, 32}), 0, out.rope_deltas); },
       "Qwen35SequenceAssembler input_embeddings hidden size mismatch"},
  };
  for (const auto& [call, message] : bad) EXPECT_EQ(ErrorOf(call), message);
}

}  // namespace
}  // namespace vez::qwen35
