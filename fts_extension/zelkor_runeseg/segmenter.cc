#include "zelkor_runeseg/segmenter.h"

#include <unicode/brkiter.h>
#include <unicode/uchar.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

#include <climits>
#include <memory>

#include "zelkor_runeseg/compound.h"
#include "zelkor_runeseg/normalize.h"
#include "zelkor_runeseg/runeseg.h"
#include "zelkor_runeseg/utf8.h"

namespace zelkor::runeseg {
namespace {

// A break iterator is not safe to share between threads; each thread clones the prototype.
icu::BreakIterator* ThreadBreakIterator() {
  static const icu::BreakIterator* prototype = [] {
    UErrorCode status = U_ZERO_ERROR;
    icu::BreakIterator* it = icu::BreakIterator::createWordInstance(icu::Locale::getRoot(), status);
    if (U_FAILURE(status)) {
      delete it;
      return static_cast<icu::BreakIterator*>(nullptr);
    }
    return it;
  }();
  thread_local std::unique_ptr<icu::BreakIterator> mine;
  if (!mine && prototype) mine.reset(prototype->clone());
  return mine.get();
}

// Scripts that one word may mix: Japanese writes words in kanji with kana endings.
UScriptCode ScriptGroup(UScriptCode s) {
  switch (s) {
    case USCRIPT_HAN:
    case USCRIPT_HIRAGANA:
    case USCRIPT_KATAKANA:
    case USCRIPT_KATAKANA_OR_HIRAGANA:
    case USCRIPT_BOPOMOFO:
      return USCRIPT_HAN;
    default:
      return s;
  }
}

bool IsStrong(UScriptCode s) { return s != USCRIPT_COMMON && s != USCRIPT_INHERITED && s != USCRIPT_UNKNOWN; }

// Emits one normalised piece of a word, split into compound parts where the word list knows
// them.
int32_t EmitPiece(std::string_view text, int32_t start, int32_t end, UScriptCode script, ArabicMerger& merger) {
  WordToken token;
  token.start = start;
  token.end = end;
  token.script = script;
  std::string_view raw = text.substr(start, end - start);
  if (!NormalizeToken(raw, script, &token.text)) return 1;
  if (token.text.empty()) return 0;
  if (script == USCRIPT_LATIN) {
    std::vector<CompoundPart> parts;
    if (SplitCompound(token.text, &parts)) {
      // Exact part offsets are known when normalisation kept every byte in place (ASCII);
      // otherwise each part spans the whole word.
      const bool same_bytes = token.text.size() == raw.size();
      std::string whole = std::move(token.text);
      for (const auto& [first, last] : parts) {
        WordToken part;
        part.text = whole.substr(first, last - first);
        part.script = script;
        part.start = same_bytes ? start + static_cast<int32_t>(first) : start;
        part.end = same_bytes ? start + static_cast<int32_t>(last) : end;
        if (int32_t rc = merger.Add(std::move(part))) return rc;
      }
      return 0;
    }
  }
  return merger.Add(std::move(token));
}

}  // namespace

int32_t ArabicMerger::Add(WordToken token) {
  if (holding_) {
    if (held_.script == USCRIPT_ARABIC && token.script == USCRIPT_ARABIC && token.start == held_.end) {
      held_.text += token.text;
      held_.end = token.end;
      return 0;
    }
    holding_ = false;
    if (int32_t rc = sink_(held_)) return rc;
  }
  held_ = std::move(token);
  holding_ = true;
  return 0;
}

int32_t ArabicMerger::Finish() {
  if (!holding_) return 0;
  holding_ = false;
  return sink_(held_);
}

int32_t SegmentWords(std::string_view text, const WordSink& sink) {
  icu::BreakIterator* it = ThreadBreakIterator();
  if (it == nullptr) return 1;
  UErrorCode status = U_ZERO_ERROR;
  UText ut = UTEXT_INITIALIZER;
  utext_openUTF8(&ut, text.data(), static_cast<int64_t>(text.size()), &status);
  if (U_FAILURE(status)) return 1;
  it->setText(&ut, status);
  if (U_FAILURE(status)) {
    utext_close(&ut);
    return 1;
  }

  ArabicMerger merger(sink);
  int32_t rc = 0;
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const int32_t length = static_cast<int32_t>(text.size());
  for (int32_t start = it->first(), end = it->next(); end != icu::BreakIterator::DONE && rc == 0;
       start = end, end = it->next()) {
    if (it->getRuleStatus() < UBRK_WORD_NONE_LIMIT) continue;
    // Cut the word where one strong script gives way to another ("abcКириллица").
    int32_t piece_start = start;
    UScriptCode piece_script = USCRIPT_COMMON;
    for (int32_t i = start; i < end && rc == 0;) {
      int32_t at = i;
      UChar32 c;
      U8_NEXT(bytes, i, length, c);
      if (c < 0) break;  // cannot happen: the text was validated
      UScriptCode s;
      if (c < 0x80) {
        // ASCII letters are Latin; digits and the rest are common to every script.
        s = ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') ? USCRIPT_LATIN : USCRIPT_COMMON;
      } else {
        UErrorCode err = U_ZERO_ERROR;
        s = uscript_getScript(c, &err);
        if (U_FAILURE(err)) continue;
      }
      if (!IsStrong(s)) continue;
      if (!IsStrong(piece_script)) {
        piece_script = s;
      } else if (ScriptGroup(s) != ScriptGroup(piece_script)) {
        rc = EmitPiece(text, piece_start, at, piece_script, merger);
        piece_start = at;
        piece_script = s;
      }
    }
    if (rc == 0) rc = EmitPiece(text, piece_start, end, piece_script, merger);
  }
  utext_close(&ut);
  if (rc == 0) rc = merger.Finish();
  return rc;
}

}  // namespace zelkor::runeseg

extern "C" int32_t zelkor_runeseg_tokenize(const char* bytes, int32_t length, void* context,
                                           zelkor_runeseg_token_fn callback) {
  if (length == 0) return 0;
  if (bytes == nullptr || length < 0 || callback == nullptr) return 1;
  if (!zelkor::runeseg::ValidUtf8(bytes, static_cast<size_t>(length))) return 1;
  try {
    return zelkor::runeseg::SegmentWords(
        std::string_view(bytes, static_cast<size_t>(length)), [&](const zelkor::runeseg::WordToken& t) -> int32_t {
          if (t.text.size() > static_cast<size_t>(INT32_MAX)) return 1;
          return callback(context, t.text.data(), static_cast<int32_t>(t.text.size()), t.start, t.end);
        });
  } catch (...) {
    return 1;
  }
}
