// Splitting of German compound words into the words they are made of, so that a search for
// "Dampfschiff" finds "Donaudampfschiff". The word list comes from Debian's German dictionary,
// normalised like tokens, made into an FST set, compressed with zstd and embedded at build
// time; it is unpacked on first use and kept for the life of the process.
#pragma once

#include <cstddef>
#include <string_view>
#include <utility>
#include <vector>

namespace zelkor::runeseg {

// A part of a compound: byte range [first, second) of the word.
using CompoundPart = std::pair<size_t, size_t>;

// When `word` (a normalised Latin-script token) is not itself a known word but is the
// concatenation of two or more known words of at least four bytes each (and is at least ten
// bytes long, so that short words of other languages are left alone), optionally joined
// by a linking "s", "es", "n" or "en", fills *parts with the fewest such parts (linking
// letters left out) and returns true. Otherwise returns false and leaves *parts empty.
bool SplitCompound(std::string_view word, std::vector<CompoundPart>* parts);

// The number of words in the embedded list (0 when it cannot be unpacked).
size_t CompoundWordCount();

}  // namespace zelkor::runeseg
