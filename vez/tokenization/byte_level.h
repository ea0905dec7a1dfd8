// UTF-8 decoding and the byte-level alphabet of byte-level BPE tokenizers: every byte of real
// text is written as one printable code point (bytes 0x21-0x7E, 0xA1-0xAC and 0xAE-0xFF as
// themselves, the other 68 bytes in order as U+0100 onwards), so vocabulary entries are text.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

#include "vez/core/utf8.h"

namespace vez::tokenization {

// One UTF-8 character of a text: its code point, byte offset and length (1 to 4).
struct CodepointSpan {
  uint32_t codepoint = 0;
  size_t offset = 0;
  size_t length = 0;
};

// Decodes the character at `offset` (which must be inside `text`). Throws
// "Invalid UTF-8 leading byte", "Invalid truncated UTF-8 sequence" or
// "Invalid UTF-8 continuation byte"; overlong forms and surrogates pass.
CodepointSpan DecodeUtf8(std::string_view text, size_t offset);
using core::AppendUtf8;

struct ByteTables {
  std::array<uint32_t, 256> to_codepoint{};
  std::unordered_map<uint32_t, uint8_t> to_byte;
};

// Built once per process, thread-safely, on first use.
const ByteTables& ByteLevelTables();

}  // namespace vez::tokenization
