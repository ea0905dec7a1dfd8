#include "speaker_embedding/src/core/speaker/annote/linear_sum_assignment.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <random>
#include <stdexcept>
#include <vector>

namespace speaker::clustering {
namespace {

using ::testing::StrEq;
using ::testing::ThrowsMessage;
using Ints = std::vector<std::int64_t>;
using Cost = std::vector<std::vector<double>>;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The best total over every injective map of the shorter side into the longer one.
double brute_force_best(const Cost& cost, bool maximize) {
  const bool wide = cost.size() <= cost.front().size();
  const std::size_t small = wide ? cost.size() : cost.front().size();
  const std::size_t large = wide ? cost.front().size() : cost.size();
  std::vector<std::size_t> perm(large);
  std::iota(perm.begin(), perm.end(), 0);
  double best = maximize ? -kInf : kInf;
  do {
    double total = 0;
    for (std::size_t k = 0; k < small; ++k) total += wide ? cost[k][perm[k]] : cost[perm[k]][k];
    best = maximize ? std::max(best, total) : std::min(best, total);
  } while (std::next_permutation(perm.begin(), perm.end()));
  return best;
}

TEST(LinearSumAssignmentTest, MatchesExhaustiveSearchOnRandomMatrices) {
  std::mt19937 rng(47);
  std::uniform_real_distribution<double> value(-1.0, 1.0);
  for (auto [rows, cols] :
       {std::pair{1, 1}, {2, 2}, {3, 3}, {2, 5}, {5, 2}, {4, 6}, {6, 4}, {5, 5}}) {
    for (bool maximize : {false, true}) {
      for (int trial = 0; trial < 20; ++trial) {
        Cost cost(rows, std::vector<double>(cols));
        for (auto& row : cost) {
          for (double& x : row) x = value(rng);
        }
        const auto [r, c] = linear_sum_assignment(cost, maximize);
        const std::size_t n = std::min(rows, cols);
        ASSERT_EQ(r.size(), n);
        ASSERT_EQ(c.size(), n);
        double total = 0;
        for (std::size_t k = 0; k < n; ++k) {
          if (k > 0) EXPECT_LT(r[k - 1], r[k]) << "rows come out ascending";
          total += cost[r[k]][c[k]];
        }
        Ints used = c;
        std::sort(used.begin(), used.end());
        EXPECT_EQ(std::unique(used.begin(), used.end()), used.end()) << "columns are distinct";
        EXPECT_NEAR(total, brute_force_best(cost, maximize), 1e-12)
            << rows << "x" << cols << " maximize=" << maximize;
      }
    }
  }
}

TEST(LinearSumAssignmentTest, HandCasesAndTieBreaks) {
  struct Case {
    Cost cost;
    bool maximize;
    Ints rows, cols;
  };
  const Case cases[] = {
      {{}, false, {}, {}},
      {{{}, {}}, false, {}, {}},
      // Constant scores: the identity, in both orientations.
      {{{1, 1, 1}, {1, 1, 1}, {1, 1, 1}}, true, {0, 1, 2}, {0, 1, 2}},
      {{{0, 0}, {0, 0}, {0, 0}}, false, {0, 1}, {0, 1}},
      {{{0.9, 0.1}, {0.8, 0.2}}, true, {0, 1}, {0, 1}},
      {{{4, 1, 3}, {2, 0, 5}, {3, 2, 2}}, false, {0, 1, 2}, {1, 0, 2}},
      // Tall: the rows left out are the ones that add least.
      {{{0.1, 0.2}, {0.9, 0.1}, {0.3, 0.8}}, true, {1, 2}, {0, 1}},
      // +inf blocks a pair but leaves a way round it.
      {{{kInf, 1}, {2, kInf}}, false, {0, 1}, {1, 0}},
  };
  for (const Case& c : cases) {
    const auto [r, k] = linear_sum_assignment(c.cost, c.maximize);
    EXPECT_EQ(r, c.rows);
    EXPECT_EQ(k, c.cols);
  }
}

TEST(LinearSumAssignmentTest, RefusesRaggedInvalidAndInfeasibleMatrices) {
  const auto invalid =
      ThrowsMessage<std::runtime_error>(StrEq("Cost matrix contains invalid entries."));
  const auto infeasible = ThrowsMessage<std::runtime_error>(StrEq("Cost matrix is infeasible."));
  EXPECT_THAT(
      [] {
        linear_sum_assignment({{1, 2}, {3}}, false);
      },
      ThrowsMessage<std::invalid_argument>(StrEq("All rows must have same number of columns.")));
  EXPECT_THAT([] { linear_sum_assignment({{1, kNaN}, {3, 4}}, false); }, invalid);
  EXPECT_THAT([] { linear_sum_assignment({{1, -kInf}}, false); }, invalid);
  // Maximising negates: +inf becomes -inf and is refused, NaN stays invalid.
  EXPECT_THAT([] { linear_sum_assignment({{1, kInf}}, true); }, invalid);
  EXPECT_THAT([] { linear_sum_assignment({{kNaN}}, true); }, invalid);
  EXPECT_THAT([] { linear_sum_assignment({{kInf, kInf}, {1, 2}}, false); }, infeasible);
  EXPECT_THAT([] { linear_sum_assignment({{1, kInf}, {2, kInf}}, false); }, infeasible);
  EXPECT_THAT([] { linear_sum_assignment({{1, kInf}, {2, kInf}, {3, kInf}}, false); }, infeasible);
}

TEST(IndependentArgmaxTest, BestFiniteScoreLowestIndexOnTies) {
  const std::vector<std::vector<std::vector<double>>> scores = {
      {{0.9, 0.1}, {0.8, 0.2}},               // both pick 0: nothing stops a shared cluster
      {{0.5, 0.5, 0.1}, {kNaN, kNaN, kNaN}},  // tie to the lowest index; no finite score
      {{kNaN, -kInf, -3.0, kInf, -1.0}},      // only finite scores count, negatives included
      {},
      {{}},
  };
  EXPECT_EQ(independent_argmax(scores),
            (std::vector<std::vector<int>>{{0, 0}, {0, -2}, {4}, {}, {-2}}));
  EXPECT_TRUE(independent_argmax({}).empty());
}

}  // namespace
}  // namespace speaker::clustering
