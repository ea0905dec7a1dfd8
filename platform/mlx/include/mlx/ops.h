// The array operations.
//
// Semantics follow numpy unless stated: broadcasting aligns shapes from the right; axes may be
// negative; results of binary operations take promote_types of the operands (dtype.h). Every
// operation computes at once and returns a new array (shape operations return views where they
// can). Bad arguments (shapes that do not broadcast, axes or indices out of range, unsupported
// dtypes) throw std::invalid_argument (std::out_of_range for indices) and never read out of
// bounds.
//
// Every operation takes a trailing StreamOrDevice, accepted for compatibility with code written
// for several devices and otherwise ignored: all work runs on the CPU.
#pragma once

#include <optional>
#include <ostream>
#include <utility>
#include <variant>
#include <vector>

#include "mlx/array.h"
#include "mlx/device.h"

namespace mlx::core {

using StreamOrDevice = std::variant<std::monostate, Stream, Device>;

// ---- construction ----

// Evenly spaced values in [start, stop) (float32 unless dtype is given; int32 for the integer
// overloads).
array arange(double start, double stop, double step, Dtype dtype, StreamOrDevice s = {});
array arange(double start, double stop, double step, StreamOrDevice s = {});
array arange(double start, double stop, Dtype dtype, StreamOrDevice s = {});
array arange(double start, double stop, StreamOrDevice s = {});
array arange(double stop, Dtype dtype, StreamOrDevice s = {});
array arange(double stop, StreamOrDevice s = {});
array arange(int start, int stop, int step, StreamOrDevice s = {});
array arange(int start, int stop, StreamOrDevice s = {});
array arange(int stop, StreamOrDevice s = {});

// `num` values evenly spaced from start to stop inclusive.
array linspace(double start, double stop, int num = 50, Dtype dtype = float32, StreamOrDevice s = {});

array zeros(const Shape& shape, Dtype dtype, StreamOrDevice s = {});
array zeros(const Shape& shape, StreamOrDevice s = {});
array zeros_like(const array& a, StreamOrDevice s = {});
array ones(const Shape& shape, Dtype dtype, StreamOrDevice s = {});
array ones(const Shape& shape, StreamOrDevice s = {});
array ones_like(const array& a, StreamOrDevice s = {});
// `vals` broadcast to `shape`, converted to dtype (or kept in its own dtype).
array full(Shape shape, array vals, Dtype dtype, StreamOrDevice s = {});
array full(Shape shape, array vals, StreamOrDevice s = {});
template <typename T>
array full(Shape shape, T val, Dtype dtype, StreamOrDevice s = {}) {
  return full(std::move(shape), array(val, dtype), dtype, s);
}
template <typename T>
array full(Shape shape, T val, StreamOrDevice s = {}) {
  return full(std::move(shape), array(val), s);
}
array full_like(const array& a, double val, StreamOrDevice s = {});

// n×m with ones on diagonal k (k > 0 above the main diagonal).
array eye(int n, int m, int k, Dtype dtype, StreamOrDevice s = {});
array eye(int n, Dtype dtype = float32, StreamOrDevice s = {});
array identity(int n, Dtype dtype = float32, StreamOrDevice s = {});
// n×m with ones on and below diagonal k.
array tri(int n, int m, int k, Dtype dtype, StreamOrDevice s = {});
array tri(int n, Dtype dtype = float32, StreamOrDevice s = {});
// Zeros above (tril) or below (triu) diagonal k of the last two axes.
array tril(array x, int k = 0, StreamOrDevice s = {});
array triu(array x, int k = 0, StreamOrDevice s = {});

// Converts element by element: floats to integers truncate toward zero, saturating, NaN to 0;
// to bool is "not zero"; to float16/bfloat16 rounds to nearest even.
array astype(array a, Dtype dtype, StreamOrDevice s = {});
// The same bytes read as another dtype; the last axis scales by the size ratio.
array view(const array& a, const Dtype& dtype, StreamOrDevice s = {});
array copy(array a, StreamOrDevice s = {});
// A row-major copy unless a already is row-contiguous (or column-contiguous when allowed).
array contiguous(const array& a, bool allow_col_major = false, StreamOrDevice s = {});
array stop_gradient(const array& a, StreamOrDevice s = {});

// ---- shape ----

// One extent may be -1 (inferred). A view when a is row-contiguous, else a copy.
array reshape(const array& a, Shape shape, StreamOrDevice s = {});
// Merges axes start_axis..end_axis into one.
array flatten(const array& a, int start_axis, int end_axis = -1, StreamOrDevice s = {});
array flatten(const array& a, StreamOrDevice s = {});
// Splits one axis into `shape` (one extent may be -1).
array unflatten(const array& a, int axis, Shape shape, StreamOrDevice s = {});
array squeeze(const array& a, const std::vector<int>& axes, StreamOrDevice s = {});
array squeeze(const array& a, int axis, StreamOrDevice s = {});
array squeeze(const array& a, StreamOrDevice s = {});
array expand_dims(const array& a, const std::vector<int>& axes, StreamOrDevice s = {});
array expand_dims(const array& a, int axis, StreamOrDevice s = {});
array transpose(const array& a, std::vector<int> axes, StreamOrDevice s = {});
array transpose(const array& a, StreamOrDevice s = {});
array swapaxes(const array& a, int axis1, int axis2, StreamOrDevice s = {});
array moveaxis(const array& a, int source, int destination, StreamOrDevice s = {});
array broadcast_to(const array& a, const Shape& shape, StreamOrDevice s = {});
std::vector<array> broadcast_arrays(const std::vector<array>& inputs, StreamOrDevice s = {});
Shape broadcast_shapes(const Shape& a, const Shape& b);

// Python-style slicing per axis: start and stop are clamped, negative values count from the
// end, strides may be negative (not zero). A view.
array slice(const array& a, Shape start, Shape stop, Shape strides, StreamOrDevice s = {});
array slice(const array& a, Shape start, Shape stop, StreamOrDevice s = {});
// Slice of extents `slice_size` starting at the positions held by the integer array `start`
// (one per axis in `axes`), clamped so the slice fits.
// (A template so that a call with three brace lists picks the static form above.)
array slice_dynamic(const array& a, const array& start, std::vector<int> axes, Shape slice_size,
                    StreamOrDevice s = {});
template <typename A, typename = std::enable_if_t<std::is_same_v<A, array>>>
array slice(const array& a, const A& start, std::vector<int> axes, Shape slice_size, StreamOrDevice s = {}) {
  return slice_dynamic(a, start, std::move(axes), std::move(slice_size), s);
}
// A copy of src with the slice [start, stop) by strides replaced by `update` (broadcast to the
// slice's shape and converted to src's dtype).
array slice_update(const array& src, const array& update, Shape start, Shape stop, Shape strides, StreamOrDevice s = {});
array slice_update(const array& src, const array& update, Shape start, Shape stop, StreamOrDevice s = {});
// The same, for a source the caller hands over: when it is donatable (array::is_donatable) the
// update is written into its buffer and the result is that array, with no copy of the rest (a
// growing cache updated once per step); otherwise it is copied as above.
array slice_update(array&& src, const array& update, Shape start, Shape stop, StreamOrDevice s = {});
// The update's extents fill the trailing axes of the slice (leading ones are 1); `start` holds one
// position per axis in `axes`, clamped so the update fits.
array slice_update_dynamic(const array& src, const array& update, const array& start, std::vector<int> axes,
                           StreamOrDevice s = {});
template <typename A, typename = std::enable_if_t<std::is_same_v<A, array>>>
array slice_update(const array& src, const array& update, const A& start, std::vector<int> axes,
                   StreamOrDevice s = {}) {
  return slice_update_dynamic(src, update, start, std::move(axes), s);
}

array concatenate(std::vector<array> arrays, int axis, StreamOrDevice s = {});
// Concatenates the flattened arrays.
array concatenate(std::vector<array> arrays, StreamOrDevice s = {});
array stack(const std::vector<array>& arrays, int axis, StreamOrDevice s = {});
array stack(const std::vector<array>& arrays, StreamOrDevice s = {});
// Equal parts (the extent must divide), or parts cut before each index.
std::vector<array> split(const array& a, int num_splits, int axis, StreamOrDevice s = {});
std::vector<array> split(const array& a, int num_splits, StreamOrDevice s = {});
std::vector<array> split(const array& a, const Shape& indices, int axis, StreamOrDevice s = {});
std::vector<array> split(const array& a, const Shape& indices, StreamOrDevice s = {});
// Each element repeated `repeats` times along axis (or over the flattened array).
array repeat(const array& a, int repeats, int axis, StreamOrDevice s = {});
array repeat(const array& a, int repeats, StreamOrDevice s = {});
array tile(const array& a, std::vector<int> reps, StreamOrDevice s = {});
// Constant padding: low[i] and high[i] elements before and after axis axes[i]. mode is
// "constant" or "edge".
array pad(const array& a, const std::vector<int>& axes, const Shape& low_pad_size, const Shape& high_pad_size,
          const array& pad_value = array(0), const std::string& mode = "constant", StreamOrDevice s = {});
array pad(const array& a, const std::vector<std::pair<int, int>>& pad_width, const array& pad_value = array(0),
          const std::string& mode = "constant", StreamOrDevice s = {});
array pad(const array& a, const std::pair<int, int>& pad_width, const array& pad_value = array(0),
          const std::string& mode = "constant", StreamOrDevice s = {});
array pad(const array& a, int pad_width, const array& pad_value = array(0), const std::string& mode = "constant",
          StreamOrDevice s = {});
array atleast_1d(const array& a, StreamOrDevice s = {});
array atleast_2d(const array& a, StreamOrDevice s = {});

// ---- indexing ----
// Indices are any integer dtype; negative indices count from the end; any index outside
// [-n, n) throws std::out_of_range.

// Elements of a along axis at `indices`: shape a.shape[:axis] + indices.shape + a.shape[axis+1:].
array take(const array& a, const array& indices, int axis, StreamOrDevice s = {});
array take(const array& a, int index, int axis, StreamOrDevice s = {});
// Over the flattened array.
array take(const array& a, const array& indices, StreamOrDevice s = {});
array take(const array& a, int index, StreamOrDevice s = {});
// numpy's take_along_axis: indices broadcast against a except on axis.
array take_along_axis(const array& a, const array& indices, int axis, StreamOrDevice s = {});
// A copy of a with values (broadcast to the indices' shape) written at the indices along axis.
array put_along_axis(const array& a, const array& indices, const array& values, int axis, StreamOrDevice s = {});
// A copy of a with slices written at positions given by one index array per axis in `axes`.
// The index arrays broadcast to a shape I; updates has shape I + (a slice shape of rank
// a.ndim()), whose extents on the indexed axes are the slice lengths. Later updates to the same
// position win (scatter) or accumulate (the other forms).
array scatter(const array& a, const std::vector<array>& indices, const array& updates, const std::vector<int>& axes,
              StreamOrDevice s = {});
array scatter(const array& a, const array& indices, const array& updates, int axis, StreamOrDevice s = {});
array scatter_add(const array& a, const std::vector<array>& indices, const array& updates,
                  const std::vector<int>& axes, StreamOrDevice s = {});
array scatter_add(const array& a, const array& indices, const array& updates, int axis, StreamOrDevice s = {});
array scatter_max(const array& a, const std::vector<array>& indices, const array& updates,
                  const std::vector<int>& axes, StreamOrDevice s = {});
array scatter_min(const array& a, const std::vector<array>& indices, const array& updates,
                  const std::vector<int>& axes, StreamOrDevice s = {});
// Gathers slices of a at positions given by index arrays on `axes` (broadcast to shape I);
// result shape I + slice_sizes.
array gather(const array& a, const std::vector<array>& indices, const std::vector<int>& axes, const Shape& slice_sizes,
             StreamOrDevice s = {});
// x where condition is true, else y (all three broadcast).
array where(const array& condition, const array& x, const array& y, StreamOrDevice s = {});

// ---- elementwise ----
// Integer inputs to the transcendental functions give float32. Integer division and remainder
// by zero give 0.

array abs(const array& a, StreamOrDevice s = {});
array negative(const array& a, StreamOrDevice s = {});
array sign(const array& a, StreamOrDevice s = {});
array square(const array& a, StreamOrDevice s = {});
array sqrt(const array& a, StreamOrDevice s = {});
array rsqrt(const array& a, StreamOrDevice s = {});
array reciprocal(const array& a, StreamOrDevice s = {});
array exp(const array& a, StreamOrDevice s = {});
array expm1(const array& a, StreamOrDevice s = {});
array log(const array& a, StreamOrDevice s = {});
array log2(const array& a, StreamOrDevice s = {});
array log10(const array& a, StreamOrDevice s = {});
array log1p(const array& a, StreamOrDevice s = {});
array sin(const array& a, StreamOrDevice s = {});
array cos(const array& a, StreamOrDevice s = {});
array tan(const array& a, StreamOrDevice s = {});
array arcsin(const array& a, StreamOrDevice s = {});
array arccos(const array& a, StreamOrDevice s = {});
array arctan(const array& a, StreamOrDevice s = {});
array sinh(const array& a, StreamOrDevice s = {});
array cosh(const array& a, StreamOrDevice s = {});
array tanh(const array& a, StreamOrDevice s = {});
array erf(const array& a, StreamOrDevice s = {});
array erfinv(const array& a, StreamOrDevice s = {});
// 1 / (1 + exp(-x)), without overflow for large |x|.
array sigmoid(const array& a, StreamOrDevice s = {});
// log(1 + exp(x)), without overflow for large x.
array softplus(const array& a, StreamOrDevice s = {});
array floor(const array& a, StreamOrDevice s = {});
array ceil(const array& a, StreamOrDevice s = {});
// Round half to even at `decimals` places (integers are returned unchanged).
array round(const array& a, int decimals, StreamOrDevice s = {});
array round(const array& a, StreamOrDevice s = {});
array isfinite(const array& a, StreamOrDevice s = {});
array isnan(const array& a, StreamOrDevice s = {});
array isinf(const array& a, StreamOrDevice s = {});
array isposinf(const array& a, StreamOrDevice s = {});
array isneginf(const array& a, StreamOrDevice s = {});
array logical_not(const array& a, StreamOrDevice s = {});
array bitwise_invert(const array& a, StreamOrDevice s = {});

array add(const array& a, const array& b, StreamOrDevice s = {});
array subtract(const array& a, const array& b, StreamOrDevice s = {});
array multiply(const array& a, const array& b, StreamOrDevice s = {});
// True division: integer operands give float32.
array divide(const array& a, const array& b, StreamOrDevice s = {});
array floor_divide(const array& a, const array& b, StreamOrDevice s = {});
// Remainder with the sign of the divisor, like numpy.
array remainder(const array& a, const array& b, StreamOrDevice s = {});
array power(const array& a, const array& b, StreamOrDevice s = {});
// NaN in either operand gives NaN.
array maximum(const array& a, const array& b, StreamOrDevice s = {});
array minimum(const array& a, const array& b, StreamOrDevice s = {});
array arctan2(const array& a, const array& b, StreamOrDevice s = {});
array logaddexp(const array& a, const array& b, StreamOrDevice s = {});
array equal(const array& a, const array& b, StreamOrDevice s = {});
array not_equal(const array& a, const array& b, StreamOrDevice s = {});
array greater(const array& a, const array& b, StreamOrDevice s = {});
array greater_equal(const array& a, const array& b, StreamOrDevice s = {});
array less(const array& a, const array& b, StreamOrDevice s = {});
array less_equal(const array& a, const array& b, StreamOrDevice s = {});
array logical_and(const array& a, const array& b, StreamOrDevice s = {});
array logical_or(const array& a, const array& b, StreamOrDevice s = {});
array bitwise_and(const array& a, const array& b, StreamOrDevice s = {});
array bitwise_or(const array& a, const array& b, StreamOrDevice s = {});
array bitwise_xor(const array& a, const array& b, StreamOrDevice s = {});
array left_shift(const array& a, const array& b, StreamOrDevice s = {});
array right_shift(const array& a, const array& b, StreamOrDevice s = {});
// Clamps to [a_min, a_max]; either bound may be absent. Result dtype as maximum/minimum give.
array clip(const array& a, const std::optional<array>& a_min, const std::optional<array>& a_max,
           StreamOrDevice s = {});
// Elementwise |a - b| <= atol + rtol * |b| (in float64), NaN equal to NaN when equal_nan.
array isclose(const array& a, const array& b, double rtol = 1e-5, double atol = 1e-8, bool equal_nan = false,
              StreamOrDevice s = {});
// True when both have the same shape and equal values (NaN equal to NaN when equal_nan).
bool array_equal(const array& a, const array& b, bool equal_nan = false);
// |a - b| <= atol + rtol * |b| everywhere (computed in float64).
bool allclose(const array& a, const array& b, double rtol = 1e-5, double atol = 1e-8, bool equal_nan = false);

// ---- reductions ----
// `axes` empty in the vector forms means no axis; the forms without axes reduce everything.
// sum and prod of bool and small integers give int32 (uint32 for unsigned); mean, var and std
// of integers give float32; argmax/argmin give uint32.

array sum(const array& a, const std::vector<int>& axes, bool keepdims = false, StreamOrDevice s = {});
array sum(const array& a, int axis, bool keepdims = false, StreamOrDevice s = {});
array sum(const array& a, bool keepdims = false, StreamOrDevice s = {});
array prod(const array& a, const std::vector<int>& axes, bool keepdims = false, StreamOrDevice s = {});
array prod(const array& a, int axis, bool keepdims = false, StreamOrDevice s = {});
array prod(const array& a, bool keepdims = false, StreamOrDevice s = {});
array mean(const array& a, const std::vector<int>& axes, bool keepdims = false, StreamOrDevice s = {});
array mean(const array& a, int axis, bool keepdims = false, StreamOrDevice s = {});
array mean(const array& a, bool keepdims = false, StreamOrDevice s = {});
array var(const array& a, const std::vector<int>& axes, bool keepdims = false, int ddof = 0, StreamOrDevice s = {});
array var(const array& a, int axis, bool keepdims = false, int ddof = 0, StreamOrDevice s = {});
array var(const array& a, bool keepdims = false, int ddof = 0, StreamOrDevice s = {});
array std(const array& a, const std::vector<int>& axes, bool keepdims = false, int ddof = 0, StreamOrDevice s = {});
array std(const array& a, int axis, bool keepdims = false, int ddof = 0, StreamOrDevice s = {});
array std(const array& a, bool keepdims = false, int ddof = 0, StreamOrDevice s = {});
// max and min of an empty selection throw; NaN propagates.
array max(const array& a, const std::vector<int>& axes, bool keepdims = false, StreamOrDevice s = {});
array max(const array& a, int axis, bool keepdims = false, StreamOrDevice s = {});
array max(const array& a, bool keepdims = false, StreamOrDevice s = {});
array min(const array& a, const std::vector<int>& axes, bool keepdims = false, StreamOrDevice s = {});
array min(const array& a, int axis, bool keepdims = false, StreamOrDevice s = {});
array min(const array& a, bool keepdims = false, StreamOrDevice s = {});
array all(const array& a, const std::vector<int>& axes, bool keepdims = false, StreamOrDevice s = {});
array all(const array& a, int axis, bool keepdims = false, StreamOrDevice s = {});
array all(const array& a, bool keepdims = false, StreamOrDevice s = {});
array any(const array& a, const std::vector<int>& axes, bool keepdims = false, StreamOrDevice s = {});
array any(const array& a, int axis, bool keepdims = false, StreamOrDevice s = {});
array any(const array& a, bool keepdims = false, StreamOrDevice s = {});
// Index of the first maximum (minimum) along axis, or over the flattened array.
array argmax(const array& a, int axis, bool keepdims = false, StreamOrDevice s = {});
array argmax(const array& a, bool keepdims = false, StreamOrDevice s = {});
array argmin(const array& a, int axis, bool keepdims = false, StreamOrDevice s = {});
array argmin(const array& a, bool keepdims = false, StreamOrDevice s = {});
array logsumexp(const array& a, const std::vector<int>& axes, bool keepdims = false, StreamOrDevice s = {});
array logsumexp(const array& a, int axis, bool keepdims = false, StreamOrDevice s = {});
array logsumexp(const array& a, bool keepdims = false, StreamOrDevice s = {});
// Softmax over the axes. Computation is in float32 for the 16-bit types whether or not
// `precise` is set (the flag is accepted for compatibility); the result keeps a's dtype.
array softmax(const array& a, const std::vector<int>& axes, bool precise = false, StreamOrDevice s = {});
array softmax(const array& a, int axis, bool precise = false, StreamOrDevice s = {});
array softmax(const array& a, bool precise = false, StreamOrDevice s = {});
// Running sums (products, maxima, minima) along axis; `reverse` runs from the end; an
// exclusive scan starts from the identity.
array cumsum(const array& a, int axis, bool reverse = false, bool inclusive = true, StreamOrDevice s = {});
array cumprod(const array& a, int axis, bool reverse = false, bool inclusive = true, StreamOrDevice s = {});
array cummax(const array& a, int axis, bool reverse = false, bool inclusive = true, StreamOrDevice s = {});
array cummin(const array& a, int axis, bool reverse = false, bool inclusive = true, StreamOrDevice s = {});

// ---- sorting ----
// NaN sorts last. argsort is stable and gives uint32. partition leaves the element that would
// be at position kth in sorted order there, no greater element before it and no smaller one
// after it.

array sort(const array& a, int axis, StreamOrDevice s = {});
array sort(const array& a, StreamOrDevice s = {});
array argsort(const array& a, int axis, StreamOrDevice s = {});
array argsort(const array& a, StreamOrDevice s = {});
array partition(const array& a, int kth, int axis, StreamOrDevice s = {});
array partition(const array& a, int kth, StreamOrDevice s = {});
array argpartition(const array& a, int kth, int axis, StreamOrDevice s = {});
array argpartition(const array& a, int kth, StreamOrDevice s = {});
// The k largest values along axis, in ascending order.
array topk(const array& a, int k, int axis, StreamOrDevice s = {});
array topk(const array& a, int k, StreamOrDevice s = {});

// ---- operators ----

// Prints "array([[1, 2],\n       [3, 4]], dtype=int32)"-style text (numpy's layout, shortened
// with "..." beyond 1000 elements).
std::ostream& operator<<(std::ostream& os, const array& a);

array operator-(const array& a);
array operator!(const array& a);
array operator~(const array& a);
array operator+(const array& a, const array& b);
array operator-(const array& a, const array& b);
array operator*(const array& a, const array& b);
array operator/(const array& a, const array& b);
array operator%(const array& a, const array& b);
array operator==(const array& a, const array& b);
array operator!=(const array& a, const array& b);
array operator<(const array& a, const array& b);
array operator<=(const array& a, const array& b);
array operator>(const array& a, const array& b);
array operator>=(const array& a, const array& b);
array operator&&(const array& a, const array& b);
array operator||(const array& a, const array& b);
array operator&(const array& a, const array& b);
array operator|(const array& a, const array& b);
array operator^(const array& a, const array& b);
array operator<<(const array& a, const array& b);
array operator>>(const array& a, const array& b);

// A scalar operand becomes an array of its own C++ type (float32 for float and double).
#define MLX_SCALAR_OPERATOR(op)                                     \
  template <typename T, typename = std::enable_if_t<std::is_arithmetic_v<T>>> \
  array operator op(const array& a, T b) {                          \
    return a op array(b);                                           \
  }                                                                 \
  template <typename T, typename = std::enable_if_t<std::is_arithmetic_v<T>>> \
  array operator op(T a, const array& b) {                          \
    return array(a) op b;                                           \
  }
MLX_SCALAR_OPERATOR(+)
MLX_SCALAR_OPERATOR(-)
MLX_SCALAR_OPERATOR(*)
MLX_SCALAR_OPERATOR(/)
MLX_SCALAR_OPERATOR(%)
MLX_SCALAR_OPERATOR(==)
MLX_SCALAR_OPERATOR(!=)
MLX_SCALAR_OPERATOR(<)
MLX_SCALAR_OPERATOR(<=)
MLX_SCALAR_OPERATOR(>)
MLX_SCALAR_OPERATOR(>=)
#undef MLX_SCALAR_OPERATOR

}  // namespace mlx::core
