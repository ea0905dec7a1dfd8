// Building blocks shared by the operation sources (not installed): dispatch from a Dtype to the
// C++ storage type, the computation type of each storage type, value conversion, and loops over
// strided views.
#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "mlx/array.h"

namespace mlx::core::detail {

template <typename T>
struct Tag {
  using type = T;
};

// Calls f(Tag<T>{}) with T the storage type of `t`.
template <typename F>
decltype(auto) dispatch(Dtype t, F&& f) {
  switch (t.val) {
    case Dtype::Val::bool_: return f(Tag<bool>{});
    case Dtype::Val::uint8: return f(Tag<uint8_t>{});
    case Dtype::Val::uint16: return f(Tag<uint16_t>{});
    case Dtype::Val::uint32: return f(Tag<uint32_t>{});
    case Dtype::Val::uint64: return f(Tag<uint64_t>{});
    case Dtype::Val::int8: return f(Tag<int8_t>{});
    case Dtype::Val::int16: return f(Tag<int16_t>{});
    case Dtype::Val::int32: return f(Tag<int32_t>{});
    case Dtype::Val::int64: return f(Tag<int64_t>{});
    case Dtype::Val::float16: return f(Tag<float16_t>{});
    case Dtype::Val::float32: return f(Tag<float>{});
    case Dtype::Val::float64: return f(Tag<double>{});
    case Dtype::Val::bfloat16: return f(Tag<bfloat16_t>{});
  }
  throw std::invalid_argument("unsupported dtype");
}

// Same, for float types only; others throw with `op` in the message.
template <typename F>
decltype(auto) dispatch_float(Dtype t, const char* op, F&& f) {
  switch (t.val) {
    case Dtype::Val::float16: return f(Tag<float16_t>{});
    case Dtype::Val::float32: return f(Tag<float>{});
    case Dtype::Val::float64: return f(Tag<double>{});
    case Dtype::Val::bfloat16: return f(Tag<bfloat16_t>{});
    default:
      throw std::invalid_argument(std::string("[") + op + "] Unsupported dtype " + dtype_to_string(t) + ".");
  }
}

template <typename T>
constexpr bool is_half_v = std::is_same_v<T, float16_t> || std::is_same_v<T, bfloat16_t>;
template <typename T>
constexpr bool is_float_v = is_half_v<T> || std::is_floating_point_v<T>;

// The type an element is computed in: float for the 16-bit floats, the type itself otherwise.
template <typename T>
using acc_t = std::conditional_t<is_half_v<T>, float, T>;

// Converts between any two storage or computation types. Floats go to integers by truncation,
// saturating at the integer's range, with NaN giving 0 (the C++ cast would be undefined).
template <typename To, typename From>
inline To convert(From v) {
  if constexpr (std::is_same_v<To, From>) {
    return v;
  } else if constexpr (std::is_same_v<To, bool>) {
    if constexpr (is_half_v<From>) return static_cast<float>(v) != 0.0f;
    else return v != From(0);
  } else if constexpr (is_half_v<To>) {
    if constexpr (is_half_v<From>) return To(static_cast<float>(v));
    else if constexpr (std::is_same_v<From, float>) return To(v);
    else return To(static_cast<double>(v));
  } else if constexpr (std::is_floating_point_v<To>) {
    if constexpr (is_half_v<From>) return static_cast<To>(static_cast<float>(v));
    else return static_cast<To>(v);
  } else {
    // Integer destination.
    if constexpr (is_float_v<From>) {
      using F = std::conditional_t<std::is_same_v<From, double>, double, float>;
      const F f = static_cast<F>(v);
      if (f != f) return To(0);
      constexpr F lo = static_cast<F>(std::numeric_limits<To>::min());
      constexpr F hi = static_cast<F>(std::numeric_limits<To>::max());
      if (f <= lo) return std::numeric_limits<To>::min();
      if (f >= hi) return std::numeric_limits<To>::max();
      return static_cast<To>(f);
    } else {
      return static_cast<To>(v);
    }
  }
}

// Strides that read `a` as if broadcast to `shape` (right-aligned; 0 on broadcast axes).
Strides broadcast_strides(const array& a, const Shape& shape);

// Row-major strides of a shape.
Strides row_major_strides(const Shape& shape);

size_t shape_size(const Shape& shape);

// Calls f(flat_index, offsets) for every element of `shape` in row-major order, where
// offsets[k] is base[k] plus the position dotted with strides[k].
template <size_t N, typename F>
void strided_apply(const Shape& shape, const std::array<const Strides*, N>& st, std::array<int64_t, N> off, F&& f) {
  const size_t nd = shape.size();
  for (int32_t e : shape) {
    if (e == 0) return;
  }
  if (nd == 0) {
    f(int64_t{0}, off);
    return;
  }
  const int64_t inner = shape[nd - 1];
  std::array<int64_t, N> step;
  for (size_t k = 0; k < N; ++k) step[k] = (*st[k])[nd - 1];
  std::vector<int32_t> idx(nd, 0);
  int64_t flat = 0;
  while (true) {
    std::array<int64_t, N> o = off;
    for (int64_t j = 0; j < inner; ++j) {
      f(flat++, o);
      for (size_t k = 0; k < N; ++k) o[k] += step[k];
    }
    int d = static_cast<int>(nd) - 2;
    for (; d >= 0; --d) {
      ++idx[d];
      for (size_t k = 0; k < N; ++k) off[k] += (*st[k])[d];
      if (idx[d] < shape[d]) break;
      for (size_t k = 0; k < N; ++k) off[k] -= (*st[k])[d] * shape[d];
      idx[d] = 0;
    }
    if (d < 0) break;
  }
}

// Normalises an axis against ndim (negative counts from the end); throws std::invalid_argument
// naming `op` when it is out of range.
int normalize_axis(int axis, int ndim, const char* op);
std::vector<int> normalize_axes(const std::vector<int>& axes, int ndim, const char* op);

std::string shape_to_string(const Shape& s);

}  // namespace mlx::core::detail

namespace mlx::core::detail {

// Writes the elements of `src`, read through (shape, src_strides, src_offset), into the buffer
// of `dst` through (dst_strides, dst_offset), converting to dst's dtype. `dst` must be an array
// this operation created and has not yet returned.
void copy_general(const array& src, const Shape& shape, const Strides& src_strides, int64_t src_offset,
                  const array& dst, const Strides& dst_strides, int64_t dst_offset);

// A new row-contiguous array of `dtype` holding `src` broadcast to `shape`.
array materialize(const array& src, const Shape& shape, Dtype dtype);

// A view with a new shape, strides and offset over a's buffer.
inline array make_view(const array& a, Shape shape, Strides strides, int64_t offset) {
  return array(a.buffer(), std::move(shape), std::move(strides), offset, a.dtype());
}

// Mutable element pointer of an array this operation created.
template <typename T>
T* out_ptr(const array& a) {
  return const_cast<T*>(a.data<T>());
}

}  // namespace mlx::core::detail
