// Constants of the published FST map file format, version 3, shared by the reader and the
// builder. A file is: an 8-byte version and an 8-byte type, the nodes (each addressed by its
// last byte and read backwards from there, children before parents), the number of keys and
// the root address (8 bytes each), and the masked CRC-32C of everything before it (4 bytes).
// All integers are little-endian.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace zelkor::runeseg::fst {

constexpr uint64_t kVersion = 3;
constexpr size_t kHeaderSize = 16;
constexpr size_t kFooterSize = 20;  // key count, root address, checksum
constexpr size_t kMinFileSize = kHeaderSize + kFooterSize;
// The address of the final state without transitions or output, which is never written.
constexpr uint64_t kEmptyAddress = 0;
// Nodes with more transitions than this carry a 256-byte index from input byte to transition.
constexpr size_t kTransIndexThreshold = 32;

// The 63 most common input bytes; a one-transition node stores its input's position + 1 in
// its state byte instead of the byte itself.
constexpr std::string_view kCommonInputs = "te/oasripcnw.hlm-du012g=:bf3y5&_4v9678k%?xCDASFIBEjPTzRNM+LOqHG";
static_assert(kCommonInputs.size() == 63);

// Index (1..63) of `input` in kCommonInputs, or 0.
inline uint8_t CommonIndex(uint8_t input) {
  size_t at = kCommonInputs.find(static_cast<char>(input));
  return at == std::string_view::npos ? 0 : static_cast<uint8_t>(at + 1);
}

inline uint8_t PackSize(uint64_t n) {
  uint8_t size = 1;
  while (size < 8 && n >= (uint64_t{1} << (8 * size))) ++size;
  return size;
}

inline uint64_t ReadLe(const uint8_t* p, size_t n) {
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) v |= uint64_t{p[i]} << (8 * i);
  return v;
}

}  // namespace zelkor::runeseg::fst
