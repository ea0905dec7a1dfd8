#include "zelkor_runeseg/normalize.h"

#include <unicode/normalizer2.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <vector>

namespace zelkor::runeseg {
namespace {

struct Normalizers {
  const icu::Normalizer2* casefold = nullptr;
  const icu::Normalizer2* nfd = nullptr;
  const icu::Normalizer2* nfc = nullptr;
};

const Normalizers* GetNormalizers() {
  static const Normalizers normalizers = [] {
    Normalizers n;
    UErrorCode status = U_ZERO_ERROR;
    n.casefold = icu::Normalizer2::getNFKCCasefoldInstance(status);
    n.nfd = icu::Normalizer2::getNFDInstance(status);
    n.nfc = icu::Normalizer2::getNFCInstance(status);
    if (U_FAILURE(status)) return Normalizers{};
    return n;
  }();
  return normalizers.casefold ? &normalizers : nullptr;
}

// Combining diacritics of Latin, Greek and Cyrillic text.
bool IsDiacritic(UChar32 c) {
  return (c >= 0x0300 && c <= 0x036F) || (c >= 0x1AB0 && c <= 0x1AFF) || (c >= 0x1DC0 && c <= 0x1DFF) ||
         (c >= 0x20D0 && c <= 0x20FF) || (c >= 0xFE20 && c <= 0xFE2F);
}

// Arabic vowel marks (tashkeel), the hamza marks that NFD splits off their seats, the
// superscript alef, and tatweel, which only stretches a word.
bool IsArabicMark(UChar32 c) {
  return (c >= 0x064B && c <= 0x065F) || c == 0x0670 || c == 0x0640 || (c >= 0x06D6 && c <= 0x06ED);
}

// Code points whose text normalisation leaves alone once it is NFKC case folded: no
// diacritic of their own, no decomposition carrying one, no Arabic rule. Latin, Greek,
// Cyrillic, Arabic, and the symbol blocks fall outside.
bool Untouched(UChar32 c) {
  return c >= 0x0530 && !(c >= 0x0600 && c <= 0x06FF) && !(c >= 0x0750 && c <= 0x08FF) &&
         !(c >= 0x1AB0 && c <= 0x1AFF) && !(c >= 0x1DC0 && c <= 0x2BFF) && !(c >= 0xFB50 && c <= 0xFDFF) &&
         !(c >= 0xFE20 && c <= 0xFE2F) && !(c >= 0xFE70 && c <= 0xFEFF);
}

// The full path for a token outside ASCII: three normalisations over UTF-16 copies.
bool NormalizeWithIcu(std::string_view token, UScriptCode script, std::string* out) {
  const Normalizers* n = GetNormalizers();
  if (n == nullptr) return false;
  UErrorCode status = U_ZERO_ERROR;
  // Most tokens of Chinese, Japanese, Thai and the like are already in their final form.
  if (script != USCRIPT_ARABIC) {
    bool untouched = true;
    const auto* p = reinterpret_cast<const uint8_t*>(token.data());
    const int32_t length = static_cast<int32_t>(token.size());
    for (int32_t i = 0; i < length && untouched;) {
      UChar32 c;
      U8_NEXT(p, i, length, c);
      untouched = c >= 0 && Untouched(c);
    }
    if (untouched && n->casefold->isNormalizedUTF8(icu::StringPiece(token.data(), length), status) &&
        U_SUCCESS(status)) {
      out->assign(token);
      return true;
    }
    status = U_ZERO_ERROR;
  }
  icu::UnicodeString folded =
      n->casefold->normalize(icu::UnicodeString::fromUTF8(icu::StringPiece(token.data(), token.size())), status);
  icu::UnicodeString decomposed = n->nfd->normalize(folded, status);
  if (U_FAILURE(status)) return false;

  const bool arabic = script == USCRIPT_ARABIC;
  icu::UnicodeString kept;
  for (int32_t i = 0; i < decomposed.length();) {
    UChar32 c = decomposed.char32At(i);
    i += U16_LENGTH(c);
    if (IsDiacritic(c)) continue;
    if (arabic) {
      if (IsArabicMark(c)) continue;
      if (c == 0x0671) c = 0x0627;  // alef wasla
      if (c == 0x0649) c = 0x064A;  // alef maksura reads as yeh
    }
    kept.append(c);
  }
  icu::UnicodeString composed = n->nfc->normalize(kept, status);
  if (U_FAILURE(status)) return false;
  composed.toUTF8String(*out);
  return true;
}

// Words recur (a text names the same things again and again), and the full path costs far more
// than a look-up, so each thread remembers its recent results for tokens outside ASCII. A
// direct-mapped table: a slot holds the last token that hashed to it.
class RecentTokens {
 public:
  bool Normalize(std::string_view token, UScriptCode script, std::string* out) {
    if (token.size() > kLongestRemembered) return NormalizeWithIcu(token, script, out);
    Slot& slot = slots_[Hash(token, script) % kSlots];
    if (slot.filled && slot.script == script && slot.token == token) {
      out->assign(slot.normalized);
      return true;
    }
    if (!NormalizeWithIcu(token, script, out)) return false;
    slot.filled = true;
    slot.script = script;
    slot.token.assign(token);
    slot.normalized.assign(*out);
    return true;
  }

 private:
  static constexpr size_t kSlots = 4096;
  static constexpr size_t kLongestRemembered = 64;
  struct Slot {
    bool filled = false;
    UScriptCode script = USCRIPT_INVALID_CODE;
    std::string token;
    std::string normalized;
  };
  static size_t Hash(std::string_view token, UScriptCode script) {
    uint64_t h = 14695981039346656037ull ^ static_cast<uint64_t>(script);
    for (unsigned char c : token) h = (h ^ c) * 1099511628211ull;
    return static_cast<size_t>(h ^ (h >> 29));
  }
  std::vector<Slot> slots_ = std::vector<Slot>(kSlots);
};

}  // namespace

bool NormalizeToken(std::string_view token, UScriptCode script, std::string* out) {
  out->clear();
  bool ascii = true;
  for (unsigned char c : token) {
    if (c >= 0x80) {
      ascii = false;
      break;
    }
  }
  if (ascii) {
    out->reserve(token.size());
    for (char c : token) out->push_back((c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c);
    return true;
  }
  thread_local RecentTokens recent;
  return recent.Normalize(token, script, out);
}

}  // namespace zelkor::runeseg
