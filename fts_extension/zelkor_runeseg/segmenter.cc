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

namespace {

// Emits the word [start, end) that the break iterator (or the fast path, which finds the
// same words) delimited, cut where one strong script gives way to another ("abcКириллица").
int32_t EmitWord(std::string_view text, int32_t start, int32_t end, ArabicMerger& merger) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  int32_t rc = 0;
  int32_t piece_start = start;
  UScriptCode piece_script = USCRIPT_COMMON;
  for (int32_t i = start; i < end && rc == 0;) {
    int32_t at = i;
    UChar32 c;
    if (bytes[i] < 0x80) {
      c = bytes[i++];
    } else {
      U8_NEXT(bytes, i, end, c);
      if (c < 0) break;  // cannot happen: the text was validated
    }
    UScriptCode s;
    if (c < 0x80) {
      // ASCII letters are Latin; everything else in ASCII is common to all scripts.
      if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) continue;
      s = USCRIPT_LATIN;
    } else {
      UErrorCode err = U_ZERO_ERROR;
      s = uscript_getScript(c, &err);
      if (U_FAILURE(err) || !IsStrong(s)) continue;
    }
    if (!IsStrong(piece_script)) {
      piece_script = s;
    } else if (ScriptGroup(s) != ScriptGroup(piece_script)) {
      rc = EmitPiece(text, piece_start, at, piece_script, merger);
      piece_start = at;
      piece_script = s;
    }
  }
  if (rc == 0) rc = EmitPiece(text, piece_start, end, piece_script, merger);
  return rc;
}

// Runs the break iterator over text[begin, end), which starts and ends on word boundaries of
// the whole text, and emits its words.
int32_t SegmentSpan(std::string_view text, int32_t begin, int32_t end, ArabicMerger& merger) {
  icu::BreakIterator* it = ThreadBreakIterator();
  if (it == nullptr) return 1;
  UErrorCode status = U_ZERO_ERROR;
  UText ut = UTEXT_INITIALIZER;
  utext_openUTF8(&ut, text.data() + begin, end - begin, &status);
  if (U_FAILURE(status)) return 1;
  it->setText(&ut, status);
  if (U_FAILURE(status)) {
    utext_close(&ut);
    return 1;
  }
  int32_t rc = 0;
  for (int32_t start = it->first(), stop = it->next(); stop != icu::BreakIterator::DONE && rc == 0;
       start = stop, stop = it->next()) {
    if (it->getRuleStatus() < UBRK_WORD_NONE_LIMIT) continue;
    rc = EmitWord(text, begin + start, begin + stop, merger);
  }
  utext_close(&ut);
  return rc;
}

// Word-break classes the fast path relies on.
bool JoinsWithinWord(UChar32 c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  const auto wb = static_cast<UWordBreakValues>(u_getIntPropertyValue(c, UCHAR_WORD_BREAK));
  if (wb != U_WB_ALETTER && wb != U_WB_NUMERIC) return false;
  // The break iterator hands scripts written without spaces to its dictionaries, and keeps
  // Hangul apart from digits.
  if (u_getIntPropertyValue(c, UCHAR_LINE_BREAK) == U_LB_COMPLEX_CONTEXT || u_hasBinaryProperty(c, UCHAR_IDEOGRAPHIC)) {
    return false;
  }
  UErrorCode err = U_ZERO_ERROR;
  return uscript_getScript(c, &err) != USCRIPT_HANGUL && U_SUCCESS(err);
}

// Whether a break lies between a space and `c` (the word-break rules join a space only to a
// following space, extender, format character or joiner).
bool BreaksAfterSpace(UChar32 c) {
  if (c < 0x80) return c != ' ';
  const auto wb = static_cast<UWordBreakValues>(u_getIntPropertyValue(c, UCHAR_WORD_BREAK));
  return wb != U_WB_EXTEND && wb != U_WB_FORMAT && wb != U_WB_ZWJ && wb != U_WB_WSEGSPACE;
}

}  // namespace

int32_t SegmentWords(std::string_view text, const WordSink& sink) {
  // A stretch between two spaces made only of letters and digits of scripts written with
  // spaces is one whole word to the break iterator: every word-break rule joins letters and
  // digits, and there is always a break between a space and a letter or digit. Such
  // stretches are emitted directly; everything else goes through the break iterator, in
  // spans that begin and end where the whole text has a break too, so its words there are
  // the ones it would find in the whole text.
  ArabicMerger merger(sink);
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const int32_t length = static_cast<int32_t>(text.size());
  // At most one of these is pending: a stretch for the break iterator, or the last plain
  // word, held back in case the next stretch is joined to the space before it.
  int32_t span_begin = -1, span_end = -1;
  int32_t plain_begin = -1, plain_end = -1;
  int32_t rc = 0;
  auto flush = [&] {
    if (span_begin >= 0) rc = SegmentSpan(text, span_begin, span_end, merger);
    if (plain_begin >= 0) rc = EmitWord(text, plain_begin, plain_end, merger);
    span_begin = plain_begin = -1;
    return rc;
  };
  for (int32_t i = 0; i < length && rc == 0;) {
    if (bytes[i] == ' ') {
      ++i;
      continue;
    }
    int32_t j = i;
    bool plain = true;
    while (j < length && bytes[j] != ' ') {
      if (plain) {
        UChar32 c;
        if (bytes[j] < 0x80) {
          c = bytes[j++];
        } else {
          U8_NEXT(bytes, j, length, c);
        }
        plain = c >= 0 && JoinsWithinWord(c);
      } else {
        ++j;
      }
    }
    if (plain) {
      if (flush()) break;
      plain_begin = i;
      plain_end = j;
    } else {
      if (span_begin < 0) {
        UChar32 first;
        int32_t k = i;
        U8_NEXT(bytes, k, length, first);
        if (i == 0 || BreaksAfterSpace(first)) {
          if (flush()) break;
          span_begin = i;
        } else if (plain_begin >= 0) {
          // Joined to the space before it: the break iterator takes the plain word too.
          span_begin = plain_begin;
          plain_begin = -1;
        } else {
          span_begin = 0;  // only spaces before it
        }
      }
      span_end = j;
    }
    i = j;
  }
  if (rc == 0) flush();
  if (rc == 0) rc = merger.Finish();
  return rc;
}

int32_t SegmentWordsWithBreakIterator(std::string_view text, const WordSink& sink) {
  ArabicMerger merger(sink);
  int32_t rc = SegmentSpan(text, 0, static_cast<int32_t>(text.size()), merger);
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
