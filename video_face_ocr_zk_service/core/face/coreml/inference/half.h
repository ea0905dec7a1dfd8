// IEEE 754 half precision for model inputs and outputs: floats are narrowed by truncation (the
// conversion the face models were fed with), halves are widened exactly.
#pragma once

#include <cstdint>
#include <cstring>

namespace tamsel::half {

// Exponent fields below 102 give a signed zero, 102 to 112 a subnormal half (significand shifted
// and truncated), 113 to 142 a normal half (significand truncated to 10 bits), anything above
// (infinities and NaN included) a signed infinity.
inline uint16_t fromFloatTruncated(float value) {
  uint32_t bits;
  std::memcpy(&bits, &value, 4);
  const uint16_t sign = static_cast<uint16_t>((bits >> 16) & 0x8000u);
  const uint32_t exponent = (bits >> 23) & 0xffu;
  const uint32_t mantissa = bits & 0x7fffffu;
  if (exponent < 102) return sign;
  if (exponent <= 112) return static_cast<uint16_t>(sign | ((mantissa | 0x800000u) >> (126 - exponent)));
  if (exponent <= 142) return static_cast<uint16_t>(sign | ((exponent - 112) << 10) | (mantissa >> 13));
  return static_cast<uint16_t>(sign | 0x7c00u);
}

inline float toFloat(uint16_t value) {
  const uint32_t sign = static_cast<uint32_t>(value & 0x8000u) << 16;
  uint32_t exponent = (value >> 10) & 0x1fu;
  uint32_t mantissa = value & 0x3ffu;
  uint32_t bits;
  if (exponent == 0) {
    if (mantissa == 0) {
      bits = sign;
    } else {  // subnormal: normalise
      exponent = 127 - 15 + 1;
      while ((mantissa & 0x400u) == 0) {
        mantissa <<= 1;
        --exponent;
      }
      mantissa &= 0x3ffu;
      bits = sign | (exponent << 23) | (mantissa << 13);
    }
  } else if (exponent == 31) {
    bits = sign | 0x7f800000u | (mantissa << 13);
  } else {
    bits = sign | ((exponent + 127 - 15) << 23) | (mantissa << 13);
  }
  float out;
  std::memcpy(&out, &bits, 4);
  return out;
}

}  // namespace tamsel::half
