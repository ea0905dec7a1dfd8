// Reductions, softmax and scans, row by row (rows.h).
#include <algorithm>
#include <cmath>
#include <numeric>

#include "rows.h"

namespace mlx::core {

using detail::all_axes;
using detail::map_rows;
using detail::Rows;
using detail::to_rows;
using detail::with_wide;

namespace {

Shape reduced_shape(const array& a, const std::vector<int>& axes, bool keepdims) {
  Shape out;
  for (int i = 0; i < static_cast<int>(a.ndim()); ++i) {
    const bool reduced = std::find(axes.begin(), axes.end(), i) != axes.end();
    if (!reduced) out.push_back(a.shape()[i]);
    else if (keepdims) out.push_back(1);
  }
  return out;
}

// Applies fn(row pointer, len) -> W to every row and returns the results converted to `out`.
template <typename W, typename F>
array reduce_rows(const array& a, const std::vector<int>& axes_in, bool keepdims, Dtype out, const char* op, F fn) {
  const std::vector<int> axes = detail::normalize_axes(axes_in, static_cast<int>(a.ndim()), op);
  const Rows r = to_rows(a, axes, detail::host_dtype<W>());
  const array res = array::empty(reduced_shape(a, axes, keepdims), detail::host_dtype<W>());
  const W* p = r.data.data<W>();
  W* o = detail::out_ptr<W>(res);
  if (r.len == 0) {
    // Empty rows: fn decides (a value or an error), outside any parallel region.
    for (int64_t i = 0; i < r.rows; ++i) o[i] = fn(p, 0);
  } else {
#pragma omp parallel for schedule(static) if (r.rows > 1 && r.rows * r.len > (1 << 16))
    for (int64_t i = 0; i < r.rows; ++i) o[i] = fn(p + i * r.len, r.len);
  }
  return astype(res, out);
}

Dtype sum_type(Dtype t) {
  if (t == bool_ || t == int8 || t == int16) return int32;
  if (t == uint8 || t == uint16) return uint32;
  return t;
}

Dtype inexact_type(Dtype t) { return issubdtype(t, floating) ? t : float32; }

}  // namespace

array sum(const array& a, const std::vector<int>& axes, bool keepdims, StreamOrDevice) {
  return with_wide(a.dtype(), [&](auto w) {
    using W = typename decltype(w)::type;
    return reduce_rows<W>(a, axes, keepdims, sum_type(a.dtype()), "sum", [](const W* p, int64_t n) {
      W s = 0;
      for (int64_t i = 0; i < n; ++i) s = static_cast<W>(s + p[i]);
      return s;
    });
  });
}
array sum(const array& a, int axis, bool keepdims, StreamOrDevice s) { return sum(a, std::vector<int>{axis}, keepdims, s); }
array sum(const array& a, bool keepdims, StreamOrDevice s) { return sum(a, all_axes(a), keepdims, s); }

array prod(const array& a, const std::vector<int>& axes, bool keepdims, StreamOrDevice) {
  return with_wide(a.dtype(), [&](auto w) {
    using W = typename decltype(w)::type;
    return reduce_rows<W>(a, axes, keepdims, sum_type(a.dtype()), "prod", [](const W* p, int64_t n) {
      using U = std::conditional_t<std::is_integral_v<W>, uint64_t, W>;
      U s = 1;
      for (int64_t i = 0; i < n; ++i) s = static_cast<U>(s * static_cast<U>(p[i]));
      return static_cast<W>(s);
    });
  });
}
array prod(const array& a, int axis, bool keepdims, StreamOrDevice s) { return prod(a, std::vector<int>{axis}, keepdims, s); }
array prod(const array& a, bool keepdims, StreamOrDevice s) { return prod(a, all_axes(a), keepdims, s); }

array mean(const array& a, const std::vector<int>& axes, bool keepdims, StreamOrDevice) {
  return reduce_rows<double>(a, axes, keepdims, inexact_type(a.dtype()), "mean", [](const double* p, int64_t n) {
    double s = 0;
    for (int64_t i = 0; i < n; ++i) s += p[i];
    return n ? s / n : static_cast<double>(NAN);
  });
}
array mean(const array& a, int axis, bool keepdims, StreamOrDevice s) { return mean(a, std::vector<int>{axis}, keepdims, s); }
array mean(const array& a, bool keepdims, StreamOrDevice s) { return mean(a, all_axes(a), keepdims, s); }

array var(const array& a, const std::vector<int>& axes, bool keepdims, int ddof, StreamOrDevice) {
  return reduce_rows<double>(a, axes, keepdims, inexact_type(a.dtype()), "var", [ddof](const double* p, int64_t n) {
    if (n - ddof <= 0) return n - ddof == 0 ? static_cast<double>(INFINITY) : static_cast<double>(NAN);
    double m = 0;
    for (int64_t i = 0; i < n; ++i) m += p[i];
    m /= n;
    double s = 0;
    for (int64_t i = 0; i < n; ++i) s += (p[i] - m) * (p[i] - m);
    return s / (n - ddof);
  });
}
array var(const array& a, int axis, bool keepdims, int ddof, StreamOrDevice s) {
  return var(a, std::vector<int>{axis}, keepdims, ddof, s);
}
array var(const array& a, bool keepdims, int ddof, StreamOrDevice s) { return var(a, all_axes(a), keepdims, ddof, s); }
array std(const array& a, const std::vector<int>& axes, bool keepdims, int ddof, StreamOrDevice s) {
  return astype(sqrt(var(astype(a, float64), axes, keepdims, ddof, s)), inexact_type(a.dtype()));
}
array std(const array& a, int axis, bool keepdims, int ddof, StreamOrDevice s) {
  return std(a, std::vector<int>{axis}, keepdims, ddof, s);
}
array std(const array& a, bool keepdims, int ddof, StreamOrDevice s) { return std(a, all_axes(a), keepdims, ddof, s); }

namespace {
template <bool Max>
array extremum(const array& a, const std::vector<int>& axes, bool keepdims, const char* op) {
  return with_wide(a.dtype(), [&](auto w) {
    using W = typename decltype(w)::type;
    return reduce_rows<W>(a, axes, keepdims, a.dtype(), op, [op](const W* p, int64_t n) {
      if (n == 0) throw std::invalid_argument(std::string("[") + op + "] Cannot reduce an empty selection.");
      W m = p[0];
      for (int64_t i = 1; i < n; ++i) {
        if constexpr (std::is_floating_point_v<W>) {
          if (m != m) break;
          if (p[i] != p[i]) {
            m = p[i];
            break;
          }
        }
        if (Max ? p[i] > m : p[i] < m) m = p[i];
      }
      return m;
    });
  });
}
}  // namespace

array max(const array& a, const std::vector<int>& axes, bool keepdims, StreamOrDevice) {
  return extremum<true>(a, axes, keepdims, "max");
}
array max(const array& a, int axis, bool keepdims, StreamOrDevice s) { return max(a, std::vector<int>{axis}, keepdims, s); }
array max(const array& a, bool keepdims, StreamOrDevice s) { return max(a, all_axes(a), keepdims, s); }
array min(const array& a, const std::vector<int>& axes, bool keepdims, StreamOrDevice) {
  return extremum<false>(a, axes, keepdims, "min");
}
array min(const array& a, int axis, bool keepdims, StreamOrDevice s) { return min(a, std::vector<int>{axis}, keepdims, s); }
array min(const array& a, bool keepdims, StreamOrDevice s) { return min(a, all_axes(a), keepdims, s); }

array all(const array& a, const std::vector<int>& axes, bool keepdims, StreamOrDevice) {
  return reduce_rows<bool>(astype(a, bool_), axes, keepdims, bool_, "all", [](const bool* p, int64_t n) {
    return std::all_of(p, p + n, [](bool v) { return v; });
  });
}
array all(const array& a, int axis, bool keepdims, StreamOrDevice s) { return all(a, std::vector<int>{axis}, keepdims, s); }
array all(const array& a, bool keepdims, StreamOrDevice s) { return all(a, all_axes(a), keepdims, s); }
array any(const array& a, const std::vector<int>& axes, bool keepdims, StreamOrDevice) {
  return reduce_rows<bool>(astype(a, bool_), axes, keepdims, bool_, "any", [](const bool* p, int64_t n) {
    return std::any_of(p, p + n, [](bool v) { return v; });
  });
}
array any(const array& a, int axis, bool keepdims, StreamOrDevice s) { return any(a, std::vector<int>{axis}, keepdims, s); }
array any(const array& a, bool keepdims, StreamOrDevice s) { return any(a, all_axes(a), keepdims, s); }

namespace {
template <bool Max>
array arg_extremum(const array& a, const std::vector<int>& axes, bool keepdims, const char* op) {
  return with_wide(a.dtype(), [&](auto w) {
    using W = typename decltype(w)::type;
    return reduce_rows<W>(a, axes, keepdims, uint32, op, [op](const W* p, int64_t n) {
      if (n == 0) throw std::invalid_argument(std::string("[") + op + "] Cannot reduce an empty selection.");
      int64_t best = 0;
      for (int64_t i = 1; i < n; ++i) {
        if constexpr (std::is_floating_point_v<W>) {
          if (p[best] != p[best]) break;
          if (p[i] != p[i]) {
            best = i;
            break;
          }
        }
        if (Max ? p[i] > p[best] : p[i] < p[best]) best = i;
      }
      return static_cast<W>(best);
    });
  });
}
}  // namespace

array argmax(const array& a, int axis, bool keepdims, StreamOrDevice) {
  return arg_extremum<true>(a, {axis}, keepdims, "argmax");
}
array argmax(const array& a, bool keepdims, StreamOrDevice s) {
  array r = argmax(flatten(a), 0, false, s);
  return keepdims ? reshape(r, Shape(a.ndim(), 1)) : r;
}
array argmin(const array& a, int axis, bool keepdims, StreamOrDevice) {
  return arg_extremum<false>(a, {axis}, keepdims, "argmin");
}
array argmin(const array& a, bool keepdims, StreamOrDevice s) {
  array r = argmin(flatten(a), 0, false, s);
  return keepdims ? reshape(r, Shape(a.ndim(), 1)) : r;
}

array logsumexp(const array& a, const std::vector<int>& axes, bool keepdims, StreamOrDevice) {
  return reduce_rows<double>(a, axes, keepdims, inexact_type(a.dtype()), "logsumexp", [](const double* p, int64_t n) -> double {
    if (n == 0) return -INFINITY;
    double m = -INFINITY;
    for (int64_t i = 0; i < n; ++i) {
      if (p[i] != p[i]) return p[i];
      m = std::max(m, p[i]);
    }
    if (std::isinf(m)) return m;
    double s = 0;
    for (int64_t i = 0; i < n; ++i) s += std::exp(p[i] - m);
    return m + std::log(s);
  });
}
array logsumexp(const array& a, int axis, bool keepdims, StreamOrDevice s) {
  return logsumexp(a, std::vector<int>{axis}, keepdims, s);
}
array logsumexp(const array& a, bool keepdims, StreamOrDevice s) { return logsumexp(a, all_axes(a), keepdims, s); }

array softmax(const array& a, const std::vector<int>& axes, bool, StreamOrDevice) {
  return map_rows<double>(a, axes, inexact_type(a.dtype()), "softmax", [](const double* p, double* o, int64_t n) {
    double m = -INFINITY;
    for (int64_t i = 0; i < n; ++i) m = std::max(m, p[i]);
    double s = 0;
    for (int64_t i = 0; i < n; ++i) {
      o[i] = std::exp(p[i] - m);
      s += o[i];
    }
    for (int64_t i = 0; i < n; ++i) o[i] /= s;
  });
}
array softmax(const array& a, int axis, bool precise, StreamOrDevice s) {
  return softmax(a, std::vector<int>{axis}, precise, s);
}
array softmax(const array& a, bool precise, StreamOrDevice s) { return softmax(a, all_axes(a), precise, s); }

namespace {
enum class Scan { sum, prod, max, min };

array scan(const array& a, int axis, bool reverse, bool inclusive, Scan kind, const char* op) {
  const int ax = detail::normalize_axis(axis, static_cast<int>(a.ndim()), op);
  const Dtype out = (kind == Scan::sum || kind == Scan::prod) ? sum_type(a.dtype()) : a.dtype();
  return with_wide(a.dtype(), [&](auto w) {
    using W = typename decltype(w)::type;
    return map_rows<W>(a, {ax}, out, op, [&](const W* p, W* o, int64_t n) {
      W init = 0;
      switch (kind) {
        case Scan::sum: init = 0; break;
        case Scan::prod: init = 1; break;
        case Scan::max: init = std::numeric_limits<W>::has_infinity ? -std::numeric_limits<W>::infinity()
                                                                     : std::numeric_limits<W>::lowest();
          break;
        case Scan::min: init = std::numeric_limits<W>::has_infinity ? std::numeric_limits<W>::infinity()
                                                                     : std::numeric_limits<W>::max();
          break;
      }
      W acc = init;
      for (int64_t k = 0; k < n; ++k) {
        const int64_t i = reverse ? n - 1 - k : k;
        if (!inclusive) o[i] = acc;
        switch (kind) {
          case Scan::sum: acc = static_cast<W>(acc + p[i]); break;
          case Scan::prod: acc = static_cast<W>(acc * p[i]); break;
          case Scan::max: acc = (p[i] > acc || p[i] != p[i]) ? p[i] : acc; break;
          case Scan::min: acc = (p[i] < acc || p[i] != p[i]) ? p[i] : acc; break;
        }
        if (inclusive) o[i] = acc;
      }
    });
  });
}
}  // namespace

array cumsum(const array& a, int axis, bool reverse, bool inclusive, StreamOrDevice) {
  return scan(a, axis, reverse, inclusive, Scan::sum, "cumsum");
}
array cumprod(const array& a, int axis, bool reverse, bool inclusive, StreamOrDevice) {
  return scan(a, axis, reverse, inclusive, Scan::prod, "cumprod");
}
array cummax(const array& a, int axis, bool reverse, bool inclusive, StreamOrDevice) {
  return scan(a, axis, reverse, inclusive, Scan::max, "cummax");
}
array cummin(const array& a, int axis, bool reverse, bool inclusive, StreamOrDevice) {
  return scan(a, axis, reverse, inclusive, Scan::min, "cummin");
}

}  // namespace mlx::core
