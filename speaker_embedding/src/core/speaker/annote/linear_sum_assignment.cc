#include "speaker_embedding/src/core/speaker/annote/linear_sum_assignment.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <stdexcept>

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// One augmenting-path search from row `cur_row`. Returns the sink column, or -1 when every
// remaining path is blocked (+inf) or no column is left.
std::intptr_t augmenting_path(std::intptr_t nc, const double* cost, std::vector<double>& u,
                              std::vector<double>& v, std::vector<std::intptr_t>& path,
                              const std::vector<std::intptr_t>& row4col,
                              std::vector<double>& shortest, std::intptr_t cur_row,
                              std::vector<bool>& sr, std::vector<bool>& sc,
                              std::vector<std::intptr_t>& remaining, double* min_val_out) {
  double min_val = 0;
  // Descending start order: a constant cost matrix comes out as the identity assignment.
  std::intptr_t num_remaining = nc;
  for (std::intptr_t it = 0; it < nc; ++it) remaining[it] = nc - it - 1;
  std::fill(sr.begin(), sr.end(), false);
  std::fill(sc.begin(), sc.end(), false);
  std::fill(shortest.begin(), shortest.end(), kInf);

  std::intptr_t sink = -1;
  std::intptr_t i = cur_row;
  while (sink == -1) {
    sr[i] = true;
    if (num_remaining == 0) return -1;
    std::intptr_t index = -1;
    double lowest = kInf;
    for (std::intptr_t it = 0; it < num_remaining; ++it) {
      const std::intptr_t j = remaining[it];
      const double r = min_val + cost[i * nc + j] - u[i] - v[j];
      if (r < shortest[j]) {
        path[j] = i;
        shortest[j] = r;
      }
      if (shortest[j] < lowest || (shortest[j] == lowest && row4col[j] == -1)) {
        lowest = shortest[j];
        index = it;
      }
    }
    min_val = lowest;
    if (min_val == kInf) return -1;
    const std::intptr_t j = remaining[index];
    if (row4col[j] == -1) {
      sink = j;
    } else {
      i = row4col[j];
    }
    sc[j] = true;
    remaining[index] = remaining[--num_remaining];
  }
  *min_val_out = min_val;
  return sink;
}

}  // namespace

extern "C" int solve_rectangular_linear_sum_assignment(std::intptr_t nr, std::intptr_t nc,
                                                       const double* input_cost, bool maximize,
                                                       std::int64_t* a, std::int64_t* b) {
  if (nr == 0 || nc == 0) return 0;

  // Work on a copy when it must be transposed (more rows than columns) or negated.
  std::vector<double> work;
  const double* cost = input_cost;
  const bool transpose = nc < nr;
  if (transpose) {
    work.resize(static_cast<std::size_t>(nr * nc));
    for (std::intptr_t i = 0; i < nr; ++i) {
      for (std::intptr_t j = 0; j < nc; ++j) work[j * nr + i] = input_cost[i * nc + j];
    }
    std::swap(nr, nc);
    cost = work.data();
  }
  if (maximize) {
    if (!transpose) work.assign(input_cost, input_cost + nr * nc);
    for (double& x : work) x = -x;
    cost = work.data();
  }
  for (std::intptr_t k = 0; k < nr * nc; ++k) {
    if (std::isnan(cost[k]) || cost[k] == -kInf) return -2;
  }

  std::vector<double> u(nr, 0), v(nc, 0), shortest(nc);
  std::vector<std::intptr_t> path(nc, -1), col4row(nr, -1), row4col(nc, -1), remaining(nc);
  std::vector<bool> sr(nr), sc(nc);

  for (std::intptr_t cur_row = 0; cur_row < nr; ++cur_row) {
    double min_val = 0;
    std::intptr_t sink = augmenting_path(nc, cost, u, v, path, row4col, shortest, cur_row, sr, sc,
                                         remaining, &min_val);
    if (sink < 0) return -1;

    u[cur_row] += min_val;
    for (std::intptr_t i = 0; i < nr; ++i) {
      if (sr[i] && i != cur_row) u[i] += min_val - shortest[col4row[i]];
    }
    for (std::intptr_t j = 0; j < nc; ++j) {
      if (sc[j]) v[j] -= min_val - shortest[j];
    }

    std::intptr_t j = sink;
    while (true) {
      const std::intptr_t i = path[j];
      row4col[j] = i;
      std::swap(col4row[i], j);
      if (i == cur_row) break;
    }
  }

  if (transpose) {
    const std::vector<std::int64_t> order = speaker::clustering::argsort_iter(
        std::vector<std::int64_t>(col4row.begin(), col4row.end()));
    for (std::intptr_t k = 0; k < nr; ++k) {
      a[k] = col4row[order[k]];
      b[k] = order[k];
    }
  } else {
    for (std::intptr_t i = 0; i < nr; ++i) {
      a[i] = i;
      b[i] = col4row[i];
    }
  }
  return 0;
}

namespace speaker::clustering {

std::vector<std::int64_t> argsort_iter(const std::vector<std::int64_t>& values) {
  std::vector<std::int64_t> index(values.size());
  std::iota(index.begin(), index.end(), 0);
  std::sort(index.begin(), index.end(),
            [&](std::int64_t x, std::int64_t y) { return values[x] < values[y]; });
  return index;
}

std::pair<std::vector<std::int64_t>, std::vector<std::int64_t>> linear_sum_assignment(
    const std::vector<std::vector<double>>& cost, bool maximize) {
  if (cost.empty()) return {};
  const std::size_t rows = cost.size();
  const std::size_t cols = cost.front().size();
  std::vector<double> flat;
  flat.reserve(rows * cols);
  for (const auto& row : cost) {
    if (row.size() != cols)
      throw std::invalid_argument("All rows must have same number of columns.");
    flat.insert(flat.end(), row.begin(), row.end());
  }
  const std::size_t n = std::min(rows, cols);
  std::vector<std::int64_t> a(n, 0), b(n, 0);
  const int status = solve_rectangular_linear_sum_assignment(
      static_cast<int>(rows), static_cast<int>(cols), flat.data(), maximize, a.data(), b.data());
  if (status == -2) throw std::runtime_error("Cost matrix contains invalid entries.");
  if (status == -1) throw std::runtime_error("Cost matrix is infeasible.");
  return {std::move(a), std::move(b)};
}

std::vector<std::vector<int>> independent_argmax(
    const std::vector<std::vector<std::vector<double>>>& scores) {
  std::vector<std::vector<int>> labels;
  labels.reserve(scores.size());
  for (const auto& chunk : scores) {
    std::vector<int> row(chunk.size(), -2);
    for (std::size_t s = 0; s < chunk.size(); ++s) {
      double best = 0;
      for (std::size_t k = 0; k < chunk[s].size(); ++k) {
        const double x = chunk[s][k];
        if (!std::isfinite(x)) continue;
        if (row[s] == -2 || x > best) {
          best = x;
          row[s] = static_cast<int>(k);
        }
      }
    }
    labels.push_back(std::move(row));
  }
  return labels;
}

}  // namespace speaker::clustering
