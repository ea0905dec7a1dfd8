// Row-wise work along chosen axes (not installed). The input is copied with those axes moved
// last and converted to a wide working type (float64 for floats, int64/uint64 for integers), so
// every row is a dense run; results are converted to the output dtype at the end.
#pragma once

#include <algorithm>
#include <numeric>

#include "elementwise.h"

namespace mlx::core::detail {

inline std::vector<int> all_axes(const array& a) {
  std::vector<int> axes(a.ndim());
  std::iota(axes.begin(), axes.end(), 0);
  return axes;
}

struct Rows {
  array data;  // [rows, len] in the working type
  int64_t rows;
  int64_t len;
  std::vector<int> perm;  // axis order of `data` before it was flattened
  Shape permuted_shape;
};

inline Rows to_rows(const array& a, const std::vector<int>& axes, Dtype work) {
  Rows r{a, 1, 1, {}, {}};
  for (int i = 0; i < static_cast<int>(a.ndim()); ++i) {
    if (std::find(axes.begin(), axes.end(), i) == axes.end()) {
      r.perm.push_back(i);
      r.rows *= a.shape()[i];
    }
  }
  for (int ax : axes) {
    r.perm.push_back(ax);
    r.len *= a.shape()[ax];
  }
  const array t = transpose(a, r.perm);
  r.permuted_shape = t.shape();
  r.data = materialize(t, t.shape(), work);
  return r;
}

inline Dtype wide_type(Dtype t) {
  if (issubdtype(t, floating)) return float64;
  if (t == uint64 || t == uint32 || t == uint16 || t == uint8) return uint64;
  return int64;
}

// Calls body(Tag<W>) with the wide working type of `t`.
template <typename F>
array with_wide(Dtype t, F body) {
  const Dtype w = wide_type(t);
  if (w == float64) return body(Tag<double>{});
  if (w == uint64) return body(Tag<uint64_t>{});
  return body(Tag<int64_t>{});
}

// Applies fn(row in, row out, len) to every row of the axes moved last, and returns the result
// in a's axis order with dtype `out`.
template <typename W, typename F>
array map_rows(const array& a, const std::vector<int>& axes_in, Dtype out, const char* op, F fn) {
  const std::vector<int> axes = normalize_axes(axes_in, static_cast<int>(a.ndim()), op);
  const Rows r = to_rows(a, axes, host_dtype<W>());
  const array res = array::empty(r.permuted_shape, host_dtype<W>());
  const W* p = r.data.data<W>();
  W* o = out_ptr<W>(res);
#pragma omp parallel for schedule(static) if (r.rows > 1 && r.rows * r.len > (1 << 16))
  for (int64_t i = 0; i < r.rows; ++i) fn(p + i * r.len, o + i * r.len, r.len);
  const array permuted = astype(res, out);
  std::vector<int> inverse(r.perm.size());
  for (size_t i = 0; i < r.perm.size(); ++i) inverse[r.perm[i]] = static_cast<int>(i);
  return contiguous(transpose(permuted, inverse));
}

}  // namespace mlx::core::detail
