// Elementwise arithmetic, mathematics and comparisons.
#include <cmath>

#include "elementwise.h"

namespace mlx::core {

using detail::map1;
using detail::map2;

namespace {

template <typename T>
constexpr bool is_fp = std::is_floating_point_v<T>;

// Integer inputs of the transcendental functions are computed as float32.
array as_inexact(const array& a) { return issubdtype(a.dtype(), floating) ? a : astype(a, float32); }

template <typename F>
array unary_float(const array& a, F f) {
  return map1<true>(as_inexact(a), [&](auto x) {
    if constexpr (is_fp<decltype(x)>) return f(x);
    else return x;
  });
}

// Both operands converted to their promoted type.
std::pair<array, array> promoted(const array& a, const array& b) {
  const Dtype t = promote_types(a.dtype(), b.dtype());
  return {astype(a, t), astype(b, t)};
}

// Same, with integer results raised to float32.
std::pair<array, array> promoted_inexact(const array& a, const array& b) {
  Dtype t = promote_types(a.dtype(), b.dtype());
  if (!issubdtype(t, floating)) t = float32;
  return {astype(a, t), astype(b, t)};
}

// Integer arithmetic wraps like numpy's (signed overflow is computed in unsigned arithmetic).
template <typename T, typename F>
T wrapping(T x, T y, F f) {
  if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
    using U = std::make_unsigned_t<T>;
    return static_cast<T>(f(static_cast<U>(x), static_cast<U>(y)));
  } else {
    return f(x, y);
  }
}

void require_integer(const array& a, const char* op) {
  if (!issubdtype(a.dtype(), integer) && a.dtype() != bool_) {
    throw std::invalid_argument(std::string("[") + op + "] Only integer and boolean types are supported, got " +
                                dtype_to_string(a.dtype()) + ".");
  }
}

}  // namespace

array abs(const array& a, StreamOrDevice) {
  return map1<true>(a, [](auto x) {
    using T = decltype(x);
    if constexpr (std::is_same_v<T, bool> || std::is_unsigned_v<T>) return x;
    else if constexpr (is_fp<T>) return std::fabs(x);
    else return static_cast<T>(x < 0 ? static_cast<T>(0 - static_cast<std::make_unsigned_t<T>>(x)) : x);
  });
}

array negative(const array& a, StreamOrDevice) {
  if (a.dtype() == bool_) throw std::invalid_argument("[negative] The negative of a boolean array is not supported.");
  return map1<true>(a, [](auto x) {
    using T = decltype(x);
    if constexpr (std::is_same_v<T, bool>) return x;
    else if constexpr (std::is_integral_v<T>) return static_cast<T>(0 - static_cast<std::make_unsigned_t<T>>(x));
    else return -x;
  });
}

array sign(const array& a, StreamOrDevice) {
  return map1<true>(a, [](auto x) {
    using T = decltype(x);
    if constexpr (std::is_same_v<T, bool>) return x;
    else if constexpr (is_fp<T>) return x != x ? x : static_cast<T>((x > 0) - (x < 0));
    else return static_cast<T>((x > 0) - (x < 0));
  });
}

array square(const array& a, StreamOrDevice) {
  return map1<true>(a, [](auto x) {
    using T = decltype(x);
    if constexpr (std::is_same_v<T, bool>) return x;
    else return wrapping(x, x, [](auto p, auto q) { return p * q; });
  });
}

array sqrt(const array& a, StreamOrDevice) { return unary_float(a, [](auto x) { return std::sqrt(x); }); }
array rsqrt(const array& a, StreamOrDevice) {
  return unary_float(a, [](auto x) { return decltype(x)(1) / std::sqrt(x); });
}
array reciprocal(const array& a, StreamOrDevice) {
  return unary_float(a, [](auto x) { return decltype(x)(1) / x; });
}
array exp(const array& a, StreamOrDevice) { return unary_float(a, [](auto x) { return std::exp(x); }); }
array expm1(const array& a, StreamOrDevice) { return unary_float(a, [](auto x) { return std::expm1(x); }); }
array log(const array& a, StreamOrDevice) { return unary_float(a, [](auto x) { return std::log(x); }); }
array log2(const array& a, StreamOrDevice) { return unary_float(a, [](auto x) { return std::log2(x); }); }
array log10(const array& a, StreamOrDevice) { return unary_float(a, [](auto x) { return std::log10(x); }); }
array log1p(const array& a, StreamOrDevice) { return unary_float(a, [](auto x) { return std::log1p(x); }); }
array sin(const array& a, StreamOrDevice) { return unary_float(a, [](auto x) { return std::sin(x); }); }
array cos(const array& a, StreamOrDevice) { return unary_float(a, [](auto x) { return std::cos(x); }); }
array tan(const array& a, StreamOrDevice) { return unary_float(a, [](auto x) { return std::tan(x); }); }
array arcsin(const array& a, StreamOrDevice) { return unary_float(a, [](auto x) { return std::asin(x); }); }
array arccos(const array& a, StreamOrDevice) { return unary_float(a, [](auto x) { return std::acos(x); }); }
array arctan(const array& a, StreamOrDevice) { return unary_float(a, [](auto x) { return std::atan(x); }); }
array sinh(const array& a, StreamOrDevice) { return unary_float(a, [](auto x) { return std::sinh(x); }); }
array cosh(const array& a, StreamOrDevice) { return unary_float(a, [](auto x) { return std::cosh(x); }); }
array tanh(const array& a, StreamOrDevice) { return unary_float(a, [](auto x) { return std::tanh(x); }); }
array erf(const array& a, StreamOrDevice) { return unary_float(a, [](auto x) { return std::erf(x); }); }

namespace {
// Inverse error function: a rational first guess refined by Newton steps in double.
double erfinv_double(double y) {
  if (y <= -1) return y == -1 ? -INFINITY : NAN;
  if (y >= 1) return y == 1 ? INFINITY : NAN;
  if (y != y) return y;
  const double w = -std::log((1.0 - y) * (1.0 + y));
  double x;
  if (w < 5.0) {
    const double v = w - 2.5;
    double p = 2.81022636e-08;
    p = 3.43273939e-07 + p * v;
    p = -3.5233877e-06 + p * v;
    p = -4.39150654e-06 + p * v;
    p = 0.00021858087 + p * v;
    p = -0.00125372503 + p * v;
    p = -0.00417768164 + p * v;
    p = 0.246640727 + p * v;
    p = 1.50140941 + p * v;
    x = p * y;
  } else {
    const double v = std::sqrt(w) - 3.0;
    double p = -0.000200214257;
    p = 0.000100950558 + p * v;
    p = 0.00134934322 + p * v;
    p = -0.00367342844 + p * v;
    p = 0.00573950773 + p * v;
    p = -0.0076224613 + p * v;
    p = 0.00943887047 + p * v;
    p = 1.00167406 + p * v;
    p = 2.83297682 + p * v;
    x = p * y;
  }
  const double two_over_sqrt_pi = 1.1283791670955126;
  for (int i = 0; i < 3; ++i) {
    const double err = std::erf(x) - y;
    x -= err / (two_over_sqrt_pi * std::exp(-x * x));
  }
  return x;
}
}  // namespace

array erfinv(const array& a, StreamOrDevice) {
  return unary_float(a, [](auto x) { return static_cast<decltype(x)>(erfinv_double(x)); });
}

array sigmoid(const array& a, StreamOrDevice) {
  return unary_float(a, [](auto x) {
    using T = decltype(x);
    if (x >= 0) return T(1) / (T(1) + std::exp(-x));
    const T e = std::exp(x);
    return e / (T(1) + e);
  });
}

array softplus(const array& a, StreamOrDevice) {
  return unary_float(a, [](auto x) {
    using T = decltype(x);
    return std::max(x, T(0)) + std::log1p(std::exp(-std::fabs(x)));
  });
}

array floor(const array& a, StreamOrDevice) {
  return map1<true>(a, [](auto x) {
    if constexpr (is_fp<decltype(x)>) return std::floor(x);
    else return x;
  });
}
array ceil(const array& a, StreamOrDevice) {
  return map1<true>(a, [](auto x) {
    if constexpr (is_fp<decltype(x)>) return std::ceil(x);
    else return x;
  });
}

array round(const array& a, int decimals, StreamOrDevice) {
  if (!issubdtype(a.dtype(), floating)) return a;
  return map1<true>(a, [decimals](auto x) {
    using T = decltype(x);
    if constexpr (is_fp<T>) {
      if (decimals == 0) return std::nearbyint(x);
      const T scale = static_cast<T>(std::pow(10.0, decimals));
      return std::nearbyint(x * scale) / scale;
    } else {
      return x;
    }
  });
}
array round(const array& a, StreamOrDevice s) { return round(a, 0, s); }

array isnan(const array& a, StreamOrDevice) {
  return map1<false>(a, [](auto x) {
    if constexpr (is_fp<decltype(x)>) return x != x;
    else return false;
  });
}
array isinf(const array& a, StreamOrDevice) {
  return map1<false>(a, [](auto x) {
    if constexpr (is_fp<decltype(x)>) return std::isinf(x);
    else return false;
  });
}
array isfinite(const array& a, StreamOrDevice) {
  return map1<false>(a, [](auto x) {
    if constexpr (is_fp<decltype(x)>) return std::isfinite(x);
    else return true;
  });
}
array isposinf(const array& a, StreamOrDevice) {
  return map1<false>(a, [](auto x) {
    if constexpr (is_fp<decltype(x)>) return std::isinf(x) && x > 0;
    else return false;
  });
}
array isneginf(const array& a, StreamOrDevice) {
  return map1<false>(a, [](auto x) {
    if constexpr (is_fp<decltype(x)>) return std::isinf(x) && x < 0;
    else return false;
  });
}
array logical_not(const array& a, StreamOrDevice) {
  return map1<false>(a, [](auto x) { return !detail::convert<bool>(x); });
}
array bitwise_invert(const array& a, StreamOrDevice) {
  require_integer(a, "bitwise_invert");
  return map1<true>(a, [](auto x) {
    using T = decltype(x);
    if constexpr (std::is_same_v<T, bool>) return !x;
    else if constexpr (std::is_integral_v<T>) return static_cast<T>(~x);
    else return x;
  });
}

array add(const array& a, const array& b, StreamOrDevice) {
  auto [x, y] = promoted(a, b);
  return map2<true>(x, y, [](auto p, auto q) {
    using T = decltype(p);
    if constexpr (std::is_same_v<T, bool>) return p || q;
    else return wrapping(p, q, [](auto u, auto v) { return u + v; });
  });
}

array subtract(const array& a, const array& b, StreamOrDevice) {
  auto [x, y] = promoted(a, b);
  if (x.dtype() == bool_) throw std::invalid_argument("[subtract] Boolean subtraction is not supported.");
  return map2<true>(x, y, [](auto p, auto q) { return wrapping(p, q, [](auto u, auto v) { return u - v; }); });
}

array multiply(const array& a, const array& b, StreamOrDevice) {
  auto [x, y] = promoted(a, b);
  return map2<true>(x, y, [](auto p, auto q) {
    using T = decltype(p);
    if constexpr (std::is_same_v<T, bool>) return p && q;
    else return wrapping(p, q, [](auto u, auto v) { return u * v; });
  });
}

array divide(const array& a, const array& b, StreamOrDevice) {
  auto [x, y] = promoted_inexact(a, b);
  return map2<true>(x, y, [](auto p, auto q) { return p / q; });
}

namespace {
template <typename T>
T int_floor_div(T p, T q) {
  if (q == 0) return 0;
  if constexpr (std::is_signed_v<T>) {
    if (p == std::numeric_limits<T>::min() && q == T(-1)) return p;  // wraps, as numpy
    T d = p / q;
    if ((p % q != 0) && ((p < 0) != (q < 0))) --d;
    return d;
  } else {
    return p / q;
  }
}
template <typename T>
T int_mod(T p, T q) {
  if (q == 0) return 0;
  if constexpr (std::is_signed_v<T>) {
    if (q == T(-1)) return 0;
    T r = p % q;
    if (r != 0 && ((r < 0) != (q < 0))) r += q;
    return r;
  } else {
    return p % q;
  }
}
}  // namespace

array floor_divide(const array& a, const array& b, StreamOrDevice) {
  auto [x, y] = promoted(a, b);
  return map2<true>(x, y, [](auto p, auto q) {
    using T = decltype(p);
    if constexpr (is_fp<T>) return std::floor(p / q);
    else if constexpr (std::is_same_v<T, bool>) return p;
    else return int_floor_div(p, q);
  });
}

array remainder(const array& a, const array& b, StreamOrDevice) {
  auto [x, y] = promoted(a, b);
  return map2<true>(x, y, [](auto p, auto q) {
    using T = decltype(p);
    if constexpr (is_fp<T>) {
      T r = std::fmod(p, q);
      if (r != 0 && ((r < 0) != (q < 0))) r += q;
      if (r == 0) r = std::copysign(T(0), q);
      return r;
    } else if constexpr (std::is_same_v<T, bool>) {
      return false;
    } else {
      return int_mod(p, q);
    }
  });
}

array power(const array& a, const array& b, StreamOrDevice) {
  auto [x, y] = promoted(a, b);
  return map2<true>(x, y, [](auto p, auto q) {
    using T = decltype(p);
    if constexpr (is_fp<T>) {
      return std::pow(p, q);
    } else if constexpr (std::is_same_v<T, bool>) {
      return p || !q;
    } else {
      // Integer power by squaring; negative exponents give 0 (1 for a base of 1, ±1 for -1).
      if constexpr (std::is_signed_v<T>) {
        if (q < 0) return static_cast<T>(p == 1 ? 1 : (p == -1 ? ((q & 1) ? -1 : 1) : 0));
      }
      using U = std::make_unsigned_t<T>;
      U base = static_cast<U>(p), result = 1;
      auto e = q;
      while (e > 0) {
        if (e & 1) result = static_cast<U>(result * base);
        base = static_cast<U>(base * base);
        e >>= 1;
      }
      return static_cast<T>(result);
    }
  });
}

array maximum(const array& a, const array& b, StreamOrDevice) {
  auto [x, y] = promoted(a, b);
  return map2<true>(x, y, [](auto p, auto q) {
    if constexpr (is_fp<decltype(p)>) {
      if (p != p) return p;
      if (q != q) return q;
    }
    return p > q ? p : q;
  });
}

array minimum(const array& a, const array& b, StreamOrDevice) {
  auto [x, y] = promoted(a, b);
  return map2<true>(x, y, [](auto p, auto q) {
    if constexpr (is_fp<decltype(p)>) {
      if (p != p) return p;
      if (q != q) return q;
    }
    return p < q ? p : q;
  });
}

array arctan2(const array& a, const array& b, StreamOrDevice) {
  auto [x, y] = promoted_inexact(a, b);
  return map2<true>(x, y, [](auto p, auto q) {
    if constexpr (is_fp<decltype(p)>) return std::atan2(p, q);
    else return p;
  });
}

array logaddexp(const array& a, const array& b, StreamOrDevice) {
  auto [x, y] = promoted_inexact(a, b);
  return map2<true>(x, y, [](auto p, auto q) {
    using T = decltype(p);
    if constexpr (is_fp<T>) {
      if (p != p || q != q) return p + q;
      const T m = std::max(p, q);
      if (std::isinf(m)) return m;
      return m + std::log1p(std::exp(-std::fabs(p - q)));
    } else {
      return p;
    }
  });
}

#define COMPARISON(name, expr)                                                      \
  array name(const array& a, const array& b, StreamOrDevice) {                      \
    auto [x, y] = promoted(a, b);                                                   \
    return map2<false>(x, y, [](auto p, auto q) { return static_cast<bool>(expr); }); \
  }
COMPARISON(equal, p == q)
COMPARISON(not_equal, p != q)
COMPARISON(greater, p > q)
COMPARISON(greater_equal, p >= q)
COMPARISON(less, p < q)
COMPARISON(less_equal, p <= q)
#undef COMPARISON

array logical_and(const array& a, const array& b, StreamOrDevice) {
  return map2<false>(astype(a, bool_), astype(b, bool_), [](bool p, bool q) { return p && q; });
}
array logical_or(const array& a, const array& b, StreamOrDevice) {
  return map2<false>(astype(a, bool_), astype(b, bool_), [](bool p, bool q) { return p || q; });
}

#define BITWISE(name, expr, bool_expr)                                         \
  array name(const array& a, const array& b, StreamOrDevice) {                 \
    require_integer(a, #name);                                                 \
    require_integer(b, #name);                                                 \
    auto [x, y] = promoted(a, b);                                              \
    return map2<true>(x, y, [](auto p, auto q) {                               \
      using T = decltype(p);                                                   \
      if constexpr (std::is_same_v<T, bool>) return static_cast<bool>(bool_expr); \
      else if constexpr (std::is_integral_v<T>) return static_cast<T>(expr);   \
      else return p;                                                           \
    });                                                                        \
  }
BITWISE(bitwise_and, p & q, p && q)
BITWISE(bitwise_or, p | q, p || q)
BITWISE(bitwise_xor, p ^ q, p != q)
// Shifts by the type's width or more give 0 (or -1 for negative values shifted right), instead
// of the undefined behaviour of C++.
BITWISE(left_shift, (q < 0 || static_cast<uint64_t>(q) >= sizeof(T) * 8)
                        ? T(0)
                        : static_cast<T>(static_cast<std::make_unsigned_t<T>>(p) << q),
        p && !q)
BITWISE(right_shift, (q < 0 || static_cast<uint64_t>(q) >= sizeof(T) * 8) ? T(p < 0 ? -1 : 0) : static_cast<T>(p >> q),
        p && !q)
#undef BITWISE

array clip(const array& a, const std::optional<array>& a_min, const std::optional<array>& a_max, StreamOrDevice) {
  if (!a_min && !a_max) throw std::invalid_argument("[clip] At most one of a_min and a_max may be None.");
  array out = a;
  if (a_min) out = maximum(out, *a_min);
  if (a_max) out = minimum(out, *a_max);
  return out;
}

array isclose(const array& a, const array& b, double rtol, double atol, bool equal_nan, StreamOrDevice) {
  return map2<false>(astype(a, float64), astype(b, float64), [=](double x, double y) {
    if (x == y) return true;
    if (x != x || y != y) return equal_nan && x != x && y != y;
    return std::fabs(x - y) <= atol + rtol * std::fabs(y);
  });
}

bool array_equal(const array& a, const array& b, bool equal_nan) {
  if (a.shape() != b.shape()) return false;
  const std::vector<double> x = a.to_vector<double>(), y = b.to_vector<double>();
  for (size_t i = 0; i < x.size(); ++i) {
    if (x[i] == y[i]) continue;
    if (equal_nan && x[i] != x[i] && y[i] != y[i]) continue;
    return false;
  }
  return true;
}

bool allclose(const array& a, const array& b, double rtol, double atol, bool equal_nan) {
  const Shape shape = broadcast_shapes(a.shape(), b.shape());
  const std::vector<double> x = broadcast_to(a, shape).to_vector<double>();
  const std::vector<double> y = broadcast_to(b, shape).to_vector<double>();
  for (size_t i = 0; i < x.size(); ++i) {
    if (x[i] == y[i]) continue;
    if (x[i] != x[i] || y[i] != y[i]) {
      if (equal_nan && x[i] != x[i] && y[i] != y[i]) continue;
      return false;
    }
    if (!(std::fabs(x[i] - y[i]) <= atol + rtol * std::fabs(y[i]))) return false;
  }
  return true;
}

array operator-(const array& a) { return negative(a); }
array operator!(const array& a) { return logical_not(a); }
array operator~(const array& a) { return bitwise_invert(a); }
array operator+(const array& a, const array& b) { return add(a, b); }
array operator-(const array& a, const array& b) { return subtract(a, b); }
array operator*(const array& a, const array& b) { return multiply(a, b); }
array operator/(const array& a, const array& b) { return divide(a, b); }
array operator%(const array& a, const array& b) { return remainder(a, b); }
array operator==(const array& a, const array& b) { return equal(a, b); }
array operator!=(const array& a, const array& b) { return not_equal(a, b); }
array operator<(const array& a, const array& b) { return less(a, b); }
array operator<=(const array& a, const array& b) { return less_equal(a, b); }
array operator>(const array& a, const array& b) { return greater(a, b); }
array operator>=(const array& a, const array& b) { return greater_equal(a, b); }
array operator&&(const array& a, const array& b) { return logical_and(a, b); }
array operator||(const array& a, const array& b) { return logical_or(a, b); }
array operator&(const array& a, const array& b) { return bitwise_and(a, b); }
array operator|(const array& a, const array& b) { return bitwise_or(a, b); }
array operator^(const array& a, const array& b) { return bitwise_xor(a, b); }
array operator<<(const array& a, const array& b) { return left_shift(a, b); }
array operator>>(const array& a, const array& b) { return right_shift(a, b); }

}  // namespace mlx::core
