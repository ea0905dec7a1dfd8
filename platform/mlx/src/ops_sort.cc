// Sorting and partitioning along one axis (rows.h). Ties keep their original order, so results
// are deterministic; NaN orders after every number.
#include <algorithm>
#include <cmath>

#include "rows.h"

namespace mlx::core {

using detail::map_rows;
using detail::with_wide;

namespace {

template <typename W>
bool less_nan_last(W x, W y) {
  if constexpr (std::is_floating_point_v<W>) {
    if (y != y) return x == x;
    if (x != x) return false;
  }
  return x < y;
}

// Sorted (kth < 0) or partitioned positions of one row.
template <typename W>
void order_row(const W* p, int64_t n, int kth, std::vector<int64_t>& idx) {
  idx.resize(n);
  std::iota(idx.begin(), idx.end(), 0);
  auto cmp = [p](int64_t i, int64_t j) {
    if (less_nan_last(p[i], p[j])) return true;
    if (less_nan_last(p[j], p[i])) return false;
    return i < j;
  };
  if (kth < 0) std::stable_sort(idx.begin(), idx.end(), cmp);
  else std::nth_element(idx.begin(), idx.begin() + kth, idx.end(), cmp);
}

array order(const array& a, int axis, int kth, bool values, const char* op) {
  const int ax = detail::normalize_axis(axis, static_cast<int>(a.ndim()), op);
  if (kth >= 0) {
    const int n = a.shape()[ax];
    if (kth >= n && n > 0) {
      throw std::invalid_argument(std::string("[") + op + "] Received invalid kth " + std::to_string(kth) +
                                  " along axis " + std::to_string(axis) + " of size " + std::to_string(n) + ".");
    }
  }
  return with_wide(a.dtype(), [&](auto w) {
    using W = typename decltype(w)::type;
    return map_rows<W>(a, {ax}, values ? a.dtype() : uint32, op, [&](const W* p, W* o, int64_t n) {
      std::vector<int64_t> idx;
      order_row(p, n, kth, idx);
      for (int64_t i = 0; i < n; ++i) o[i] = values ? p[idx[i]] : static_cast<W>(idx[i]);
    });
  });
}

int checked_kth(const array& a, int kth, int axis, const char* op) {
  const int ax = detail::normalize_axis(axis, static_cast<int>(a.ndim()), op);
  const int n = a.shape()[ax];
  const int k = kth < 0 ? kth + n : kth;
  if (k < 0 || k >= n) {
    throw std::invalid_argument(std::string("[") + op + "] Received invalid kth " + std::to_string(kth) +
                                " along axis " + std::to_string(axis) + " of size " + std::to_string(n) + ".");
  }
  return k;
}

}  // namespace

array sort(const array& a, int axis, StreamOrDevice) { return order(a, axis, -1, true, "sort"); }
array sort(const array& a, StreamOrDevice s) { return sort(flatten(a), 0, s); }
array argsort(const array& a, int axis, StreamOrDevice) { return order(a, axis, -1, false, "argsort"); }
array argsort(const array& a, StreamOrDevice s) { return argsort(flatten(a), 0, s); }
array partition(const array& a, int kth, int axis, StreamOrDevice) {
  return order(a, axis, checked_kth(a, kth, axis, "partition"), true, "partition");
}
array partition(const array& a, int kth, StreamOrDevice s) { return partition(flatten(a), kth, 0, s); }
array argpartition(const array& a, int kth, int axis, StreamOrDevice) {
  return order(a, axis, checked_kth(a, kth, axis, "argpartition"), false, "argpartition");
}
array argpartition(const array& a, int kth, StreamOrDevice s) { return argpartition(flatten(a), kth, 0, s); }

array topk(const array& a, int k, int axis, StreamOrDevice s) {
  const int ax = detail::normalize_axis(axis, static_cast<int>(a.ndim()), "topk");
  const int n = a.shape()[ax];
  if (k <= 0 || k > n) {
    throw std::invalid_argument("[topk] Received invalid k=" + std::to_string(k) + " along axis " +
                                std::to_string(axis) + " of size " + std::to_string(n) + ".");
  }
  const array part = partition(a, n - k, ax, s);
  Shape start(a.ndim(), 0), stop = a.shape();
  start[ax] = n - k;
  return sort(slice(part, start, stop), ax, s);
}
array topk(const array& a, int k, StreamOrDevice s) { return topk(flatten(a), k, 0, s); }

}  // namespace mlx::core
