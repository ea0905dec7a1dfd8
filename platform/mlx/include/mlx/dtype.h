// Element types of the array layer: the Dtype value, the two 16-bit float storage types, type
// promotion and the category tests.
//
// float16 and bfloat16 are stored as 16-bit patterns. Every operation loads them as float32,
// computes in float32 and rounds the result back to the 16-bit type to nearest, ties to even,
// once per operation, which is what numpy does for float16.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>

namespace mlx::core {

namespace detail {
uint16_t float_to_half_bits(float f);
float half_bits_to_float(uint16_t h);
uint16_t float_to_bfloat_bits(float f);
inline float bfloat_bits_to_float(uint16_t b) {
  uint32_t x = static_cast<uint32_t>(b) << 16;
  float f;
  __builtin_memcpy(&f, &x, 4);
  return f;
}
// double to float rounded to odd: rounding that result again to a 16-bit type equals rounding
// the double directly, so conversions from float64 avoid double rounding.
float double_to_float_round_odd(double d);
}  // namespace detail

// IEEE 754 binary16.
struct float16_t {
  uint16_t bits = 0;
  float16_t() = default;
  float16_t(float f) : bits(detail::float_to_half_bits(f)) {}
  float16_t(double d) : bits(detail::float_to_half_bits(detail::double_to_float_round_odd(d))) {}
  float16_t(int v) : float16_t(static_cast<float>(v)) {}
  operator float() const { return detail::half_bits_to_float(bits); }
  static float16_t from_bits(uint16_t b) {
    float16_t h;
    h.bits = b;
    return h;
  }
};

// bfloat16: the upper half of a float32.
struct bfloat16_t {
  uint16_t bits = 0;
  bfloat16_t() = default;
  bfloat16_t(float f) : bits(detail::float_to_bfloat_bits(f)) {}
  bfloat16_t(double d) : bits(detail::float_to_bfloat_bits(detail::double_to_float_round_odd(d))) {}
  bfloat16_t(int v) : bfloat16_t(static_cast<float>(v)) {}
  operator float() const { return detail::bfloat_bits_to_float(bits); }
  static bfloat16_t from_bits(uint16_t b) {
    bfloat16_t h;
    h.bits = b;
    return h;
  }
};

struct Dtype {
  enum class Val : uint8_t {
    bool_,
    uint8,
    uint16,
    uint32,
    uint64,
    int8,
    int16,
    int32,
    int64,
    float16,
    float32,
    float64,
    bfloat16,
  };
  // Broad classes for issubdtype.
  enum class Category {
    floating,
    inexact,
    signedinteger,
    unsignedinteger,
    integer,
    number,
    generic,
  };
  // numpy's kind letter: 'b' bool, 'u' unsigned, 'i' signed, 'f' float ('V' for bfloat16).
  enum class Kind : char { b = 'b', u = 'u', i = 'i', f = 'f', V = 'V' };

  Val val;
  uint8_t size;
  constexpr Dtype(Val v, uint8_t s) : val(v), size(s) {}
  constexpr bool operator==(const Dtype& o) const { return val == o.val; }
  constexpr bool operator!=(const Dtype& o) const { return val != o.val; }
};

inline constexpr Dtype bool_{Dtype::Val::bool_, 1};
inline constexpr Dtype uint8{Dtype::Val::uint8, 1};
inline constexpr Dtype uint16{Dtype::Val::uint16, 2};
inline constexpr Dtype uint32{Dtype::Val::uint32, 4};
inline constexpr Dtype uint64{Dtype::Val::uint64, 8};
inline constexpr Dtype int8{Dtype::Val::int8, 1};
inline constexpr Dtype int16{Dtype::Val::int16, 2};
inline constexpr Dtype int32{Dtype::Val::int32, 4};
inline constexpr Dtype int64{Dtype::Val::int64, 8};
inline constexpr Dtype float16{Dtype::Val::float16, 2};
inline constexpr Dtype float32{Dtype::Val::float32, 4};
inline constexpr Dtype float64{Dtype::Val::float64, 8};
inline constexpr Dtype bfloat16{Dtype::Val::bfloat16, 2};

inline constexpr Dtype::Category floating = Dtype::Category::floating;
inline constexpr Dtype::Category inexact = Dtype::Category::inexact;
inline constexpr Dtype::Category signedinteger = Dtype::Category::signedinteger;
inline constexpr Dtype::Category unsignedinteger = Dtype::Category::unsignedinteger;
inline constexpr Dtype::Category integer = Dtype::Category::integer;
inline constexpr Dtype::Category number = Dtype::Category::number;
inline constexpr Dtype::Category generic = Dtype::Category::generic;

inline constexpr size_t size_of(Dtype t) { return t.size; }
Dtype::Kind kind(Dtype t);
bool issubdtype(Dtype t, Dtype::Category c);
bool issubdtype(Dtype a, Dtype b);
inline bool is_floating_point(Dtype t) { return issubdtype(t, floating); }
inline bool is_integral(Dtype t) { return issubdtype(t, integer); }

// The result type of a binary operation on the two types. Like numpy, except that a float type
// always wins over an integer type (int32 with float16 gives float16), float16 with bfloat16
// gives float32, and uint64 with a signed integer gives float32.
Dtype promote_types(Dtype a, Dtype b);

// "float32", "bfloat16", "bool" ...
std::string dtype_to_string(Dtype t);
std::ostream& operator<<(std::ostream& os, Dtype t);

template <typename T>
struct TypeToDtype;
template <> struct TypeToDtype<bool> { static constexpr Dtype value = bool_; operator Dtype() const { return value; } };
template <> struct TypeToDtype<uint8_t> { static constexpr Dtype value = uint8; operator Dtype() const { return value; } };
template <> struct TypeToDtype<uint16_t> { static constexpr Dtype value = uint16; operator Dtype() const { return value; } };
template <> struct TypeToDtype<uint32_t> { static constexpr Dtype value = uint32; operator Dtype() const { return value; } };
template <> struct TypeToDtype<uint64_t> { static constexpr Dtype value = uint64; operator Dtype() const { return value; } };
template <> struct TypeToDtype<unsigned long long> { static constexpr Dtype value = uint64; operator Dtype() const { return value; } };
template <> struct TypeToDtype<int8_t> { static constexpr Dtype value = int8; operator Dtype() const { return value; } };
template <> struct TypeToDtype<int16_t> { static constexpr Dtype value = int16; operator Dtype() const { return value; } };
template <> struct TypeToDtype<int32_t> { static constexpr Dtype value = int32; operator Dtype() const { return value; } };
template <> struct TypeToDtype<int64_t> { static constexpr Dtype value = int64; operator Dtype() const { return value; } };
template <> struct TypeToDtype<long long> { static constexpr Dtype value = int64; operator Dtype() const { return value; } };
template <> struct TypeToDtype<float16_t> { static constexpr Dtype value = float16; operator Dtype() const { return value; } };
template <> struct TypeToDtype<bfloat16_t> { static constexpr Dtype value = bfloat16; operator Dtype() const { return value; } };
template <> struct TypeToDtype<float> { static constexpr Dtype value = float32; operator Dtype() const { return value; } };
// A C++ double scalar becomes float32, as on the GPU: float64 is only ever asked for by name, so
// that a stray double literal never turns a whole computation into float64.
template <> struct TypeToDtype<double> { static constexpr Dtype value = float32; operator Dtype() const { return value; } };

}  // namespace mlx::core
