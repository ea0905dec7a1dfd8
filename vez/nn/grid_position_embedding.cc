#include "vez/nn/grid_position_embedding.h"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <vector>

#include "mlx/mlx.h"

namespace vez::nn {
namespace mx = mlx::core;

namespace {

constexpr int64_t kMaxPatches = std::numeric_limits<int32_t>::max() / 4;

// count coordinates from 0 to max_value inclusive, evenly spaced; the product comes before the
// division so that the ends are exact.
std::vector<float> BuildLinearlySpacedCoords(int64_t count, float max_value) {
  if (count <= 0) throw std::runtime_error("InterpolatedGridPositionEmbedding2d count must be positive");
  if (count == 1) return {0.0f};
  std::vector<float> v(static_cast<size_t>(count));
  for (int64_t i = 0; i < count; ++i) {
    v[static_cast<size_t>(i)] = (static_cast<float>(i) * max_value) / static_cast<float>(count - 1);
  }
  return v;
}

// The two grid lines around each coordinate and the weight of the upper one.
struct Bracket {
  std::vector<int32_t> lo, hi;
  std::vector<float> frac;
};

Bracket Brackets(const std::vector<float>& coords, int32_t n) {
  Bracket b;
  for (float v : coords) {
    const int32_t lo = static_cast<int32_t>(v);
    b.lo.push_back(lo);
    b.hi.push_back(std::min(lo + 1, n - 1));
    b.frac.push_back(v - static_cast<float>(lo));
  }
  return b;
}

}  // namespace

InterpolatedGridPositionEmbedding2d::InterpolatedGridPositionEmbedding2d(TokenEmbedding table, size_t num_grid_per_side)
    : table_(std::move(table)), num_grid_per_side_(num_grid_per_side) {
  if (num_grid_per_side_ == 0) {
    throw std::runtime_error("InterpolatedGridPositionEmbedding2d num_grid_per_side must be positive");
  }
  if (table_.vocab_size() != num_grid_per_side_ * num_grid_per_side_) {
    throw std::runtime_error("InterpolatedGridPositionEmbedding2d vocab size must equal num_grid_per_side^2");
  }
}

mx::array InterpolatedGridPositionEmbedding2d::Forward(const mx::array& grid_thw, size_t m) const {
  if (grid_thw.ndim() != 2 || grid_thw.shape(1) != 3) {
    throw std::runtime_error("InterpolatedGridPositionEmbedding2d grid_thw must have shape [n, 3]");
  }
  if (m == 0) throw std::runtime_error("InterpolatedGridPositionEmbedding2d spatial_merge_size must be positive");
  const mx::array grid = grid_thw.dtype() == mx::int64 ? grid_thw : mx::astype(grid_thw, mx::int64);
  mx::eval(grid);
  const std::vector<int64_t> g = grid.to_vector<int64_t>();
  const size_t images = g.size() / 3;
  const int64_t dims = static_cast<int64_t>(table_.dims());

  // A negative extent would size the coordinate vectors from a wrapped count, so it is refused
  // with the zero ones.
  int64_t total = 0;
  for (size_t i = 0; i < images; ++i) {
    if (g[3 * i + 1] <= 0 || g[3 * i + 2] <= 0) {
      throw std::runtime_error("InterpolatedGridPositionEmbedding2d height and width must be positive");
    }
    // Four int32 indices per patch: a grid past that range cannot be indexed (and would ask for
    // tens of gigabytes of host memory before failing).
    if (g[3 * i + 1] > kMaxPatches || g[3 * i + 2] > kMaxPatches / g[3 * i + 1] ||
        total + g[3 * i + 1] * g[3 * i + 2] > kMaxPatches) {
      throw std::runtime_error("InterpolatedGridPositionEmbedding2d grid_thw has too many patches");
    }
    total += g[3 * i + 1] * g[3 * i + 2];
  }
  if (images == 0) return mx::zeros({0, static_cast<int>(dims)}, table_.lookup_dtype());

  const int32_t n = static_cast<int32_t>(num_grid_per_side_);
  const float max_coord = static_cast<float>(n - 1);
  std::vector<int32_t> indices(static_cast<size_t>(4 * total));
  std::vector<float> weights(static_cast<size_t>(4 * total));
  size_t token = 0;
  for (size_t i = 0; i < images; ++i) {
    const Bracket ys = Brackets(BuildLinearlySpacedCoords(g[3 * i + 1], max_coord), n);
    const Bracket xs = Brackets(BuildLinearlySpacedCoords(g[3 * i + 2], max_coord), n);
    for (size_t r = 0; r < ys.lo.size(); ++r) {
      for (size_t c = 0; c < xs.lo.size(); ++c, ++token) {
        const float fy = ys.frac[r], fx = xs.frac[c];
        const int32_t corner_index[4] = {ys.lo[r] * n + xs.lo[c], ys.lo[r] * n + xs.hi[c], ys.hi[r] * n + xs.lo[c],
                                         ys.hi[r] * n + xs.hi[c]};
        const float corner_weight[4] = {(1 - fy) * (1 - fx), (1 - fy) * fx, fy * (1 - fx), fy * fx};
        for (size_t k = 0; k < 4; ++k) {
          indices[k * static_cast<size_t>(total) + token] = corner_index[k];
          weights[k * static_cast<size_t>(total) + token] = corner_weight[k];
        }
      }
    }
  }
  const int p = static_cast<int>(total);
  const mx::array index_array(indices.data(), {4, p}, mx::int32);
  mx::array weight_array(weights.data(), {4, p}, mx::float32);
  const mx::Dtype compute = table_.lookup_dtype();
  if (compute != mx::float32) weight_array = mx::astype(weight_array, compute);

  const mx::array weighted = mx::multiply(table_.Forward(index_array), mx::expand_dims(weight_array, 2));
  const auto corner = [&](int k) { return mx::squeeze(mx::slice(weighted, {k, 0, 0}, {k + 1, p, static_cast<int>(dims)}), 0); };
  const mx::array sum = mx::add(mx::add(mx::add(corner(0), corner(1)), corner(2)), corner(3));

  const int mm = static_cast<int>(m);
  std::vector<mx::array> per_image;
  int offset = 0;
  for (size_t i = 0; i < images; ++i) {
    const int t = static_cast<int>(g[3 * i]), h = static_cast<int>(g[3 * i + 1]), w = static_cast<int>(g[3 * i + 2]);
    const int d = static_cast<int>(dims);
    mx::array x = mx::tile(mx::slice(sum, {offset, 0}, {offset + h * w, d}), {t, 1});
    x = mx::reshape(x, {t, h / mm, mm, w / mm, mm, d});
    x = mx::transpose(x, {0, 1, 3, 2, 4, 5});
    per_image.push_back(mx::reshape(x, {t * h * w, d}));
    offset += h * w;
  }
  return per_image.size() == 1 ? per_image.front() : mx::concatenate(per_image, 0);
}

}  // namespace vez::nn
