// The array: an immutable n-dimensional view of a shared buffer.
//
// An array is a cheap handle (copying shares it). Its element buffer is shared too: reshape of a
// row-contiguous array, transpose, slice with steps, broadcast_to, squeeze and expand_dims make
// new arrays over the same buffer with their own shape, strides (in elements; 0 for a broadcast
// axis) and offset, without copying. No operation ever writes into an existing buffer, so arrays
// may be read from any number of threads at once.
//
// Evaluation is eager: an operation returns an array whose values are computed. eval() and the
// evaluation functions exist so that code written for lazy evaluation runs unchanged.
//
// Extents are 32-bit (Shape is std::vector<int32_t>); element counts and strides are 64-bit.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "mlx/dtype.h"

namespace mlx::core {

template <typename T>
using SmallVector = std::vector<T>;
using Shape = std::vector<int32_t>;
using Strides = std::vector<int64_t>;
using Deleter = std::function<void(void*)>;

namespace detail {
// Owner of one element buffer: either allocated by the layer (and returned to its cache) or an
// external block handed over with a deleter (for example a read-only memory mapping).
class Buffer {
 public:
  // A fresh buffer of `nbytes` from the layer's allocator (contents undefined).
  explicit Buffer(size_t nbytes);
  // Takes over `ptr`; `deleter` (which may be empty) runs when the last array using it ends.
  Buffer(void* ptr, size_t nbytes, Deleter deleter);
  ~Buffer();
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
  void* ptr() const { return ptr_; }
  size_t nbytes() const { return nbytes_; }
  bool external() const { return external_; }

 private:
  void* ptr_;
  size_t nbytes_;
  bool external_;
  Deleter deleter_;
};

// Converts one element of any supported type into T (float types through float; NaN to an
// integer gives 0; out-of-range floats saturate).
void load_as(Dtype src_type, const void* src, Dtype dst_type, void* dst);
}  // namespace detail

class array {
 public:
  struct Flags {
    bool contiguous = true;      // the elements fill one dense block (any axis order)
    bool row_contiguous = true;  // dense and in row-major order
    bool col_contiguous = true;  // dense and in column-major order
  };

  // A scalar (0-dimensional) array.
  template <typename T>
  explicit array(T val, Dtype dtype = TypeToDtype<T>());
  // A one-dimensional array of the values.
  template <typename T>
  array(std::initializer_list<T> data, Dtype dtype = TypeToDtype<T>());
  array(std::initializer_list<int> data, Dtype dtype = int32);
  array(std::initializer_list<float> data);
  // The values with the given shape (its element count must equal the number of values).
  template <typename T>
  array(std::initializer_list<T> data, Shape shape, Dtype dtype = TypeToDtype<T>());
  // Reads prod(shape) values from the iterator, converting them to dtype.
  template <typename It>
  array(It data, Shape shape, Dtype dtype = TypeToDtype<typename std::iterator_traits<It>::value_type>());
  // Wraps an external row-major buffer without copying; `deleter(data)` runs when the last
  // array sharing it ends. The buffer is never written.
  array(void* data, Shape shape, Dtype dtype, Deleter deleter);

  // Internal: an array viewing `buffer`. Checks nothing.
  array(std::shared_ptr<detail::Buffer> buffer, Shape shape, Strides strides, int64_t offset, Dtype dtype);
  // Internal: a new row-contiguous array with uninitialised contents.
  static array empty(Shape shape, Dtype dtype);

  Dtype dtype() const { return d_->dtype; }
  const Shape& shape() const { return d_->shape; }
  // Extent of one axis; negative axes count from the end. Throws std::out_of_range.
  int32_t shape(int dim) const;
  const Strides& strides() const { return d_->strides; }
  int64_t strides(int dim) const;
  size_t ndim() const { return d_->shape.size(); }
  size_t size() const { return d_->size; }
  size_t itemsize() const { return d_->dtype.size; }
  size_t nbytes() const { return d_->size * d_->dtype.size; }
  const Flags& flags() const { return d_->flags; }
  // Element offset of this view into its buffer.
  int64_t offset() const { return d_->offset; }
  // Number of elements of the buffer this view spans (size() for a row-contiguous array).
  size_t data_size() const { return d_->data_size; }
  // A stable identity of the handle (shared by copies).
  std::uintptr_t id() const { return reinterpret_cast<std::uintptr_t>(d_.get()); }

  // Pointer to the first element of the view. Elements are laid out by strides(); call
  // contiguous() first for a row-major copy when flags().row_contiguous is false.
  template <typename T>
  T* data() {
    return reinterpret_cast<T*>(static_cast<char*>(d_->buffer->ptr()) + d_->offset * d_->dtype.size);
  }
  template <typename T>
  const T* data() const {
    return reinterpret_cast<const T*>(static_cast<const char*>(d_->buffer->ptr()) + d_->offset * d_->dtype.size);
  }
  // The single element converted to T. Throws std::invalid_argument unless size() == 1.
  template <typename T>
  T item() const;
  // All elements in row-major order converted to T.
  template <typename T>
  std::vector<T> to_vector() const;

  const std::shared_ptr<detail::Buffer>& buffer() const { return d_->buffer; }
  // True when this handle is the only one of its description, no other view shares the buffer,
  // the buffer is the layer's own (not external) and the view covers it row-major from the
  // start: an operation handed this array by rvalue may then write into it in place.
  bool is_donatable() const;

  // Evaluation is eager; these do nothing and exist for code written for lazy evaluation.
  void eval() const {}
  void detach() const {}
  bool is_available() const { return true; }
  bool is_evaluated() const { return true; }

 private:
  struct Desc {
    Shape shape;
    Strides strides;
    int64_t offset = 0;
    Dtype dtype = float32;
    size_t size = 1;
    size_t data_size = 1;
    Flags flags;
    std::shared_ptr<detail::Buffer> buffer;
  };
  array() = default;
  static size_t checked_size(const Shape& shape);
  std::shared_ptr<Desc> d_;

  // Values of a host range, converted element by element.
  template <typename It>
  void init_iter(It it, size_t n);
};

// ---- template definitions ----

namespace detail {
template <typename T>
constexpr Dtype host_dtype() {
  if constexpr (std::is_same_v<T, bool>) return bool_;
  else if constexpr (std::is_same_v<T, float16_t>) return float16;
  else if constexpr (std::is_same_v<T, bfloat16_t>) return bfloat16;
  else if constexpr (std::is_same_v<T, float>) return float32;
  else if constexpr (std::is_same_v<T, double>) return float64;
  else if constexpr (std::is_integral_v<T> && std::is_signed_v<T> && sizeof(T) == 1) return int8;
  else if constexpr (std::is_integral_v<T> && std::is_signed_v<T> && sizeof(T) == 2) return int16;
  else if constexpr (std::is_integral_v<T> && std::is_signed_v<T> && sizeof(T) == 4) return int32;
  else if constexpr (std::is_integral_v<T> && std::is_signed_v<T> && sizeof(T) == 8) return int64;
  else if constexpr (std::is_integral_v<T> && sizeof(T) == 1) return uint8;
  else if constexpr (std::is_integral_v<T> && sizeof(T) == 2) return uint16;
  else if constexpr (std::is_integral_v<T> && sizeof(T) == 4) return uint32;
  else if constexpr (std::is_integral_v<T> && sizeof(T) == 8) return uint64;
  else static_assert(sizeof(T) == 0, "unsupported element type");
}
}  // namespace detail

template <typename T>
array::array(T val, Dtype dtype) {
  *this = empty({}, dtype);
  detail::load_as(detail::host_dtype<T>(), &val, dtype, data<void>());
}

template <typename T>
array::array(std::initializer_list<T> data, Dtype dtype) {
  *this = empty({static_cast<int32_t>(data.size())}, dtype);
  init_iter(data.begin(), data.size());
}

template <typename T>
array::array(std::initializer_list<T> data, Shape shape, Dtype dtype)
    {
  if (checked_size(shape) != data.size()) {
    throw std::invalid_argument("[array] Data size and provided shape mismatch.");
  }
  *this = empty(std::move(shape), dtype);
  init_iter(data.begin(), data.size());
}

template <typename It>
array::array(It it, Shape shape, Dtype dtype) {
  const size_t n = checked_size(shape);
  *this = empty(std::move(shape), dtype);
  init_iter(it, n);
}

template <typename It>
void array::init_iter(It it, size_t n) {
  using T = std::remove_cv_t<typename std::iterator_traits<It>::value_type>;
  constexpr Dtype src = detail::host_dtype<T>();
  char* dst = static_cast<char*>(d_->buffer->ptr());
  const size_t item = d_->dtype.size;
  for (size_t i = 0; i < n; ++i, ++it) {
    const T v = *it;
    detail::load_as(src, &v, d_->dtype, dst + i * item);
  }
}

template <typename T>
T array::item() const {
  if (size() != 1) throw std::invalid_argument("[item] Only size-1 arrays can be converted to scalars.");
  T out;
  detail::load_as(dtype(), data<void>(), detail::host_dtype<T>(), &out);
  return out;
}

namespace detail {
// `a` itself when row-contiguous, else a row-major copy.
array row_contiguous(const array& a);
}  // namespace detail

template <typename T>
std::vector<T> array::to_vector() const {
  const array c = detail::row_contiguous(*this);
  std::vector<T> out(c.size());
  const char* src = c.data<char>();
  constexpr Dtype dst = detail::host_dtype<T>();
  for (size_t i = 0; i < out.size(); ++i) {
    if constexpr (std::is_same_v<T, bool>) {
      bool b;
      detail::load_as(c.dtype(), src + i * c.itemsize(), dst, &b);
      out[i] = b;
    } else {
      detail::load_as(c.dtype(), src + i * c.itemsize(), dst, &out[i]);
    }
  }
  return out;
}

}  // namespace mlx::core
