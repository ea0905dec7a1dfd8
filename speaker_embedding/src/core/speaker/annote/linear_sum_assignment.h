// Rectangular linear sum assignment (shortest augmenting paths with row and column potentials),
// and the per-speaker best-cluster choice used when assignment is not constrained. Clustering
// turns (chunk, local speaker, cluster) scores into labels with these; the solver is written out
// rather than borrowed because its tie-breaks decide the labels when scores are equal.
#ifndef SPEAKER_EMBEDDING_SRC_CORE_SPEAKER_ANNOTE_LINEAR_SUM_ASSIGNMENT_H_
#define SPEAKER_EMBEDDING_SRC_CORE_SPEAKER_ANNOTE_LINEAR_SUM_ASSIGNMENT_H_

#include <cstdint>
#include <utility>
#include <vector>

extern "C" {
// Solves the nr×nc problem on the row-major `cost` (maximising when `maximize`), writing
// min(nr, nc) pairs (a[k], b[k]) with a ascending. +inf marks a pair that cannot be chosen.
// Returns 0 on success, -1 when no full assignment exists, -2 when an entry is NaN or -inf
// (after negation, for maximisation). Does nothing and returns 0 when nr or nc is 0.
int solve_rectangular_linear_sum_assignment(std::intptr_t nr, std::intptr_t nc, const double* cost,
                                            bool maximize, std::int64_t* a, std::int64_t* b);
}

namespace speaker::clustering {

// The positions 0 … n−1 ordered by value, ascending (not stable; callers pass distinct values).
std::vector<std::int64_t> argsort_iter(const std::vector<std::int64_t>& values);

// (row indices, column indices) of the optimal assignment of `cost`. No rows gives two empty
// vectors. Throws std::invalid_argument "All rows must have same number of columns." for ragged
// rows, std::runtime_error "Cost matrix contains invalid entries." or "Cost matrix is
// infeasible." when the solver refuses.
std::pair<std::vector<std::int64_t>, std::vector<std::int64_t>> linear_sum_assignment(
    const std::vector<std::vector<double>>& cost, bool maximize);

// [chunk][local speaker] labels: each speaker's best finite score, the lowest cluster index on
// ties, -2 when it has no finite score.
std::vector<std::vector<int>> independent_argmax(
    const std::vector<std::vector<std::vector<double>>>& scores);

}  // namespace speaker::clustering

#endif  // SPEAKER_EMBEDDING_SRC_CORE_SPEAKER_ANNOTE_LINEAR_SUM_ASSIGNMENT_H_
