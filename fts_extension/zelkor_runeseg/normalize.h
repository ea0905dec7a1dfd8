// Lossy normalisation of one word token, so that a search matches regardless of case, width,
// compatibility forms and diacritics: NFKC case folding, then removal of the combining
// diacritics that Latin, Greek and Cyrillic text carries. Arabic-script tokens follow the
// Arabic rules (no vowel marks, no tatweel, hamza seats folded to their bare letter), never
// Persian ones, whatever the text's language. Marks that are letters' own parts in other
// scripts (Thai vowels, Devanagari signs, kana voicing) stay.
#pragma once

#include <unicode/uscript.h>

#include <string>
#include <string_view>

namespace zelkor::runeseg {

// Replaces *out with the normalised form of `token` (well-formed UTF-8). `script` is the
// token's script. Returns false when ICU fails.
bool NormalizeToken(std::string_view token, UScriptCode script, std::string* out);

}  // namespace zelkor::runeseg
