// The active full-text index generation of the library database: which FTS5 tables a search
// reads, which tokenizer built them, and the proof, on the connection about to search, that
// the loaded tokenizer build is that one (its version text equals the generation's
// fingerprint). Searches run inside WithGeneration, in one transaction, so the generation and
// the rows they read come from one snapshot.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "engine/model/connector.h"
#include "go/context.h"
#include "go/error.h"

namespace engine::ftstokenizer {

struct Generation {
  int64_t ID = 0;
  std::string Kind;  // "porter" or "runeseg"
  std::string Fingerprint;
  std::string AlgorithmID;
  std::string DictionaryID;
  std::string QueryFunction;
  std::string ExtensionPath;  // the build that made the index; checked, never loaded
  std::string RuntimeJSON;
  std::string DictionaryRoot;
  std::string RecordTable;
  std::string KeywordTable;
  bool Legacy = false;
};

// The active generation, or the legacy description of a database without generations. 1200
// "SEARCH_UNAVAILABLE: search index is being prepared" while none is active and the source
// is ready; 1200 "SEARCH_UNAVAILABLE: search index has no active generation" when
// index_record_fts is an ordinary table.
go::Error readGeneration(const go::Context& ctx, model::Conn& conn, Generation* generation);

// Proves the generation on this connection, loading the engine's own extension build when the
// version function is missing. Failures have code 1200 and a "SEARCH_UNAVAILABLE: " message.
go::Error prepareGeneration(const go::Context& ctx, model::Conn& conn, const Generation& generation);

// Runs `fn` in one transaction on a dedicated connection of `db` with the proven generation.
// A failed proof is tried once more on a fresh connection (unless the context ended);
// connections that served the legacy description or failed the proof are retired.
go::Error WithGeneration(const go::Context& ctx, const model::DBPtr& db,
                         const std::function<go::Error(model::Conn& tx, const Generation& generation)>& fn);

// The text after MATCH for `expression` (usually "?") with the prefix mode (0 or 1).
std::string MatchExpression(const Generation& generation, const std::string& expression, int mode);

// An SQL condition that a row `alias` of the generation's record table is current: its
// canonical row exists, is not deleted, and the generation applied its latest revision.
std::string CurrentRecordPredicate(const Generation& generation, const std::string& alias);

}  // namespace engine::ftstokenizer
