#include "vez/tokenization/byte_level.h"

#include <stdexcept>

namespace vez::tokenization {

CodepointSpan DecodeUtf8(std::string_view text, size_t offset) {
  auto byte = [&](size_t i) { return static_cast<uint8_t>(text[i]); };
  uint8_t lead = byte(offset);
  if (lead < 0x80) return {lead, offset, 1};
  size_t length;
  uint32_t cp;
  if ((lead & 0xE0) == 0xC0) {
    length = 2;
    cp = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3;
    cp = lead & 0x0F;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4;
    cp = lead & 0x07;
  } else {
    throw std::runtime_error("Invalid UTF-8 leading byte");
  }
  for (size_t k = 1; k < length; ++k) {
    if (offset + k >= text.size()) throw std::runtime_error("Invalid truncated UTF-8 sequence");
    uint8_t next = byte(offset + k);
    if ((next & 0xC0) != 0x80) throw std::runtime_error("Invalid UTF-8 continuation byte");
    cp = (cp << 6) | (next & 0x3F);
  }
  return {cp, offset, length};
}

// The byte-to-code-point table of byte-level BPE: printable bytes map to themselves, the other
// 68 bytes, in order, to U+0100 onwards.
const ByteTables& ByteLevelTables() {
  static const ByteTables tables = [] {
    ByteTables t;
    uint32_t next = 0x100;
    for (uint32_t b = 0; b < 256; ++b) {
      bool printable = (b >= 0x21 && b <= 0x7E) || (b >= 0xA1 && b <= 0xAC) || (b >= 0xAE && b <= 0xFF);
      t.to_codepoint[b] = printable ? b : next++;
      t.to_byte.emplace(t.to_codepoint[b], static_cast<uint8_t>(b));
    }
    return t;
  }();
  return tables;
}

}  // namespace vez::tokenization
