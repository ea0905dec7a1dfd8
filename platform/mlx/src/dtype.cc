// Half-precision conversions and the promotion table.
#include "mlx/dtype.h"

#include <cmath>
#include <cstring>
#include <stdexcept>

namespace mlx::core {
namespace detail {

namespace {
uint32_t bits_of(float f) {
  uint32_t x;
  std::memcpy(&x, &f, 4);
  return x;
}
float float_of(uint32_t x) {
  float f;
  std::memcpy(&f, &x, 4);
  return f;
}
}  // namespace

uint16_t float_to_half_bits(float f) {
  const uint32_t x = bits_of(f);
  const uint32_t sign = (x >> 16) & 0x8000u;
  const uint32_t absx = x & 0x7fffffffu;
  if (absx >= 0x7f800000u) {
    // Infinity stays infinity; a NaN keeps its top payload bits and stays a (quiet) NaN.
    if (absx == 0x7f800000u) return static_cast<uint16_t>(sign | 0x7c00u);
    return static_cast<uint16_t>(sign | 0x7e00u | ((absx >> 13) & 0x3ffu));
  }
  if (absx >= 0x477ff000u) return static_cast<uint16_t>(sign | 0x7c00u);  // 65520 and up
  if (absx < 0x38800000u) {
    // Below the smallest normal half: the result is a subnormal in units of 2^-24.
    if (absx <= 0x33000000u) return static_cast<uint16_t>(sign);  // up to 2^-25 (a tie to 0)
    const uint32_t e = absx >> 23;
    const uint32_t mant = (absx & 0x7fffffu) | 0x800000u;
    const uint32_t shift = 126 - e;
    uint32_t r = mant >> shift;
    const uint32_t rem = mant & ((1u << shift) - 1);
    const uint32_t half = 1u << (shift - 1);
    if (rem > half || (rem == half && (r & 1))) ++r;
    return static_cast<uint16_t>(sign | r);
  }
  const uint32_t r = absx - 0x38000000u;  // rebias the exponent from 127 to 15
  uint32_t h = r >> 13;
  const uint32_t rem = r & 0x1fffu;
  if (rem > 0x1000u || (rem == 0x1000u && (h & 1))) ++h;
  return static_cast<uint16_t>(sign | h);
}

float half_bits_to_float(uint16_t h) {
  const uint32_t sign = static_cast<uint32_t>(h & 0x8000u) << 16;
  const uint32_t exp = (h >> 10) & 0x1fu;
  uint32_t mant = h & 0x3ffu;
  if (exp == 0x1f) return float_of(sign | 0x7f800000u | (mant << 13));
  if (exp == 0) {
    if (mant == 0) return float_of(sign);
    // Subnormal: value = mant * 2^-24, exact in float.
    float v = static_cast<float>(mant) * 5.9604644775390625e-08f;
    return sign ? -v : v;
  }
  return float_of(sign | ((exp + 112) << 23) | (mant << 13));
}

uint16_t float_to_bfloat_bits(float f) {
  const uint32_t x = bits_of(f);
  if ((x & 0x7fffffffu) > 0x7f800000u) return static_cast<uint16_t>((x >> 16) | 0x40u);
  const uint32_t rounding = 0x7fffu + ((x >> 16) & 1u);
  return static_cast<uint16_t>((x + rounding) >> 16);
}

float double_to_float_round_odd(double d) {
  float f = static_cast<float>(d);
  if (static_cast<double>(f) == d || d != d || f - f != 0.0f) return f;  // exact, NaN or overflow
  uint32_t b = bits_of(f);
  if ((b & 1u) == 0) {
    if (std::abs(static_cast<double>(f)) > std::abs(d)) {
      --b;
    } else {
      ++b;
    }
  }
  return float_of(b);
}

}  // namespace detail

Dtype::Kind kind(Dtype t) {
  switch (t.val) {
    case Dtype::Val::bool_:
      return Dtype::Kind::b;
    case Dtype::Val::uint8:
    case Dtype::Val::uint16:
    case Dtype::Val::uint32:
    case Dtype::Val::uint64:
      return Dtype::Kind::u;
    case Dtype::Val::int8:
    case Dtype::Val::int16:
    case Dtype::Val::int32:
    case Dtype::Val::int64:
      return Dtype::Kind::i;
    case Dtype::Val::bfloat16:
      return Dtype::Kind::V;
    default:
      return Dtype::Kind::f;
  }
}

bool issubdtype(Dtype t, Dtype::Category c) {
  const Dtype::Kind k = kind(t);
  const bool is_float = k == Dtype::Kind::f || k == Dtype::Kind::V;
  switch (c) {
    case Dtype::Category::floating:
    case Dtype::Category::inexact:
      return is_float;
    case Dtype::Category::signedinteger:
      return k == Dtype::Kind::i;
    case Dtype::Category::unsignedinteger:
      return k == Dtype::Kind::u;
    case Dtype::Category::integer:
      return k == Dtype::Kind::i || k == Dtype::Kind::u;
    case Dtype::Category::number:
      return k != Dtype::Kind::b;
    case Dtype::Category::generic:
      return true;
  }
  return false;
}

bool issubdtype(Dtype a, Dtype b) { return a == b; }

Dtype promote_types(Dtype a, Dtype b) {
  if (a == b) return a;
  const Dtype::Kind ka = kind(a), kb = kind(b);
  const bool fa = ka == Dtype::Kind::f || ka == Dtype::Kind::V;
  const bool fb = kb == Dtype::Kind::f || kb == Dtype::Kind::V;
  if (ka == Dtype::Kind::b) return b;
  if (kb == Dtype::Kind::b) return a;
  if (fa && fb) {
    if (a == float64 || b == float64) return float64;
    if (a == float32 || b == float32) return float32;
    return float32;  // float16 with bfloat16
  }
  if (fa) return a;
  if (fb) return b;
  // Both integers.
  if (ka == kb) return a.size >= b.size ? a : b;
  const Dtype u = ka == Dtype::Kind::u ? a : b;
  const Dtype s = ka == Dtype::Kind::u ? b : a;
  if (s.size > u.size) return s;
  switch (u.size) {
    case 1:
      return int16;
    case 2:
      return int32;
    case 4:
      return int64;
    default:
      return float32;
  }
}

std::string dtype_to_string(Dtype t) {
  switch (t.val) {
    case Dtype::Val::bool_: return "bool";
    case Dtype::Val::uint8: return "uint8";
    case Dtype::Val::uint16: return "uint16";
    case Dtype::Val::uint32: return "uint32";
    case Dtype::Val::uint64: return "uint64";
    case Dtype::Val::int8: return "int8";
    case Dtype::Val::int16: return "int16";
    case Dtype::Val::int32: return "int32";
    case Dtype::Val::int64: return "int64";
    case Dtype::Val::float16: return "float16";
    case Dtype::Val::float32: return "float32";
    case Dtype::Val::float64: return "float64";
    case Dtype::Val::bfloat16: return "bfloat16";
  }
  return "unknown";
}

std::ostream& operator<<(std::ostream& os, Dtype t) { return os << dtype_to_string(t); }

}  // namespace mlx::core
