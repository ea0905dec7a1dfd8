// Gathering and scattering by index arrays, and where. Every index is checked before use.
#include <algorithm>

#include "elementwise.h"

namespace mlx::core {

using detail::out_ptr;
using detail::shape_to_string;

namespace {

// The indices as int64 broadcast to `shape`, each normalised against extent `n`.
std::vector<int64_t> checked_indices(const array& indices, const Shape& shape, int64_t n, const char* op) {
  if (!issubdtype(indices.dtype(), integer)) {
    throw std::invalid_argument(std::string("[") + op + "] Indices must be integers, got " +
                                dtype_to_string(indices.dtype()) + ".");
  }
  const array m = detail::materialize(indices, shape, int64);
  const int64_t* p = m.data<int64_t>();
  std::vector<int64_t> out(p, p + m.size());
  for (int64_t& i : out) {
    const int64_t v = i < 0 ? i + n : i;
    if (v < 0 || v >= n) {
      throw std::out_of_range(std::string("[") + op + "] Index " + std::to_string(i) +
                              " is out of bounds for axis with size " + std::to_string(n) + ".");
    }
    i = v;
  }
  return out;
}

inline void copy_bytes(char* dst, const char* src, size_t n) {
  switch (n) {
    case 1: *dst = *src; break;
    case 2: std::memcpy(dst, src, 2); break;
    case 4: std::memcpy(dst, src, 4); break;
    case 8: std::memcpy(dst, src, 8); break;
    default: std::memcpy(dst, src, n);
  }
}

}  // namespace

array take(const array& a, const array& indices, int axis, StreamOrDevice) {
  const int ax = detail::normalize_axis(axis, static_cast<int>(a.ndim()), "take");
  const int64_t n = a.shape()[ax];
  const std::vector<int64_t> idx = checked_indices(indices, indices.shape(), n, "take");
  Shape shape(a.shape().begin(), a.shape().begin() + ax);
  shape.insert(shape.end(), indices.shape().begin(), indices.shape().end());
  shape.insert(shape.end(), a.shape().begin() + ax + 1, a.shape().end());
  const array c = contiguous(a);
  array out = array::empty(shape, a.dtype());
  int64_t outer = 1, inner = 1;
  for (int i = 0; i < ax; ++i) outer *= a.shape()[i];
  for (size_t i = ax + 1; i < a.ndim(); ++i) inner *= a.shape()[i];
  const size_t row = static_cast<size_t>(inner) * a.itemsize();
  const char* src = c.data<char>();
  char* dst = out_ptr<char>(out);
  for (int64_t o = 0; o < outer; ++o) {
    for (int64_t i : idx) {
      std::memcpy(dst, src + (o * n + i) * row, row);
      dst += row;
    }
  }
  return out;
}
array take(const array& a, int index, int axis, StreamOrDevice s) {
  return take(a, array(index), axis, s);
}
array take(const array& a, const array& indices, StreamOrDevice s) { return take(flatten(a), indices, 0, s); }
array take(const array& a, int index, StreamOrDevice s) { return take(flatten(a), array(index), 0, s); }

namespace {
// The iteration shape of take_along_axis / put_along_axis: a and the indices broadcast on every
// axis but `ax`, which takes the indices' extent.
Shape along_axis_shape(const array& a, const array& indices, int ax, const char* op) {
  if (indices.ndim() != a.ndim()) {
    throw std::invalid_argument(std::string("[") + op + "] Indices of dimension " + std::to_string(indices.ndim()) +
                                " does not match array of dimension " + std::to_string(a.ndim()) + ".");
  }
  Shape sa = a.shape();
  sa[ax] = indices.shape()[ax];
  return broadcast_shapes(sa, indices.shape());
}
}  // namespace

array take_along_axis(const array& a, const array& indices, int axis, StreamOrDevice) {
  const int ax = detail::normalize_axis(axis, static_cast<int>(a.ndim()), "take_along_axis");
  const Shape shape = along_axis_shape(a, indices, ax, "take_along_axis");
  const std::vector<int64_t> idx = checked_indices(indices, shape, a.shape()[ax], "take_along_axis");
  Shape sa = a.shape();
  sa[ax] = 1;
  Strides st = detail::broadcast_strides(detail::make_view(a, sa, a.strides(), a.offset()), shape);
  st[ax] = 0;
  array out = array::empty(shape, a.dtype());
  const size_t item = a.itemsize();
  const char* src = static_cast<const char*>(a.buffer()->ptr());
  char* dst = out_ptr<char>(out);
  const int64_t axis_stride = a.strides()[ax];
  detail::strided_apply<1>(shape, {&st}, {a.offset()}, [&](int64_t i, const std::array<int64_t, 1>& o) {
    copy_bytes(dst + i * item, src + (o[0] + idx[i] * axis_stride) * item, item);
  });
  return out;
}

array put_along_axis(const array& a, const array& indices, const array& values, int axis, StreamOrDevice) {
  const int ax = detail::normalize_axis(axis, static_cast<int>(a.ndim()), "put_along_axis");
  const Shape shape = along_axis_shape(a, indices, ax, "put_along_axis");
  const std::vector<int64_t> idx = checked_indices(indices, shape, a.shape()[ax], "put_along_axis");
  if (broadcast_shapes(values.shape(), shape) != shape) {
    throw std::invalid_argument("[put_along_axis] Values of shape " + shape_to_string(values.shape()) +
                                " do not broadcast to " + shape_to_string(shape) + ".");
  }
  const array v = detail::materialize(values, shape, a.dtype());
  array out = copy(a);
  Strides st = out.strides();
  for (size_t i = 0; i < st.size(); ++i) {
    if (out.shape()[i] == 1) st[i] = 0;
  }
  st[ax] = 0;
  const size_t item = a.itemsize();
  const char* src = v.data<char>();
  char* dst = out_ptr<char>(out);
  const int64_t axis_stride = out.strides()[ax];
  detail::strided_apply<1>(shape, {&st}, {0}, [&](int64_t i, const std::array<int64_t, 1>& o) {
    copy_bytes(dst + (o[0] + idx[i] * axis_stride) * item, src + i * item, item);
  });
  return out;
}

namespace {

enum class ScatterMode { assign, add, max, min };

struct IndexPlan {
  Shape index_shape;                      // I
  std::vector<std::vector<int64_t>> idx;  // per axis, broadcast to I, normalised
  std::vector<int> axes;
  Shape slice_shape;
};

// Checks the index arrays of scatter or gather against a and the slice shape.
IndexPlan plan_indices(const array& a, const std::vector<array>& indices, const std::vector<int>& axes,
                       const Shape& slice_shape, const char* op) {
  if (indices.size() != axes.size()) {
    throw std::invalid_argument(std::string("[") + op + "] Number of index arrays does not match number of axes.");
  }
  if (slice_shape.size() != a.ndim()) {
    throw std::invalid_argument(std::string("[") + op + "] Slice shape must have one extent per array axis.");
  }
  IndexPlan p;
  p.axes = detail::normalize_axes(axes, static_cast<int>(a.ndim()), op);
  for (const array& i : indices) p.index_shape = broadcast_shapes(p.index_shape, i.shape());
  p.slice_shape = slice_shape;
  for (size_t i = 0; i < a.ndim(); ++i) {
    if (slice_shape[i] < 0 || slice_shape[i] > a.shape()[i]) {
      throw std::invalid_argument(std::string("[") + op + "] Slice extent " + std::to_string(slice_shape[i]) +
                                  " does not fit axis of size " + std::to_string(a.shape()[i]) + ".");
    }
  }
  for (size_t k = 0; k < indices.size(); ++k) {
    const int ax = p.axes[k];
    p.idx.push_back(checked_indices(indices[k], p.index_shape, a.shape()[ax], op));
    const int64_t limit = a.shape()[ax] - slice_shape[ax];
    for (int64_t v : p.idx.back()) {
      if (v > limit) {
        throw std::out_of_range(std::string("[") + op + "] Index " + std::to_string(v) + " with slice of size " +
                                std::to_string(slice_shape[ax]) + " is out of bounds for axis with size " +
                                std::to_string(a.shape()[ax]) + ".");
      }
    }
  }
  return p;
}

array scatter_impl(const array& a, const std::vector<array>& indices, const array& updates,
                   const std::vector<int>& axes, ScatterMode mode, const char* op) {
  Shape index_shape;
  for (const array& i : indices) index_shape = broadcast_shapes(index_shape, i.shape());
  if (updates.ndim() != index_shape.size() + a.ndim()) {
    throw std::invalid_argument(std::string("[") + op + "] Updates of shape " + shape_to_string(updates.shape()) +
                                " must have the index shape " + shape_to_string(index_shape) +
                                " followed by one extent per array axis.");
  }
  const Shape slice_shape(updates.shape().begin() + index_shape.size(), updates.shape().end());
  const IndexPlan p = plan_indices(a, indices, axes, slice_shape, op);
  array out = copy(a);
  const array u = detail::materialize(updates, updates.shape(), a.dtype());
  const size_t n_idx = detail::shape_size(p.index_shape);
  const size_t slice_size = detail::shape_size(slice_shape);
  detail::dispatch(a.dtype(), [&](auto t) {
    using T = typename decltype(t)::type;
    T* dst = out_ptr<T>(out);
    const T* src = u.data<T>();
    for (size_t i = 0; i < n_idx; ++i) {
      int64_t base = 0;
      for (size_t k = 0; k < p.axes.size(); ++k) base += p.idx[k][i] * out.strides()[p.axes[k]];
      const T* s = src + i * slice_size;
      detail::strided_apply<1>(slice_shape, {&out.strides()}, {base}, [&](int64_t j, const std::array<int64_t, 1>& o) {
        T& d = dst[o[0]];
        const T v = s[j];
        switch (mode) {
          case ScatterMode::assign: d = v; break;
          case ScatterMode::add:
            if constexpr (std::is_same_v<T, bool>) d = d || v;
            else d = detail::convert<T>(detail::acc(d) + detail::acc(v));
            break;
          case ScatterMode::max:
            if (detail::acc(v) > detail::acc(d) || detail::acc(v) != detail::acc(v)) d = v;
            break;
          case ScatterMode::min:
            if (detail::acc(v) < detail::acc(d) || detail::acc(v) != detail::acc(v)) d = v;
            break;
        }
      });
    }
  });
  return out;
}

// scatter with one index array along `axis`: updates has the index shape followed by a's
// shape with extent 1 on `axis`, or broadcasts to that.
std::vector<int> one_axis(int axis) { return {axis}; }

array single_axis_updates(const array& a, const array& indices, const array& updates, int axis) {
  const int ax = detail::normalize_axis(axis, static_cast<int>(a.ndim()), "scatter");
  Shape want = indices.shape();
  Shape slice = a.shape();
  slice[ax] = 1;
  want.insert(want.end(), slice.begin(), slice.end());
  if (updates.shape() == want) return updates;
  return broadcast_to(updates, want);
}

}  // namespace

array scatter(const array& a, const std::vector<array>& indices, const array& updates, const std::vector<int>& axes,
              StreamOrDevice) {
  return scatter_impl(a, indices, updates, axes, ScatterMode::assign, "scatter");
}
array scatter(const array& a, const array& indices, const array& updates, int axis, StreamOrDevice) {
  return scatter_impl(a, {indices}, single_axis_updates(a, indices, updates, axis), one_axis(axis),
                      ScatterMode::assign, "scatter");
}
array scatter_add(const array& a, const std::vector<array>& indices, const array& updates,
                  const std::vector<int>& axes, StreamOrDevice) {
  return scatter_impl(a, indices, updates, axes, ScatterMode::add, "scatter_add");
}
array scatter_add(const array& a, const array& indices, const array& updates, int axis, StreamOrDevice) {
  return scatter_impl(a, {indices}, single_axis_updates(a, indices, updates, axis), one_axis(axis), ScatterMode::add,
                      "scatter_add");
}
array scatter_max(const array& a, const std::vector<array>& indices, const array& updates,
                  const std::vector<int>& axes, StreamOrDevice) {
  return scatter_impl(a, indices, updates, axes, ScatterMode::max, "scatter_max");
}
array scatter_min(const array& a, const std::vector<array>& indices, const array& updates,
                  const std::vector<int>& axes, StreamOrDevice) {
  return scatter_impl(a, indices, updates, axes, ScatterMode::min, "scatter_min");
}

array gather(const array& a, const std::vector<array>& indices, const std::vector<int>& axes, const Shape& slice_sizes,
             StreamOrDevice) {
  const IndexPlan p = plan_indices(a, indices, axes, slice_sizes, "gather");
  Shape shape = p.index_shape;
  shape.insert(shape.end(), slice_sizes.begin(), slice_sizes.end());
  array out = array::empty(shape, a.dtype());
  const size_t n_idx = detail::shape_size(p.index_shape);
  const size_t slice_size = detail::shape_size(slice_sizes);
  const size_t item = a.itemsize();
  const char* src = static_cast<const char*>(a.buffer()->ptr());
  char* dst = out_ptr<char>(out);
  for (size_t i = 0; i < n_idx; ++i) {
    int64_t base = a.offset();
    for (size_t k = 0; k < p.axes.size(); ++k) base += p.idx[k][i] * a.strides()[p.axes[k]];
    char* d = dst + i * slice_size * item;
    detail::strided_apply<1>(slice_sizes, {&a.strides()}, {base}, [&](int64_t j, const std::array<int64_t, 1>& o) {
      copy_bytes(d + j * item, src + o[0] * item, item);
    });
  }
  return out;
}

array where(const array& condition, const array& x, const array& y, StreamOrDevice) {
  const Dtype dtype = promote_types(x.dtype(), y.dtype());
  const Shape shape = broadcast_shapes(broadcast_shapes(condition.shape(), x.shape()), y.shape());
  const array c = condition.dtype() == bool_ ? condition : astype(condition, bool_);
  const array xs = astype(x, dtype), ys = astype(y, dtype);
  array out = array::empty(shape, dtype);
  const Strides sc = detail::broadcast_strides(c, shape), sx = detail::broadcast_strides(xs, shape),
                sy = detail::broadcast_strides(ys, shape);
  detail::dispatch(dtype, [&](auto t) {
    using T = typename decltype(t)::type;
    const bool* pc = c.data<bool>();
    const T* px = xs.data<T>();
    const T* py = ys.data<T>();
    T* po = out_ptr<T>(out);
    detail::strided_apply<3>(shape, {&sc, &sx, &sy}, {0, 0, 0}, [&](int64_t i, const std::array<int64_t, 3>& o) {
      po[i] = pc[o[0]] ? px[o[1]] : py[o[2]];
    });
  });
  return out;
}

}  // namespace mlx::core
