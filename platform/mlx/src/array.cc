// The array handle, its buffers and element conversion.
#include "mlx/array.h"

#include <limits>

#include "kernels.h"
#include "mlx/memory.h"

namespace mlx::core {
namespace detail {

Buffer::Buffer(size_t nbytes) : ptr_(allocator::malloc(nbytes)), nbytes_(nbytes), external_(false) {}

Buffer::Buffer(void* ptr, size_t nbytes, Deleter deleter)
    : ptr_(ptr), nbytes_(nbytes), external_(true), deleter_(std::move(deleter)) {}

Buffer::~Buffer() {
  if (external_) {
    if (deleter_) deleter_(ptr_);
  } else {
    allocator::free(ptr_, nbytes_);
  }
}

void load_as(Dtype src_type, const void* src, Dtype dst_type, void* dst) {
  dispatch(src_type, [&](auto s) {
    using S = typename decltype(s)::type;
    S v;
    std::memcpy(&v, src, sizeof(S));
    dispatch(dst_type, [&](auto d) {
      using D = typename decltype(d)::type;
      D out = convert<D>(v);
      std::memcpy(dst, &out, sizeof(D));
    });
  });
}

Strides row_major_strides(const Shape& shape) {
  Strides st(shape.size(), 1);
  for (int i = static_cast<int>(shape.size()) - 2; i >= 0; --i) st[i] = st[i + 1] * std::max<int64_t>(shape[i + 1], 1);
  return st;
}

size_t shape_size(const Shape& shape) {
  size_t n = 1;
  for (int32_t e : shape) n *= static_cast<size_t>(e);
  return n;
}

Strides broadcast_strides(const array& a, const Shape& shape) {
  Strides st(shape.size(), 0);
  const size_t off = shape.size() - a.ndim();
  for (size_t i = 0; i < a.ndim(); ++i) {
    st[off + i] = (a.shape()[i] == 1 && shape[off + i] != 1) ? 0 : a.strides()[i];
  }
  return st;
}

int normalize_axis(int axis, int ndim, const char* op) {
  const int a = axis < 0 ? axis + ndim : axis;
  if (a < 0 || a >= ndim) {
    throw std::invalid_argument(std::string("[") + op + "] Axis " + std::to_string(axis) +
                                " is out of bounds for array with " + std::to_string(ndim) + " dimensions.");
  }
  return a;
}

std::vector<int> normalize_axes(const std::vector<int>& axes, int ndim, const char* op) {
  std::vector<int> out;
  for (int a : axes) {
    const int n = normalize_axis(a, ndim, op);
    for (int b : out) {
      if (b == n) throw std::invalid_argument(std::string("[") + op + "] Received duplicate axes.");
    }
    out.push_back(n);
  }
  return out;
}

std::string shape_to_string(const Shape& s) {
  std::string out = "(";
  for (size_t i = 0; i < s.size(); ++i) {
    if (i) out += ",";
    out += std::to_string(s[i]);
  }
  return out + ")";
}

}  // namespace detail

size_t array::checked_size(const Shape& shape) {
  size_t n = 1;
  for (int32_t e : shape) {
    if (e < 0) throw std::invalid_argument("[array] Negative extent in shape " + detail::shape_to_string(shape) + ".");
    n *= static_cast<size_t>(e);
  }
  return n;
}

array::array(std::initializer_list<int> data, Dtype dtype) {
  *this = empty({static_cast<int32_t>(data.size())}, dtype);
  init_iter(data.begin(), data.size());
}

array::array(std::initializer_list<float> data) {
  *this = empty({static_cast<int32_t>(data.size())}, float32);
  init_iter(data.begin(), data.size());
}

array::array(void* data, Shape shape, Dtype dtype, Deleter deleter) {
  const size_t n = checked_size(shape);
  auto buf = std::make_shared<detail::Buffer>(data, n * dtype.size, std::move(deleter));
  Strides st = detail::row_major_strides(shape);
  *this = array(std::move(buf), std::move(shape), std::move(st), 0, dtype);
}

array::array(std::shared_ptr<detail::Buffer> buffer, Shape shape, Strides strides, int64_t offset, Dtype dtype) {
  d_ = std::make_shared<Desc>();
  d_->size = detail::shape_size(shape);
  // Flags and the span of the buffer the view covers.
  bool row = true, col = true;
  int64_t expect = 1;
  for (int i = static_cast<int>(shape.size()) - 1; i >= 0; --i) {
    if (shape[i] == 1) continue;
    if (strides[i] != expect) row = false;
    expect *= shape[i];
  }
  expect = 1;
  for (size_t i = 0; i < shape.size(); ++i) {
    if (shape[i] == 1) continue;
    if (strides[i] != expect) col = false;
    expect *= shape[i];
  }
  int64_t span = 1;
  bool dense = true;
  if (d_->size == 0) {
    span = 0;
  } else {
    for (size_t i = 0; i < shape.size(); ++i) {
      if (strides[i] < 0) dense = false;
      span += (shape[i] - 1) * std::abs(strides[i]);
    }
    if (static_cast<size_t>(span) != d_->size) dense = false;
  }
  d_->flags.row_contiguous = row;
  d_->flags.col_contiguous = col;
  d_->flags.contiguous = row || col || dense;
  d_->data_size = static_cast<size_t>(span);
  d_->shape = std::move(shape);
  d_->strides = std::move(strides);
  d_->offset = offset;
  d_->dtype = dtype;
  d_->buffer = std::move(buffer);
}

array array::empty(Shape shape, Dtype dtype) {
  const size_t n = checked_size(shape);
  if (n * dtype.size > static_cast<size_t>(std::numeric_limits<int64_t>::max())) throw std::bad_alloc();
  auto buf = std::make_shared<detail::Buffer>(n * dtype.size);
  Strides st = detail::row_major_strides(shape);
  return array(std::move(buf), std::move(shape), std::move(st), 0, dtype);
}

int32_t array::shape(int dim) const {
  const int n = static_cast<int>(ndim());
  const int d = dim < 0 ? dim + n : dim;
  if (d < 0 || d >= n) throw std::out_of_range("[array::shape] Axis " + std::to_string(dim) + " is out of bounds.");
  return d_->shape[d];
}

int64_t array::strides(int dim) const {
  const int n = static_cast<int>(ndim());
  const int d = dim < 0 ? dim + n : dim;
  if (d < 0 || d >= n) throw std::out_of_range("[array::strides] Axis " + std::to_string(dim) + " is out of bounds.");
  return d_->strides[d];
}

}  // namespace mlx::core
