// Construction, conversion and copies.
#include <cmath>

#include "convert_fast.h"
#include "elementwise.h"

namespace mlx::core {
namespace detail {

void copy_general(const array& src, const Shape& shape, const Strides& src_strides, int64_t src_offset,
                  const array& dst, const Strides& dst_strides, int64_t dst_offset) {
  dispatch(src.dtype(), [&](auto ts) {
    using S = typename decltype(ts)::type;
    const S* ps = static_cast<const S*>(src.buffer()->ptr()) + src_offset;
    dispatch(dst.dtype(), [&](auto td) {
      using D = typename decltype(td)::type;
      D* pd = static_cast<D*>(dst.buffer()->ptr()) + dst_offset;
      strided_apply<2>(shape, {&src_strides, &dst_strides}, {0, 0},
                       [&](int64_t, const std::array<int64_t, 2>& o) { pd[o[1]] = convert<D>(ps[o[0]]); });
    });
  });
}

array materialize(const array& src, const Shape& shape, Dtype dtype) {
  array out = array::empty(shape, dtype);
  if (src.dtype() == dtype && src.flags().row_contiguous && src.shape() == shape) {
    std::memcpy(out_ptr<char>(out), src.data<char>(), src.nbytes());
    return out;
  }
  if (src.flags().row_contiguous && src.shape() == shape) {
    // A plain conversion: one linear loop, split across threads when large.
    dispatch(src.dtype(), [&](auto ts) {
      using S = typename decltype(ts)::type;
      const S* ps = src.data<S>();
      dispatch(dtype, [&](auto td) {
        using D = typename decltype(td)::type;
        D* pd = out_ptr<D>(out);
        const int64_t n = static_cast<int64_t>(src.size());
#pragma omp parallel for schedule(static) if (n > (1 << 18))
        for (int64_t i = 0; i < n; ++i) pd[i] = convert<D>(ps[i]);
      });
    });
    return out;
  }
  copy_general(src, shape, broadcast_strides(src, shape), src.offset(), out, out.strides(), 0);
  return out;
}

array row_contiguous(const array& a) { return a.flags().row_contiguous ? a : materialize(a, a.shape(), a.dtype()); }

}  // namespace detail

using detail::dispatch;
using detail::out_ptr;

array astype(array a, Dtype dtype, StreamOrDevice) {
  if (a.dtype() == dtype) return a;
  if (dtype == float32) {
    if (std::optional<array> wide = detail::widen_to_float32_fast(a)) return *wide;
  }
  return detail::materialize(a, a.shape(), dtype);
}

array copy(array a, StreamOrDevice) { return detail::materialize(a, a.shape(), a.dtype()); }

array contiguous(const array& a, bool allow_col_major, StreamOrDevice) {
  if (a.flags().row_contiguous || (allow_col_major && a.flags().col_contiguous)) return a;
  return detail::materialize(a, a.shape(), a.dtype());
}

array stop_gradient(const array& a, StreamOrDevice) { return a; }

array view(const array& a, const Dtype& dtype, StreamOrDevice) {
  if (dtype.size == a.itemsize()) {
    const array c = contiguous(a);
    return array(c.buffer(), c.shape(), c.strides(), c.offset(), dtype);
  }
  if (a.ndim() == 0) throw std::invalid_argument("[view] Changing the type size of a scalar is not supported.");
  Shape shape = a.shape();
  const int64_t bytes = static_cast<int64_t>(shape.back()) * a.itemsize();
  if (bytes % dtype.size != 0) {
    throw std::invalid_argument("[view] The last axis does not hold a whole number of " + dtype_to_string(dtype) +
                                " elements.");
  }
  shape.back() = static_cast<int32_t>(bytes / dtype.size);
  const array c = contiguous(a);
  if ((c.offset() * static_cast<int64_t>(c.itemsize())) % dtype.size != 0) {
    const array d = copy(c);
    return array(d.buffer(), shape, detail::row_major_strides(shape), 0, dtype);
  }
  return array(c.buffer(), shape, detail::row_major_strides(shape),
               c.offset() * static_cast<int64_t>(c.itemsize()) / dtype.size, dtype);
}

array arange(double start, double stop, double step, Dtype dtype, StreamOrDevice) {
  if (step == 0) throw std::invalid_argument("[arange] Cannot compute length with step of zero.");
  if (!std::isfinite(start) || !std::isfinite(stop) || !std::isfinite(step)) {
    throw std::invalid_argument("[arange] Cannot compute length from non-finite values.");
  }
  const double len = std::ceil((stop - start) / step);
  if (len > 2147483647.0) throw std::invalid_argument("[arange] Maximum size exceeded.");
  const int32_t n = len > 0 ? static_cast<int32_t>(len) : 0;
  array out = array::empty({n}, dtype);
  dispatch(dtype, [&](auto t) {
    using T = typename decltype(t)::type;
    if constexpr (std::is_same_v<T, bool>) {
      throw std::invalid_argument("[arange] Cannot make a bool range.");
    } else {
      T* p = out_ptr<T>(out);
      for (int32_t i = 0; i < n; ++i) p[i] = detail::convert<T>(start + i * step);
    }
  });
  return out;
}
array arange(double start, double stop, double step, StreamOrDevice s) { return arange(start, stop, step, float32, s); }
array arange(double start, double stop, Dtype dtype, StreamOrDevice s) { return arange(start, stop, 1.0, dtype, s); }
array arange(double start, double stop, StreamOrDevice s) { return arange(start, stop, 1.0, float32, s); }
array arange(double stop, Dtype dtype, StreamOrDevice s) { return arange(0.0, stop, 1.0, dtype, s); }
array arange(double stop, StreamOrDevice s) { return arange(0.0, stop, 1.0, float32, s); }
array arange(int start, int stop, int step, StreamOrDevice s) { return arange(start, stop, step, int32, s); }
array arange(int start, int stop, StreamOrDevice s) { return arange(start, stop, 1, int32, s); }
array arange(int stop, StreamOrDevice s) { return arange(0, stop, 1, int32, s); }

array linspace(double start, double stop, int num, Dtype dtype, StreamOrDevice) {
  if (num < 0) throw std::invalid_argument("[linspace] The number of points must be non-negative.");
  std::vector<double> v(num);
  for (int i = 0; i < num; ++i) v[i] = num == 1 ? start : start + (stop - start) * i / (num - 1);
  if (num > 1) v[num - 1] = stop;
  return array(v.begin(), {num}, dtype);
}

array full(Shape shape, array vals, Dtype dtype, StreamOrDevice) {
  for (int32_t e : shape) {
    if (e < 0) throw std::invalid_argument("[full] Negative extent in shape " + detail::shape_to_string(shape) + ".");
  }
  broadcast_shapes(vals.shape(), shape);  // throws when vals cannot broadcast
  if (broadcast_shapes(vals.shape(), shape) != shape) {
    throw std::invalid_argument("[full] Cannot broadcast " + detail::shape_to_string(vals.shape()) + " to " +
                                detail::shape_to_string(shape) + ".");
  }
  return detail::materialize(vals, shape, dtype);
}
array full(Shape shape, array vals, StreamOrDevice s) {
  const Dtype t = vals.dtype();
  return full(std::move(shape), std::move(vals), t, s);
}
array full_like(const array& a, double val, StreamOrDevice s) { return full(a.shape(), array(val, a.dtype()), s); }

array zeros(const Shape& shape, Dtype dtype, StreamOrDevice s) { return full(shape, array(0, dtype), s); }
array zeros(const Shape& shape, StreamOrDevice s) { return zeros(shape, float32, s); }
array zeros_like(const array& a, StreamOrDevice s) { return zeros(a.shape(), a.dtype(), s); }
array ones(const Shape& shape, Dtype dtype, StreamOrDevice s) { return full(shape, array(1, dtype), s); }
array ones(const Shape& shape, StreamOrDevice s) { return ones(shape, float32, s); }
array ones_like(const array& a, StreamOrDevice s) { return ones(a.shape(), a.dtype(), s); }

namespace {
// n×m array whose element (i, j) is keep(j - i).
template <typename Keep>
array diagonal_pattern(int n, int m, Dtype dtype, const char* op, Keep keep) {
  if (n < 0 || m < 0) throw std::invalid_argument(std::string("[") + op + "] Negative extent.");
  array out = array::empty({n, m}, dtype);
  dispatch(dtype, [&](auto t) {
    using T = typename decltype(t)::type;
    T* p = out_ptr<T>(out);
    for (int i = 0; i < n; ++i) {
      for (int j = 0; j < m; ++j) p[static_cast<int64_t>(i) * m + j] = detail::convert<T>(keep(j - i) ? 1 : 0);
    }
  });
  return out;
}
}  // namespace

array eye(int n, int m, int k, Dtype dtype, StreamOrDevice) {
  return diagonal_pattern(n, m, dtype, "eye", [k](int d) { return d == k; });
}
array eye(int n, Dtype dtype, StreamOrDevice s) { return eye(n, n, 0, dtype, s); }
array identity(int n, Dtype dtype, StreamOrDevice s) { return eye(n, n, 0, dtype, s); }
array tri(int n, int m, int k, Dtype dtype, StreamOrDevice) {
  return diagonal_pattern(n, m, dtype, "tri", [k](int d) { return d <= k; });
}
array tri(int n, Dtype dtype, StreamOrDevice s) { return tri(n, n, 0, dtype, s); }

array tril(array x, int k, StreamOrDevice s) {
  if (x.ndim() < 2) throw std::invalid_argument("[tril] Array must have at least 2 dimensions.");
  const array mask = tri(x.shape(-2), x.shape(-1), k, bool_);
  return where(mask, x, zeros({}, x.dtype()), s);
}

array triu(array x, int k, StreamOrDevice s) {
  if (x.ndim() < 2) throw std::invalid_argument("[triu] Array must have at least 2 dimensions.");
  const array mask = tri(x.shape(-2), x.shape(-1), k - 1, bool_);
  return where(mask, zeros({}, x.dtype()), x, s);
}

}  // namespace mlx::core
