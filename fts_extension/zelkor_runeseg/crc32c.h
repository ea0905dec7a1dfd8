// CRC-32C (Castagnoli), and the masked form that FST map files store in their last 4 bytes.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zelkor::runeseg {

uint32_t Crc32c(const uint8_t* data, size_t size);

// The checksum as stored: rotated right by 15 bits, then 0xa282ead8 added (mod 2^32).
inline uint32_t MaskCrc32c(uint32_t crc) { return ((crc >> 15) | (crc << 17)) + 0xa282ead8u; }

}  // namespace zelkor::runeseg
