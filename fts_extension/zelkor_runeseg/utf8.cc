#include "zelkor_runeseg/utf8.h"

#include "zelkor_runeseg/runeseg.h"

namespace zelkor::runeseg {

size_t Utf8SequenceLength(const unsigned char* p, size_t available) {
  if (available == 0) return 0;
  const unsigned char b0 = p[0];
  if (b0 < 0x80) return 1;
  size_t need;
  unsigned char lo = 0x80, hi = 0xBF;  // bounds of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 3;
    if (b0 == 0xE0) lo = 0xA0;  // overlong
    if (b0 == 0xED) hi = 0x9F;  // surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 4;
    if (b0 == 0xF0) lo = 0x90;  // overlong
    if (b0 == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    return 0;
  }
  if (available < need) return 0;
  if (p[1] < lo || p[1] > hi) return 0;
  for (size_t i = 2; i < need; ++i) {
    if ((p[i] & 0xC0) != 0x80) return 0;
  }
  return need;
}

bool ValidUtf8(const char* bytes, size_t length) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes);
  size_t i = 0;
  while (i < length) {
    // Runs of ASCII are the common case; test eight bytes at a time.
    while (i + 8 <= length) {
      uint64_t word;
      __builtin_memcpy(&word, p + i, 8);
      if (word & 0x8080808080808080ULL) break;
      i += 8;
    }
    if (i >= length) break;
    if (p[i] < 0x80) {
      ++i;
      continue;
    }
    size_t n = Utf8SequenceLength(p + i, length - i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

}  // namespace zelkor::runeseg

extern "C" int32_t zelkor_runeseg_valid_utf8(const char* bytes, int32_t length) {
  if (length == 0) return 1;
  if (bytes == nullptr || length < 0) return 0;
  return zelkor::runeseg::ValidUtf8(bytes, static_cast<size_t>(length)) ? 1 : 0;
}
