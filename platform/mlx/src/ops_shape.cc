// Shape operations: views where the layout allows, copies otherwise.
#include <algorithm>
#include <numeric>

#include "elementwise.h"

namespace mlx::core {

using detail::make_view;
using detail::shape_to_string;

Shape broadcast_shapes(const Shape& a, const Shape& b) {
  const size_t n = std::max(a.size(), b.size());
  Shape out(n);
  for (size_t i = 0; i < n; ++i) {
    const int32_t x = i < n - a.size() ? 1 : a[i - (n - a.size())];
    const int32_t y = i < n - b.size() ? 1 : b[i - (n - b.size())];
    if (x != y && x != 1 && y != 1) {
      throw std::invalid_argument("[broadcast_shapes] Shapes " + shape_to_string(a) + " and " + shape_to_string(b) +
                                  " cannot be broadcast.");
    }
    out[i] = x == 1 ? y : x;
  }
  return out;
}

array broadcast_to(const array& a, const Shape& shape, StreamOrDevice) {
  if (a.shape() == shape) return a;
  for (int32_t e : shape) {
    if (e < 0) throw std::invalid_argument("[broadcast_to] Negative extent in " + shape_to_string(shape) + ".");
  }
  if (shape.size() < a.ndim() || broadcast_shapes(a.shape(), shape) != shape) {
    throw std::invalid_argument("[broadcast_to] Cannot broadcast " + shape_to_string(a.shape()) + " to " +
                                shape_to_string(shape) + ".");
  }
  return make_view(a, shape, detail::broadcast_strides(a, shape), a.offset());
}

std::vector<array> broadcast_arrays(const std::vector<array>& inputs, StreamOrDevice s) {
  Shape shape;
  for (const array& a : inputs) shape = broadcast_shapes(shape, a.shape());
  std::vector<array> out;
  for (const array& a : inputs) out.push_back(broadcast_to(a, shape, s));
  return out;
}

array reshape(const array& a, Shape shape, StreamOrDevice) {
  int infer = -1;
  size_t known = 1;
  for (size_t i = 0; i < shape.size(); ++i) {
    if (shape[i] == -1) {
      if (infer >= 0) throw std::invalid_argument("[reshape] Reshape can only infer one dimension.");
      infer = static_cast<int>(i);
    } else if (shape[i] < 0) {
      throw std::invalid_argument("[reshape] Negative extent in " + shape_to_string(shape) + ".");
    } else {
      known *= static_cast<size_t>(shape[i]);
    }
  }
  if (infer >= 0) {
    if (known == 0 || a.size() % known != 0) {
      throw std::invalid_argument("[reshape] Cannot infer the shape of an array of size " + std::to_string(a.size()) +
                                  " in " + shape_to_string(shape) + ".");
    }
    shape[infer] = static_cast<int32_t>(a.size() / known);
    known = a.size();
  }
  if (known != a.size()) {
    throw std::invalid_argument("[reshape] Cannot reshape array of size " + std::to_string(a.size()) + " into shape " +
                                shape_to_string(shape) + ".");
  }
  const array c = contiguous(a);
  Strides st = detail::row_major_strides(shape);
  return make_view(c, std::move(shape), std::move(st), c.offset());
}

array flatten(const array& a, int start_axis, int end_axis, StreamOrDevice s) {
  if (a.ndim() == 0) return reshape(a, {1}, s);
  const int nd = static_cast<int>(a.ndim());
  const int b = detail::normalize_axis(start_axis, nd, "flatten");
  const int e = detail::normalize_axis(end_axis, nd, "flatten");
  if (b > e) return a;
  Shape shape(a.shape().begin(), a.shape().begin() + b);
  shape.push_back(-1);
  shape.insert(shape.end(), a.shape().begin() + e + 1, a.shape().end());
  if (a.size() == 0) {
    int32_t m = 1;
    for (int i = b; i <= e; ++i) m *= a.shape()[i];
    shape[b] = m;
  }
  return reshape(a, shape, s);
}
array flatten(const array& a, StreamOrDevice s) { return flatten(a, 0, -1, s); }

array unflatten(const array& a, int axis, Shape shape, StreamOrDevice s) {
  const int ax = detail::normalize_axis(axis, static_cast<int>(a.ndim()), "unflatten");
  Shape out(a.shape().begin(), a.shape().begin() + ax);
  int infer = -1;
  int64_t known = 1;
  for (size_t i = 0; i < shape.size(); ++i) {
    if (shape[i] == -1 && infer < 0) infer = static_cast<int>(i);
    else known *= shape[i];
  }
  if (infer >= 0 && known > 0) shape[infer] = static_cast<int32_t>(a.shape()[ax] / known);
  out.insert(out.end(), shape.begin(), shape.end());
  out.insert(out.end(), a.shape().begin() + ax + 1, a.shape().end());
  return reshape(a, out, s);
}

array squeeze(const array& a, const std::vector<int>& axes, StreamOrDevice) {
  const std::vector<int> ax = detail::normalize_axes(axes, static_cast<int>(a.ndim()), "squeeze");
  Shape shape;
  Strides st;
  for (int i = 0; i < static_cast<int>(a.ndim()); ++i) {
    if (std::find(ax.begin(), ax.end(), i) != ax.end()) {
      if (a.shape()[i] != 1) throw std::invalid_argument("[squeeze] Cannot squeeze axis with size != 1.");
      continue;
    }
    shape.push_back(a.shape()[i]);
    st.push_back(a.strides()[i]);
  }
  return make_view(a, shape, st, a.offset());
}
array squeeze(const array& a, int axis, StreamOrDevice s) { return squeeze(a, std::vector<int>{axis}, s); }
array squeeze(const array& a, StreamOrDevice s) {
  std::vector<int> axes;
  for (int i = 0; i < static_cast<int>(a.ndim()); ++i) {
    if (a.shape()[i] == 1) axes.push_back(i);
  }
  return squeeze(a, axes, s);
}

array expand_dims(const array& a, const std::vector<int>& axes, StreamOrDevice) {
  const int out_nd = static_cast<int>(a.ndim() + axes.size());
  std::vector<int> ax = detail::normalize_axes(axes, out_nd, "expand_dims");
  std::sort(ax.begin(), ax.end());
  Shape shape;
  Strides st;
  size_t src = 0, k = 0;
  for (int i = 0; i < out_nd; ++i) {
    if (k < ax.size() && ax[k] == i) {
      shape.push_back(1);
      st.push_back(0);
      ++k;
    } else {
      shape.push_back(a.shape()[src]);
      st.push_back(a.strides()[src]);
      ++src;
    }
  }
  return make_view(a, shape, st, a.offset());
}
array expand_dims(const array& a, int axis, StreamOrDevice s) { return expand_dims(a, std::vector<int>{axis}, s); }

array transpose(const array& a, std::vector<int> axes, StreamOrDevice) {
  if (axes.size() != a.ndim()) {
    throw std::invalid_argument("[transpose] Received " + std::to_string(axes.size()) + " axes for array with " +
                                std::to_string(a.ndim()) + " dimensions.");
  }
  axes = detail::normalize_axes(axes, static_cast<int>(a.ndim()), "transpose");
  Shape shape;
  Strides st;
  for (int ax : axes) {
    shape.push_back(a.shape()[ax]);
    st.push_back(a.strides()[ax]);
  }
  return make_view(a, shape, st, a.offset());
}
array transpose(const array& a, StreamOrDevice s) {
  std::vector<int> axes(a.ndim());
  std::iota(axes.rbegin(), axes.rend(), 0);
  return transpose(a, axes, s);
}

array swapaxes(const array& a, int axis1, int axis2, StreamOrDevice s) {
  const int nd = static_cast<int>(a.ndim());
  const int x = detail::normalize_axis(axis1, nd, "swapaxes"), y = detail::normalize_axis(axis2, nd, "swapaxes");
  std::vector<int> axes(nd);
  std::iota(axes.begin(), axes.end(), 0);
  std::swap(axes[x], axes[y]);
  return transpose(a, axes, s);
}

array moveaxis(const array& a, int source, int destination, StreamOrDevice s) {
  const int nd = static_cast<int>(a.ndim());
  const int from = detail::normalize_axis(source, nd, "moveaxis");
  const int to = detail::normalize_axis(destination, nd, "moveaxis");
  std::vector<int> axes;
  for (int i = 0; i < nd; ++i) {
    if (i != from) axes.push_back(i);
  }
  axes.insert(axes.begin() + to, from);
  return transpose(a, axes, s);
}

array atleast_1d(const array& a, StreamOrDevice s) { return a.ndim() == 0 ? reshape(a, {1}, s) : a; }
array atleast_2d(const array& a, StreamOrDevice s) {
  if (a.ndim() == 0) return reshape(a, {1, 1}, s);
  if (a.ndim() == 1) return expand_dims(a, 0, s);
  return a;
}

namespace {
struct SliceView {
  Shape shape;
  Strides strides;
  int64_t offset;
};

// Clamps Python-style bounds and returns the view they select.
SliceView slice_view(const array& a, const Shape& start, const Shape& stop, const Shape& steps, const char* op) {
  const size_t nd = a.ndim();
  if (start.size() != nd || stop.size() != nd || steps.size() != nd) {
    throw std::invalid_argument(std::string("[") + op + "] Invalid number of indices or strides for array with " +
                                std::to_string(nd) + " dimensions.");
  }
  SliceView v{Shape(nd), Strides(nd), a.offset()};
  for (size_t i = 0; i < nd; ++i) {
    const int64_t n = a.shape()[i];
    const int64_t step = steps[i];
    if (step == 0) throw std::invalid_argument(std::string("[") + op + "] Slice step cannot be zero.");
    int64_t b = start[i], e = stop[i], len;
    if (step > 0) {
      b = b < 0 ? std::max<int64_t>(b + n, 0) : std::min<int64_t>(b, n);
      e = e < 0 ? std::max<int64_t>(e + n, 0) : std::min<int64_t>(e, n);
      len = e > b ? (e - b + step - 1) / step : 0;
    } else {
      b = b < 0 ? std::max<int64_t>(b + n, -1) : std::min<int64_t>(b, n - 1);
      e = e < 0 ? std::max<int64_t>(e + n, -1) : std::min<int64_t>(e, n - 1);
      len = b > e ? (b - e - step - 1) / (-step) : 0;
    }
    v.shape[i] = static_cast<int32_t>(len);
    v.strides[i] = a.strides()[i] * step;
    if (len > 0) v.offset += b * a.strides()[i];
  }
  return v;
}
}  // namespace

array slice(const array& a, Shape start, Shape stop, Shape strides, StreamOrDevice) {
  SliceView v = slice_view(a, start, stop, strides, "slice");
  return make_view(a, v.shape, v.strides, v.offset);
}
array slice(const array& a, Shape start, Shape stop, StreamOrDevice s) {
  Shape steps(a.ndim(), 1);
  return slice(a, std::move(start), std::move(stop), std::move(steps), s);
}

array slice_update(const array& src, const array& update, Shape start, Shape stop, Shape strides, StreamOrDevice) {
  array out = copy(src);
  SliceView v = slice_view(out, start, stop, strides, "slice_update");
  if (broadcast_shapes(update.shape(), v.shape) != v.shape) {
    throw std::invalid_argument("[slice_update] Update of shape " + shape_to_string(update.shape()) +
                                " does not fit the slice of shape " + shape_to_string(v.shape) + ".");
  }
  detail::copy_general(update, v.shape, detail::broadcast_strides(update, v.shape), update.offset(), out, v.strides,
                       v.offset);
  return out;
}
array slice_update(const array& src, const array& update, Shape start, Shape stop, StreamOrDevice s) {
  Shape steps(src.ndim(), 1);
  return slice_update(src, update, std::move(start), std::move(stop), std::move(steps), s);
}

namespace {
// Start positions from an integer array, one per axis in `axes`, clamped so `size` fits.
Shape dynamic_starts(const array& a, const array& start, const std::vector<int>& axes, const Shape& size,
                     const char* op) {
  if (!issubdtype(start.dtype(), integer)) {
    throw std::invalid_argument(std::string("[") + op + "] Start indices must be integers.");
  }
  const std::vector<int64_t> pos = start.to_vector<int64_t>();
  if (pos.size() != axes.size()) {
    throw std::invalid_argument(std::string("[") + op + "] Need one start index per axis.");
  }
  const std::vector<int> ax = detail::normalize_axes(axes, static_cast<int>(a.ndim()), op);
  Shape starts(a.ndim(), 0);
  for (size_t i = 0; i < ax.size(); ++i) {
    const int64_t n = a.shape()[ax[i]];
    int64_t p = pos[i] < 0 ? pos[i] + n : pos[i];
    p = std::clamp<int64_t>(p, 0, std::max<int64_t>(n - size[ax[i]], 0));
    starts[ax[i]] = static_cast<int32_t>(p);
  }
  return starts;
}
}  // namespace

array slice_dynamic(const array& a, const array& start, std::vector<int> axes, Shape slice_size, StreamOrDevice s) {
  if (slice_size.size() != a.ndim()) throw std::invalid_argument("[slice] Slice sizes must cover every axis.");
  for (size_t i = 0; i < a.ndim(); ++i) {
    if (slice_size[i] < 0 || slice_size[i] > a.shape()[i]) {
      throw std::invalid_argument("[slice] Slice size exceeds the array extent.");
    }
  }
  const Shape starts = dynamic_starts(a, start, axes, slice_size, "slice");
  Shape stops(a.ndim());
  for (size_t i = 0; i < a.ndim(); ++i) stops[i] = starts[i] + slice_size[i];
  return slice(a, starts, stops, s);
}

array slice_update_dynamic(const array& src, const array& update, const array& start, std::vector<int> axes,
                           StreamOrDevice s) {
  if (update.ndim() > src.ndim()) throw std::invalid_argument("[slice_update] Update has more axes than the source.");
  Shape size(src.ndim(), 1);
  const size_t off = src.ndim() - update.ndim();
  for (size_t i = 0; i < update.ndim(); ++i) size[off + i] = update.shape()[i];
  for (size_t i = 0; i < src.ndim(); ++i) {
    if (size[i] > src.shape()[i]) throw std::invalid_argument("[slice_update] Update does not fit the source.");
  }
  const Shape starts = dynamic_starts(src, start, axes, size, "slice_update");
  Shape stops(src.ndim());
  for (size_t i = 0; i < src.ndim(); ++i) stops[i] = starts[i] + size[i];
  return slice_update(src, update, starts, stops, s);
}

array concatenate(std::vector<array> arrays, int axis, StreamOrDevice) {
  if (arrays.empty()) throw std::invalid_argument("[concatenate] No arrays provided for concatenation.");
  const int nd = static_cast<int>(arrays[0].ndim());
  const int ax = detail::normalize_axis(axis, nd, "concatenate");
  Shape shape = arrays[0].shape();
  Dtype dtype = arrays[0].dtype();
  shape[ax] = 0;
  for (const array& a : arrays) {
    if (static_cast<int>(a.ndim()) != nd) {
      throw std::invalid_argument("[concatenate] All the input arrays must have the same number of dimensions.");
    }
    for (int i = 0; i < nd; ++i) {
      if (i != ax && a.shape()[i] != arrays[0].shape()[i]) {
        throw std::invalid_argument("[concatenate] All the input array dimensions must match exactly except for the "
                                    "concatenation axis.");
      }
    }
    shape[ax] += a.shape()[ax];
    dtype = promote_types(dtype, a.dtype());
  }
  array out = array::empty(shape, dtype);
  int64_t offset = 0;
  for (const array& a : arrays) {
    detail::copy_general(a, a.shape(), a.strides(), a.offset(), out, out.strides(), offset);
    offset += a.shape()[ax] * out.strides()[ax];
  }
  return out;
}
array concatenate(std::vector<array> arrays, StreamOrDevice s) {
  for (array& a : arrays) a = flatten(a);
  return concatenate(std::move(arrays), 0, s);
}

array stack(const std::vector<array>& arrays, int axis, StreamOrDevice s) {
  if (arrays.empty()) throw std::invalid_argument("[stack] No arrays provided for stacking.");
  for (const array& a : arrays) {
    if (a.shape() != arrays[0].shape()) throw std::invalid_argument("[stack] All arrays must have the same shape.");
  }
  const int ax = detail::normalize_axis(axis, static_cast<int>(arrays[0].ndim()) + 1, "stack");
  std::vector<array> expanded;
  for (const array& a : arrays) expanded.push_back(expand_dims(a, ax));
  return concatenate(std::move(expanded), ax, s);
}
array stack(const std::vector<array>& arrays, StreamOrDevice s) { return stack(arrays, 0, s); }

std::vector<array> split(const array& a, const Shape& indices, int axis, StreamOrDevice s) {
  const int ax = detail::normalize_axis(axis, static_cast<int>(a.ndim()), "split");
  std::vector<array> out;
  Shape start(a.ndim(), 0), stop = a.shape();
  int32_t prev = 0;
  for (size_t i = 0; i <= indices.size(); ++i) {
    int32_t cut = i < indices.size() ? indices[i] : a.shape()[ax];
    if (cut < 0) cut += a.shape()[ax];
    cut = std::clamp(cut, prev, a.shape()[ax]);
    start[ax] = prev;
    stop[ax] = cut;
    out.push_back(slice(a, start, stop, s));
    prev = cut;
  }
  return out;
}
std::vector<array> split(const array& a, const Shape& indices, StreamOrDevice s) { return split(a, indices, 0, s); }
std::vector<array> split(const array& a, int num_splits, int axis, StreamOrDevice s) {
  const int ax = detail::normalize_axis(axis, static_cast<int>(a.ndim()), "split");
  if (num_splits <= 0 || a.shape()[ax] % num_splits != 0) {
    throw std::invalid_argument("[split] Array split does not result in sub arrays with equal size.");
  }
  Shape cuts;
  const int32_t part = a.shape()[ax] / num_splits;
  for (int i = 1; i < num_splits; ++i) cuts.push_back(i * part);
  return split(a, cuts, ax, s);
}
std::vector<array> split(const array& a, int num_splits, StreamOrDevice s) { return split(a, num_splits, 0, s); }

array repeat(const array& a, int repeats, int axis, StreamOrDevice s) {
  if (repeats < 0) throw std::invalid_argument("[repeat] Number of repeats cannot be negative.");
  const int ax = detail::normalize_axis(axis, static_cast<int>(a.ndim()), "repeat");
  array e = expand_dims(a, ax + 1);
  Shape shape = e.shape();
  shape[ax + 1] = repeats;
  Shape out = a.shape();
  out[ax] *= repeats;
  return reshape(detail::materialize(e, shape, a.dtype()), out, s);
}
array repeat(const array& a, int repeats, StreamOrDevice s) { return repeat(flatten(a), repeats, 0, s); }

array tile(const array& a, std::vector<int> reps, StreamOrDevice s) {
  for (int r : reps) {
    if (r < 0) throw std::invalid_argument("[tile] Negative repetition count.");
  }
  array x = a;
  while (x.ndim() < reps.size()) x = expand_dims(x, 0);
  while (reps.size() < x.ndim()) reps.insert(reps.begin(), 1);
  Shape expanded, target, out;
  for (size_t i = 0; i < x.ndim(); ++i) {
    expanded.push_back(1);
    expanded.push_back(x.shape()[i]);
    target.push_back(reps[i]);
    target.push_back(x.shape()[i]);
    out.push_back(reps[i] * x.shape()[i]);
  }
  return reshape(detail::materialize(reshape(x, expanded), target, a.dtype()), out, s);
}

array pad(const array& a, const std::vector<int>& axes, const Shape& low, const Shape& high, const array& pad_value,
          const std::string& mode, StreamOrDevice s) {
  if (axes.size() != low.size() || axes.size() != high.size()) {
    throw std::invalid_argument("[pad] Invalid number of padding sizes passed.");
  }
  const std::vector<int> ax = detail::normalize_axes(axes, static_cast<int>(a.ndim()), "pad");
  for (size_t i = 0; i < ax.size(); ++i) {
    if (low[i] < 0 || high[i] < 0) throw std::invalid_argument("[pad] Pad sizes must be non-negative.");
  }
  if (mode == "edge") {
    array x = a;
    for (size_t i = 0; i < ax.size(); ++i) {
      const int n = a.shape()[ax[i]];
      if (n == 0 && (low[i] || high[i])) throw std::invalid_argument("[pad] Cannot edge-pad an empty axis.");
      std::vector<int32_t> idx;
      for (int j = -low[i]; j < n + high[i]; ++j) idx.push_back(std::clamp(j, 0, n - 1));
      x = take(x, array(idx.begin(), {static_cast<int32_t>(idx.size())}, int32), ax[i], s);
    }
    return x;
  }
  if (mode != "constant") throw std::invalid_argument("[pad] Unsupported padding mode \"" + mode + "\".");
  if (pad_value.size() != 1) throw std::invalid_argument("[pad] The pad value must be a scalar.");
  Shape shape = a.shape();
  Shape start(a.ndim(), 0), stop = a.shape();
  for (size_t i = 0; i < ax.size(); ++i) {
    shape[ax[i]] += low[i] + high[i];
    start[ax[i]] = low[i];
    stop[ax[i]] = low[i] + a.shape()[ax[i]];
  }
  return slice_update(full(shape, reshape(pad_value, {}), a.dtype()), a, start, stop, s);
}

array pad(const array& a, const std::vector<std::pair<int, int>>& pad_width, const array& pad_value,
          const std::string& mode, StreamOrDevice s) {
  std::vector<int> axes;
  Shape low, high;
  if (pad_width.size() == 1) {
    for (size_t i = 0; i < a.ndim(); ++i) {
      axes.push_back(static_cast<int>(i));
      low.push_back(pad_width[0].first);
      high.push_back(pad_width[0].second);
    }
  } else {
    if (pad_width.size() != a.ndim()) throw std::invalid_argument("[pad] Invalid number of padding sizes passed.");
    for (size_t i = 0; i < a.ndim(); ++i) {
      axes.push_back(static_cast<int>(i));
      low.push_back(pad_width[i].first);
      high.push_back(pad_width[i].second);
    }
  }
  return pad(a, axes, low, high, pad_value, mode, s);
}
array pad(const array& a, const std::pair<int, int>& pad_width, const array& pad_value, const std::string& mode,
          StreamOrDevice s) {
  return pad(a, std::vector<std::pair<int, int>>{pad_width}, pad_value, mode, s);
}
array pad(const array& a, int pad_width, const array& pad_value, const std::string& mode, StreamOrDevice s) {
  return pad(a, std::vector<std::pair<int, int>>{{pad_width, pad_width}}, pad_value, mode, s);
}

}  // namespace mlx::core
