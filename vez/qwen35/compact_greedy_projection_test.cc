// The compact greedy projection against a host arg-max of the full logits (double precision) for
// tables of one block, one block and a token, and a full vocabulary; ties inside and across
// blocks, NaN rows, and which pairs qualify. Runs twice: with the GPU reported and without.
#include "vez/qwen35/compact_greedy_projection.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "mlx/mlx.h"

namespace vez::qwen35::detail {
namespace {
namespace mx = mlx::core;

bool GpuReported() { return mx::is_available(mx::Device(mx::Device::gpu)); }

std::vector<int64_t> HostArgMax(const std::vector<float>& hidden, const std::vector<float>& weight, int rows, int V,
                                int H) {
  std::vector<int64_t> out(rows, -1);
  for (int r = 0; r < rows; ++r) {
    double best = -std::numeric_limits<double>::infinity();
    for (int t = 0; t < V; ++t) {
      double acc = 0;
      for (int k = 0; k < H; ++k) acc += static_cast<double>(hidden[r * H + k]) * weight[static_cast<size_t>(t) * H + k];
      if (acc > best) {
        best = acc;
        out[r] = t;
      }
    }
  }
  return out;
}

TEST(CompactGreedyProjectionTest, EqualsTheArgMaxOfTheFullLogits) {
  constexpr int kRows = 3, kH = 16;
  for (const int V : {256, 257, 151936}) {
    SCOPED_TRACE(V);
    const mx::array weight = mx::random::normal({V, kH}, mx::float32, 0.0f, 1.0f, mx::random::key(V));
    const mx::array hidden = mx::random::normal({kRows, kH}, mx::float32, 0.0f, 1.0f, mx::random::key(V + 1));
    if (!GpuReported()) {
      EXPECT_FALSE(CanUseCompactGreedyProjection(hidden, weight));
      continue;
    }
    ASSERT_TRUE(CanUseCompactGreedyProjection(hidden, weight));
    const mx::array ids = CompactGreedyProject(hidden, weight);
    EXPECT_EQ(ids.shape(), (mx::Shape{kRows, 1}));
    EXPECT_EQ(ids.dtype(), mx::int64);
    EXPECT_EQ(ids.to_vector<int64_t>(),
              HostArgMax(hidden.to_vector<float>(), weight.to_vector<float>(), kRows, V, kH));
  }
}

TEST(CompactGreedyProjectionTest, TiesGoToTheSmallerIdAndNanNeverWins) {
  if (!GpuReported()) GTEST_SKIP() << "the kernels need the GPU reported";
  constexpr int V = 600, H = 4;
  std::vector<float> weight(V * H, 0.0f);
  auto set_row = [&](int t, std::vector<float> v) { std::copy(v.begin(), v.end(), weight.begin() + t * H); };
  set_row(300, {1, 0, 0, 0});  // ties with 10 across blocks (10 in block 0, 300 in block 1)
  set_row(10, {1, 0, 0, 0});
  set_row(41, {0, 1, 0, 0});  // ties with 40 inside block 0
  set_row(40, {0, 1, 0, 0});
  set_row(520, {0, 0, std::nanf(""), 0});  // NaN on row 2's direction
  set_row(7, {0, 0, -1, 0});
  const std::vector<float> hidden{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0};
  const mx::array w(weight.begin(), {V, H}, mx::float32);
  const mx::array h(hidden.begin(), {3, H}, mx::float32);
  // Row 2: every dot product is 0 except -1 at 7 and NaN at 520; the first zero, id 0, wins.
  EXPECT_EQ(CompactGreedyProject(h, w).to_vector<int64_t>(), (std::vector<int64_t>{10, 40, 0}));
  // The same in bfloat16, hidden as [rows, 1, H].
  const mx::array hb = mx::reshape(mx::astype(h, mx::bfloat16), {3, 1, H});
  const mx::array wb = mx::astype(w, mx::bfloat16);
  ASSERT_TRUE(CanUseCompactGreedyProjection(hb, wb));
  EXPECT_EQ(CompactGreedyProject(hb, wb).to_vector<int64_t>(), (std::vector<int64_t>{10, 40, 0}));
}

TEST(CompactGreedyProjectionTest, WhichPairsQualify) {
  const mx::array w = mx::zeros({300, 8}, mx::bfloat16);
  const bool gpu = GpuReported();
  EXPECT_EQ(CanUseCompactGreedyProjection(mx::zeros({4, 1, 8}, mx::bfloat16), w), gpu);
  EXPECT_EQ(CanUseCompactGreedyProjection(mx::zeros({4, 8}, mx::bfloat16), w), gpu);
  EXPECT_FALSE(CanUseCompactGreedyProjection(mx::zeros({4, 2, 8}, mx::bfloat16), w));
  EXPECT_FALSE(CanUseCompactGreedyProjection(mx::zeros({4, 8}, mx::float32), w));
  EXPECT_FALSE(CanUseCompactGreedyProjection(mx::zeros({4, 7}, mx::bfloat16), w));
  EXPECT_FALSE(CanUseCompactGreedyProjection(mx::zeros({4, 8}, mx::int32), mx::zeros({300, 8}, mx::int32)));
  EXPECT_FALSE(CanUseCompactGreedyProjection(mx::zeros({4, 8}, mx::bfloat16), mx::zeros({300, 8, 1}, mx::bfloat16)));
}

}  // namespace
}  // namespace vez::qwen35::detail
