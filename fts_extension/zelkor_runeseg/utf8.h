// UTF-8 well-formedness, by the rules of the Unicode standard (no overlong forms, no
// surrogates, nothing above U+10FFFF). Every check stays inside the given length.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zelkor::runeseg {

// Length of the well-formed sequence that starts at p (1 to 4), or 0 when the bytes at
// p[0, available) do not start one.
size_t Utf8SequenceLength(const unsigned char* p, size_t available);

// True when bytes[0, length) is well-formed UTF-8.
bool ValidUtf8(const char* bytes, size_t length);

}  // namespace zelkor::runeseg
