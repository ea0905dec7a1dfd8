// Elementwise loops over broadcast operands (not installed). The functor receives values in the
// computation type (acc_t) and returns a value that is converted to the output type.
#pragma once

#include "kernels.h"
#include "mlx/ops.h"

namespace mlx::core::detail {

// Dense loops longer than this are split across OpenMP threads.
constexpr int64_t kParallelElements = int64_t{1} << 18;

template <typename T>
inline acc_t<T> acc(T v) {
  if constexpr (is_half_v<T>) return static_cast<float>(v);
  else return v;
}

// Output dtype: the input's (same = true) or bool.
template <bool Same, typename F>
array map1(const array& a, F f) {
  array out = array::empty(a.shape(), Same ? a.dtype() : bool_);
  dispatch(a.dtype(), [&](auto ta) {
    using T = typename decltype(ta)::type;
    using O = std::conditional_t<Same, T, bool>;
    const T* pa = a.data<T>();
    O* po = out_ptr<O>(out);
    if (a.flags().row_contiguous) {
      const int64_t n = static_cast<int64_t>(a.size());
#pragma omp parallel for schedule(static) if (n > kParallelElements)
      for (int64_t i = 0; i < n; ++i) po[i] = convert<O>(f(acc(pa[i])));
      return;
    }
    strided_apply<1>(a.shape(), {&a.strides()}, {0},
                     [&](int64_t i, const std::array<int64_t, 1>& o) { po[i] = convert<O>(f(acc(pa[o[0]]))); });
  });
  return out;
}

// a and b must have the same dtype.
template <bool Same, typename F>
array map2(const array& a, const array& b, F f) {
  const Shape shape = broadcast_shapes(a.shape(), b.shape());
  array out = array::empty(shape, Same ? a.dtype() : bool_);
  dispatch(a.dtype(), [&](auto ta) {
    using T = typename decltype(ta)::type;
    using O = std::conditional_t<Same, T, bool>;
    const T* pa = a.data<T>();
    const T* pb = b.data<T>();
    O* po = out_ptr<O>(out);
    const int64_t n = static_cast<int64_t>(out.size());
    const bool ca = a.flags().row_contiguous && a.shape() == shape;
    const bool cb = b.flags().row_contiguous && b.shape() == shape;
    if (ca && cb) {
#pragma omp parallel for schedule(static) if (n > kParallelElements)
      for (int64_t i = 0; i < n; ++i) po[i] = convert<O>(f(acc(pa[i]), acc(pb[i])));
      return;
    }
    if (ca && b.size() == 1) {
      const auto y = acc(pb[0]);
#pragma omp parallel for schedule(static) if (n > kParallelElements)
      for (int64_t i = 0; i < n; ++i) po[i] = convert<O>(f(acc(pa[i]), y));
      return;
    }
    if (cb && a.size() == 1) {
      const auto x = acc(pa[0]);
#pragma omp parallel for schedule(static) if (n > kParallelElements)
      for (int64_t i = 0; i < n; ++i) po[i] = convert<O>(f(x, acc(pb[i])));
      return;
    }
    const Strides sa = broadcast_strides(a, shape), sb = broadcast_strides(b, shape);
    strided_apply<2>(shape, {&sa, &sb}, {0, 0}, [&](int64_t i, const std::array<int64_t, 2>& o) {
      po[i] = convert<O>(f(acc(pa[o[0]]), acc(pb[o[1]])));
    });
  });
  return out;
}

}  // namespace mlx::core::detail
