#include "speaker_embedding/src/utils/arrmath.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

namespace utils::arrmath {
namespace {

using ::testing::StrEq;
using ::testing::ThrowsMessage;

TEST(ArrMathTest, TransposeShapesAndRaggedRows) {
  const auto not_regular = ThrowsMessage<std::runtime_error>(StrEq("Matrix not regular"));
  EXPECT_EQ(transpose(Matrix<double>{{1, 2, 3}, {4, 5, 6}}),
            (Matrix<double>{{1, 4}, {2, 5}, {3, 6}}));
  EXPECT_EQ(transpose(Matrix<float>{{1.5f}, {2.5f}}), (Matrix<float>{{1.5f, 2.5f}}));
  EXPECT_TRUE(transpose(Matrix<float>{}).empty());
  // A first row of length 0 makes the result empty, however many rows there are.
  EXPECT_TRUE(transpose(Matrix<double>{{}, {}, {}}).empty());
  // Only the last row differs: still refused, never read out of bounds.
  EXPECT_THAT([] { transpose(Matrix<double>{{1, 2}, {3, 4}, {5}}); }, not_regular);
  EXPECT_THAT([] { transpose(Matrix<float>{{1}, {2, 3}}); }, not_regular);
}

TEST(ArrMathTest, DotProductAndShapeErrors) {
  EXPECT_EQ(dot({{1, 2, 3}, {4, 5, 6}}, {{1, 0}, {0, 1}, {2, 3}}),
            (Matrix<double>{{7, 11}, {16, 23}}));
  EXPECT_TRUE(dot({{1, 2}}, {}).empty());
  EXPECT_TRUE(dot({}, {{1, 2}}).empty());
  const auto mismatch =
      ThrowsMessage<std::runtime_error>(StrEq("Matrix multiplication dimension mismatch"));
  EXPECT_THAT([] { dot({{1, 2, 3}, {4, 5, 6}}, {{1}, {2}, {3}, {4}}); }, mismatch);
  // Ragged operands beyond their first row are refused instead of read past a short row.
  EXPECT_THAT([] { dot({{1, 2}, {3}}, {{1}, {2}}); }, mismatch);
  EXPECT_THAT([] { dot({{1, 2}}, {{1, 2}, {3}}); }, mismatch);
}

TEST(ArrMathTest, DotAccumulatesInOrderWithFusedMultiplyAdd) {
  // x·y = 1 − 2⁻⁵⁴ rounds to 1 on its own, so a separate multiply then add gives 0; the fused step
  // after the −1 term keeps the exact residue.
  const double x = 1.0 + std::ldexp(1.0, -27);
  const double y = 1.0 - std::ldexp(1.0, -27);
  const auto r = dot({{-1.0, x}}, {{1.0}, {y}});
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0][0], -std::ldexp(1.0, -54));
}

TEST(ArrMathTest, NormalizeRowsLeavesZeroAndNaNRowsAlone) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const auto r = normalize_dim1({{3.0f, 4.0f}, {0.0f, 0.0f}, {}, {nan, 1.0f}, {-2.0f}});
  ASSERT_EQ(r.size(), 5u);
  EXPECT_EQ(r[0], (std::vector<float>{3.0f / 5.0f, 4.0f / 5.0f}));
  EXPECT_EQ(r[1], (std::vector<float>{0.0f, 0.0f}));
  EXPECT_TRUE(r[2].empty());
  EXPECT_TRUE(std::isnan(r[3][0]));
  EXPECT_EQ(r[3][1], 1.0f);
  EXPECT_EQ(r[4], (std::vector<float>{-1.0f}));
}

TEST(ArrMathTest, SoftmaxRunsAlongRowsWhateverTheAxis) {
  const double e7 = std::exp(7.0);
  for (int axis : {0, 1, -1}) {
    const auto r = softmax({{0.0, 0.0}, {7.0, 0.0}, {}, {1000.0, 1000.0, 1000.0}}, axis);
    ASSERT_EQ(r.size(), 4u);
    EXPECT_EQ(r[0], (std::vector<double>{0.5, 0.5}));
    EXPECT_NEAR(r[1][0], e7 / (e7 + 1.0), 1e-15);
    EXPECT_NEAR(r[1][1], 1.0 / (e7 + 1.0), 1e-15);
    EXPECT_TRUE(r[2].empty());
    // Shifted by the row maximum: large inputs do not overflow.
    for (double v : r[3]) EXPECT_NEAR(v, 1.0 / 3.0, 1e-15);
  }
}

TEST(ArrMathTest, SumOfThreeDArrayAddsPerMatrixSubtotals) {
  EXPECT_EQ(sum(Matrix<float>{{1, 2}, {3}}), 6.0f);
  EXPECT_EQ(sum(Matrix<float>{}), 0.0f);
  // Float spacing at 1e8 is 8. Flat: 1e8 + 4 + 4 rounds back to 1e8 twice. Per matrix: the subtotal
  // 8 reaches the total whole.
  EXPECT_EQ(sum(Matrix<float>{{1e8f, 4.0f, 4.0f}}), 1e8f);
  EXPECT_EQ(sum(Array3<float>{{{1e8f}}, {{4.0f, 4.0f}}}), 100000008.0f);
}

TEST(ArrMathTest, ConvertKeepsNestingAndRoundsToNearest) {
  const Matrix<float> f{{1.5f, -0.1f}, {}, {3.0f}};
  const Matrix<double> d = convert(f);
  EXPECT_EQ(d, (Matrix<double>{{1.5, static_cast<double>(-0.1f)}, {}, {3.0}}));
  EXPECT_EQ(convert(d), f);
  // 1 + 2⁻²⁴ is halfway between two floats: ties go to the even one, 1.
  EXPECT_EQ(convert(Matrix<double>{{1.0 + std::ldexp(1.0, -24), 0.1}}),
            (Matrix<float>{{1.0f, 0.1f}}));
  const Array3<float> a{{{1.0f}}, {}, {{2.0f, 3.0f}, {}}};
  EXPECT_EQ(convert(convert(a)), a);
  EXPECT_EQ(convert(Array3<double>{}).size(), 0u);
}

}  // namespace
}  // namespace utils::arrmath
