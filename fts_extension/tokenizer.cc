#include "tokenizer.h"

#include <unicode/bytestream.h>
#include <unicode/edits.h>

#include <algorithm>
#include <new>
#include <stdexcept>
#include <vector>

#include "zelkor_runeseg/dictionary.h"
#include "zelkor_runeseg/runeseg.h"
#include "zelkor_runeseg/utf8.h"

SQLITE_EXTENSION_INIT3

namespace zelkor::fts {
namespace {

struct Token {
  std::string text;
  int start;
  int end;
};

struct EntityMatch {
  int32_t start;
  int32_t end;
  uint64_t term;
};

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

bool StartsWithAtom(const char* text, int length) {
  return static_cast<size_t>(length) >= kAtom.size() && std::string_view(text, kAtom.size()) == kAtom;
}

// The case-folded copy of the input and, for each of its byte positions (and its end), the
// input offset it corresponds to, or -1 inside a span that folding changed.
void CaseFold(const icu::Normalizer2* normalizer, std::string_view text, std::string* folded,
              std::vector<int32_t>* map) {
  const bool ascii = std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (ascii) {
    // NFKC case folding of ASCII only lowers letters, byte for byte.
    folded->resize(text.size());
    std::transform(text.begin(), text.end(), folded->begin(),
                   [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; });
    map->resize(text.size() + 1);
    for (size_t i = 0; i <= text.size(); ++i) (*map)[i] = static_cast<int32_t>(i);
    return;
  }
  UErrorCode status = U_ZERO_ERROR;
  icu::Edits edits;
  folded->clear();
  icu::StringByteSink<std::string> sink(folded);
  normalizer->normalizeUTF8(0, icu::StringPiece(text.data(), static_cast<int32_t>(text.size())), sink, &edits, status);
  if (U_FAILURE(status)) throw std::runtime_error("Entity normalization failed");
  map->assign(folded->size() + 1, -1);
  const int32_t limit = static_cast<int32_t>(folded->size());
  icu::Edits::Iterator it = edits.getFineIterator();
  while (it.next(status)) {
    const int32_t s = it.sourceIndex(), m = it.oldLength(), d = it.destinationIndex(), k = it.newLength();
    if (d < 0 || k < 0 || d + k > limit) throw std::runtime_error("Entity offset mapping failed");
    (*map)[d] = s;
    (*map)[d + k] = s + m;
    if (!it.hasChange()) {
      for (int32_t j = 1; j < k; ++j) (*map)[d + j] = s + j;
    }
  }
  if (U_FAILURE(status)) throw std::runtime_error("Entity offset mapping failed");
}

}  // namespace

bool InitTokenizer(Tokenizer* tokenizer) {
  UErrorCode status = U_ZERO_ERROR;
  tokenizer->normalizer = icu::Normalizer2::getNFKCCasefoldInstance(status);
  return U_SUCCESS(status) && tokenizer->normalizer != nullptr;
}

int TokenizeBase(int flags, const char* text, int length, const TokenSink& sink) {
  if (length == 0) return SQLITE_OK;
  if (text == nullptr || length < 0 || !zelkor_runeseg_valid_utf8(text, length)) return SQLITE_ERROR;

  if ((flags & kTokenizeQuery) && StartsWithAtom(text, length)) {
    std::string_view digits(text + kAtom.size(), length - kAtom.size());
    if (digits.size() % 2) return SQLITE_ERROR;
    std::string bytes;
    bytes.reserve(digits.size() / 2);
    for (size_t i = 0; i < digits.size(); i += 2) {
      int hi = HexValue(digits[i]), lo = HexValue(digits[i + 1]);
      if (hi < 0 || lo < 0) return SQLITE_ERROR;
      bytes.push_back(static_cast<char>(hi << 4 | lo));
    }
    if (!runeseg::ValidUtf8(bytes.data(), bytes.size())) return SQLITE_ERROR;
    if (bytes.empty()) return SQLITE_OK;
    return sink(bytes, 0, length);
  }

  // ASCII punctuation and symbols separate words; the copy keeps every offset in place.
  std::string copy(text, static_cast<size_t>(length));
  for (char& c : copy) {
    const unsigned char b = static_cast<unsigned char>(c);
    if (b < 0x80 && !((b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9'))) c = ' ';
  }
  struct Context {
    const TokenSink* sink;
  } context{&sink};
  return zelkor_runeseg_tokenize(copy.data(), length, &context,
                                 [](void* ctx, const char* token, int32_t n, int32_t start, int32_t end) -> int32_t {
                                   try {
                                     return (*static_cast<Context*>(ctx)->sink)(std::string_view(token, n), start, end);
                                   } catch (const std::bad_alloc&) {
                                     return SQLITE_NOMEM;
                                   } catch (...) {
                                     return SQLITE_ERROR;
                                   }
                                 });
}

int Tokenize(Tokenizer& tokenizer, int flags, const char* text, int length, const TokenSink& sink) {
  if (length == 0) return SQLITE_OK;
  if (text == nullptr || length < 0 || !zelkor_runeseg_valid_utf8(text, length)) return SQLITE_ERROR;
  if ((flags & kTokenizeQuery) && StartsWithAtom(text, length)) return TokenizeBase(flags, text, length, sink);
  if (!tokenizer.dictionary) throw std::runtime_error("Entity lookup failed");

  std::string folded;
  std::vector<int32_t> map;
  CaseFold(tokenizer.normalizer, std::string_view(text, static_cast<size_t>(length)), &folded, &map);

  // Longest dictionary names, left to right, never overlapping.
  std::vector<EntityMatch> matches;
  const zelkor_entity_dictionary* dictionary = tokenizer.dictionary.get();
  for (size_t c = 0; c < folded.size();) {
    uint64_t term = 0;
    int32_t e = zelkor_entity_longest(dictionary, folded.data() + c, folded.size() - c, map.data() + c, &term);
    if (e < 0) throw std::runtime_error("Entity lookup failed");
    if (e > 0) {
      matches.push_back({map[c], map[c + e], term});
      c += static_cast<size_t>(e);
      continue;
    }
    const auto* at = reinterpret_cast<const unsigned char*>(folded.data()) + c;
    const size_t step = *at < 0x80 ? 1 : runeseg::Utf8SequenceLength(at, folded.size() - c);
    if (step == 0) throw std::runtime_error("Invalid UTF-8");
    c += step;
  }
  if (matches.empty()) return TokenizeBase(flags, text, length, sink);

  std::vector<Token> tokens;
  int rc = TokenizeBase(flags, text, length, [&](std::string_view t, int start, int end) {
    tokens.push_back({std::string(t), start, end});
    return 0;
  });
  if (rc != SQLITE_OK) return rc;

  // A name counts only where it covers whole base tokens.
  std::vector<int> starts, ends;
  for (const Token& t : tokens) {
    starts.push_back(t.start);
    ends.push_back(t.end);
  }
  std::sort(starts.begin(), starts.end());
  std::sort(ends.begin(), ends.end());
  std::vector<EntityMatch> kept;
  for (const EntityMatch& m : matches) {
    if (std::binary_search(starts.begin(), starts.end(), m.start) && std::binary_search(ends.begin(), ends.end(), m.end)) {
      kept.push_back(m);
    }
  }

  size_t j = 0;
  for (const EntityMatch& m : kept) {
    for (; j < tokens.size() && tokens[j].end <= m.start; ++j) {
      if ((rc = sink(tokens[j].text, tokens[j].start, tokens[j].end))) return rc;
    }
    const char* term = nullptr;
    size_t term_length = 0;
    if (!zelkor_entity_term(dictionary, m.term, &term, &term_length)) return SQLITE_ERROR;
    if ((rc = sink(std::string_view(term, term_length), m.start, m.end))) return rc;
    while (j < tokens.size() && tokens[j].start < m.end) ++j;
  }
  for (; j < tokens.size(); ++j) {
    if ((rc = sink(tokens[j].text, tokens[j].start, tokens[j].end))) return rc;
  }
  return SQLITE_OK;
}

int CreateTokenizer(void* user_data, const char** args, int nargs, Fts5Tokenizer** out) {
  *out = nullptr;
  try {
    auto* binding = static_cast<Binding*>(user_data);
    if (nargs != (binding->legacy ? 0 : 1)) return SQLITE_ERROR;
    auto tokenizer = std::make_unique<Tokenizer>();
    if (!InitTokenizer(tokenizer.get())) return SQLITE_ERROR;
    tokenizer->runtime = binding->runtime;
    tokenizer->dictionary_id = binding->legacy ? zelkor_runeseg_default_dictionary() : args[0];
    if (!runeseg::IsDictionaryId(tokenizer->dictionary_id)) return SQLITE_ERROR;
    *out = reinterpret_cast<Fts5Tokenizer*>(tokenizer.release());
    return SQLITE_OK;
  } catch (const std::bad_alloc&) {
    return SQLITE_NOMEM;
  } catch (...) {
    return SQLITE_ERROR;
  }
}

void DeleteTokenizer(Fts5Tokenizer* tokenizer) { delete reinterpret_cast<Tokenizer*>(tokenizer); }

int TokenizeFts(Fts5Tokenizer* handle, void* context, int flags, const char* text, int length,
                int (*token)(void*, int, const char*, int, int, int)) {
  try {
    auto* tokenizer = reinterpret_cast<Tokenizer*>(handle);
    if (!tokenizer->dictionary) tokenizer->dictionary = tokenizer->runtime->Dictionary(tokenizer->dictionary_id);
    return Tokenize(*tokenizer, flags, text, length, [&](std::string_view t, int start, int end) {
      return token(context, 0, t.data(), static_cast<int>(t.size()), start, end);
    });
  } catch (const std::bad_alloc&) {
    return SQLITE_NOMEM;
  } catch (...) {
    return SQLITE_ERROR;
  }
}

void QueryFunction(sqlite3_context* context, int argc, sqlite3_value** argv) {
  try {
    auto* binding = static_cast<Binding*>(sqlite3_user_data(context));
    const char* text = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
    const int length = text ? sqlite3_value_bytes(argv[0]) : 0;
    const sqlite3_int64 mode = sqlite3_value_int64(argv[1]);
    if (mode < 0 || mode > 2) throw std::runtime_error("Runeseg prefix mode must be 0, 1 or 2");
    std::string id;
    if (binding->legacy) {
      id = zelkor_runeseg_default_dictionary();
    } else {
      const char* arg = reinterpret_cast<const char*>(sqlite3_value_text(argv[2]));
      if (arg == nullptr) throw std::runtime_error("Missing Runeseg dictionary SHA-256");
      id = arg;
    }
    (void)argc;
    Tokenizer tokenizer;
    if (!InitTokenizer(&tokenizer)) throw std::runtime_error("Runeseg normalization initialization failed");
    tokenizer.runtime = binding->runtime;
    tokenizer.dictionary_id = id;
    tokenizer.dictionary = binding->runtime->Dictionary(id);

    static const char kHex[] = "0123456789abcdef";
    std::string expression;
    int rc = Tokenize(tokenizer, kTokenizeDocument, text ? text : "", length, [&](std::string_view t, int, int) {
      if (!expression.empty()) expression += " AND ";
      expression += '"';
      expression += kAtom;
      for (unsigned char c : t) {
        expression += kHex[c >> 4];
        expression += kHex[c & 15];
      }
      expression += '"';
      if (mode == 1) expression += '*';
      return 0;
    });
    if (rc != SQLITE_OK) throw std::runtime_error("Runeseg query tokenization failed");
    if (expression.empty()) {
      expression = "\"\"";
    } else if (mode == 2) {
      expression += '*';
    }
    sqlite3_result_text(context, expression.data(), static_cast<int>(expression.size()), SQLITE_TRANSIENT);
  } catch (const std::bad_alloc&) {
    sqlite3_result_error_nomem(context);
  } catch (const std::exception& e) {
    sqlite3_result_error(context, e.what(), -1);
  } catch (...) {
    sqlite3_result_error(context, "Runeseg query failed", -1);
  }
}

}  // namespace zelkor::fts
