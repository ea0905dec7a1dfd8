// The FTS5 tokenizer and the query builder. One pipeline serves documents, FTS5 query terms
// and the query function, so a query sees exactly the tokens that indexing stored:
//   1. base tokens from the word segmenter, with ASCII punctuation treated as spaces;
//   2. entity names found in a case-folded copy of the text, each replacing the base tokens it
//      covers exactly by its dictionary's canonical term;
//   3. literal tokens ("__zelkor_runeseg_token_v1_" + hex bytes), which the query function
//      hands to FTS5 and which pass through unchanged when tokenised as a query.
#pragma once

#include <sqlite3ext.h>
#include <unicode/normalizer2.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "runtime.h"

namespace zelkor::fts {

inline constexpr std::string_view kAtom = "__zelkor_runeseg_token_v1_";
// FTS5's tokenize flags as far as this tokenizer cares.
inline constexpr int kTokenizeQuery = 0x0001;
inline constexpr int kTokenizeDocument = 0x0004;

// Receives (token, start, end) with byte offsets into the tokenised text; non-zero stops.
using TokenSink = std::function<int(std::string_view token, int start, int end)>;

struct Tokenizer {
  const icu::Normalizer2* normalizer = nullptr;  // NFKC case folding, shared and immutable
  std::shared_ptr<Runtime> runtime;
  std::string dictionary_id;
  DictionaryHandle dictionary;  // loaded on first use
};

// Obtains the case-fold normaliser; false when ICU cannot provide it. The dictionary is not
// loaded here, so tables can be declared before the root is configured.
bool InitTokenizer(Tokenizer* tokenizer);

// The full pipeline. Returns SQLITE_OK, SQLITE_ERROR (null or malformed text, bad literal,
// unreadable term) or the first non-zero sink result. Throws std::runtime_error for the
// entity failures that the query function reports by message.
int Tokenize(Tokenizer& tokenizer, int flags, const char* text, int length, const TokenSink& sink);

// Base tokens only (segmenter and literal tokens).
int TokenizeBase(int flags, const char* text, int length, const TokenSink& sink);

// The FTS5 version-1 tokenizer callbacks.
int CreateTokenizer(void* binding, const char** args, int nargs, Fts5Tokenizer** out);
void DeleteTokenizer(Fts5Tokenizer* tokenizer);
int TokenizeFts(Fts5Tokenizer* tokenizer, void* context, int flags, const char* text, int length,
                int (*token)(void*, int, const char*, int, int, int));

// SQL: <tokenizer>_query(text, prefix mode, dictionary id) and the legacy
// zelkor_runeseg_query(text, prefix mode).
void QueryFunction(sqlite3_context* context, int argc, sqlite3_value** argv);

}  // namespace zelkor::fts
