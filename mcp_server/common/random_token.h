// Random identifiers from the operating system's entropy source: version 4 UUIDs in the forms
// the server hands out (opaque reference and cursor tokens, snapshot ids, token-file secrets).
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace zelkor::mcp {

// 16 random bytes shaped as a version 4 UUID (version nibble 4, variant bits 10). Throws
// Error::Io when the system cannot supply random bytes.
std::array<std::uint8_t, 16> RandomUuidBytes();
// 32 lowercase hexadecimal digits without separators.
std::string RandomUuidHex();
// The 36-character 8-4-4-4-12 lowercase form.
std::string RandomUuidHyphenated();

// Lowercase hexadecimal text of `size` bytes.
std::string HexLower(const std::uint8_t* data, std::size_t size);

}  // namespace zelkor::mcp
