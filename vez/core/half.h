// Exact widening of IEEE half and bfloat16 bit patterns to float32, for code that reads stored
// tensors on the host (GGUF block scales, diagnostic dumps of safetensors payloads).
#pragma once

#include <cstdint>
#include <cstring>

namespace vez::core {

// Keeps infinities, NaN payloads and subnormals.
inline float HalfBitsToFloat(uint16_t h) {
  uint32_t sign = static_cast<uint32_t>(h & 0x8000u) << 16;
  uint32_t exponent = (h >> 10) & 0x1F;
  uint32_t mantissa = h & 0x3FF;
  uint32_t bits;
  if (exponent == 0) {
    if (mantissa == 0) {
      bits = sign;
    } else {
      // Subnormal half: shift the mantissa up until its leading one becomes implicit.
      uint32_t e = 113;  // exponent field of 2^-14, the smallest normal half
      while ((mantissa & 0x400) == 0) {
        mantissa <<= 1;
        --e;
      }
      bits = sign | e << 23 | (mantissa & 0x3FF) << 13;
    }
  } else if (exponent == 0x1F) {
    bits = sign | 0x7F800000u | mantissa << 13;
  } else {
    bits = sign | (exponent + 112) << 23 | mantissa << 13;
  }
  float f;
  std::memcpy(&f, &bits, 4);
  return f;
}

inline float BFloat16BitsToFloat(uint16_t b) {
  uint32_t bits = static_cast<uint32_t>(b) << 16;
  float f;
  std::memcpy(&f, &bits, 4);
  return f;
}

}  // namespace vez::core
