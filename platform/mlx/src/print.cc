// Text form of arrays, for logs and test messages.
#include <iomanip>
#include <sstream>

#include "kernels.h"
#include "mlx/ops.h"

namespace mlx::core {

namespace {

void print_value(std::ostream& os, const array& flat, size_t i) {
  if (flat.dtype() == bool_) {
    os << (flat.data<bool>()[i] ? "true" : "false");
  } else if (issubdtype(flat.dtype(), floating)) {
    double v;
    detail::load_as(flat.dtype(), flat.data<char>() + i * flat.itemsize(), float64, &v);
    os << v;
  } else if (flat.dtype() == uint64) {
    os << flat.data<uint64_t>()[i];
  } else {
    int64_t v;
    detail::load_as(flat.dtype(), flat.data<char>() + i * flat.itemsize(), int64, &v);
    os << v;
  }
}

void print_axis(std::ostream& os, const array& flat, const Shape& shape, size_t axis, size_t& pos, int indent) {
  if (axis == shape.size()) {
    print_value(os, flat, pos++);
    return;
  }
  os << "[";
  const int n = shape[axis];
  size_t below = 1;
  for (size_t i = axis + 1; i < shape.size(); ++i) below *= shape[i];
  const bool shorten = flat.size() > 1000 && n > 6;
  for (int i = 0; i < n; ++i) {
    if (shorten && i == 3) {
      os << "...";
      pos += (n - 6) * below;
      i = n - 3;
      os << (axis + 1 == shape.size() ? ", " : ",\n" + std::string(indent + 1, ' '));
    }
    print_axis(os, flat, shape, axis + 1, pos, indent + 1);
    if (i + 1 < n) os << (axis + 1 == shape.size() ? ", " : ",\n" + std::string(indent + 1, ' '));
  }
  os << "]";
}

}  // namespace

std::ostream& operator<<(std::ostream& os, const array& a) {
  const array flat = contiguous(a);
  std::ostringstream text;
  text << std::setprecision(a.dtype() == float64 ? 15 : 6);
  size_t pos = 0;
  text << "array(";
  print_axis(text, flat, a.shape(), 0, pos, 6);
  text << ", dtype=" << dtype_to_string(a.dtype()) << ")";
  return os << text.str();
}

}  // namespace mlx::core
