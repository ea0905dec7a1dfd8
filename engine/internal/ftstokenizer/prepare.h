// Makes the full-text tokenizer extension `zelkor_fts_runeseg` available on connections to the
// front end's library database: every new connection the engine opens is prepared here (the
// SQLite connector calls PrepareConnection), and full-text searches prove the loaded build
// against the active index generation (generation.h).
//
// Only the extension that ships with this engine is ever loaded: the path of ExtensionPath
// (the environment variable ZELKOR_FTS_RUNESEG_EXTENSION, else "fts/zelkor_fts_runeseg.so"
// beside the program). The library database records the path of the build that made each
// index generation, but whoever can write that file must not be able to make the engine run
// code of their choosing, so a recorded path is never loaded; an index made by another build
// then fails the generation's fingerprint proof. Loading goes through the C API with
// SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, so SQL's load_extension() stays unavailable.
#pragma once

#include <sqlite3.h>

#include <string>

#include "go/error.h"

namespace engine::ftstokenizer {

// The entry point of the extension.
inline constexpr const char* kEntryPoint = "sqlite3_zelkorruneseg_init";

// The absolute path of the engine's own extension build. Failures have code 1000:
// "resolve Runeseg bundle path failed: %+v", "Runeseg FTS requires an absolute extension path".
go::Error ExtensionPath(std::string* path);

// Loads `path` into the connection with the extension's entry point.
go::Error LoadExtension(sqlite3* db, const std::string& path);

// The first column of the first row as text; empty without a row. A value that is neither
// text nor a blob fails with 1200 "unexpected Runeseg FTS metadata value".
go::Error Scalar(sqlite3* db, const std::string& sql, std::string* out);

// `name` between double quotes; callers pass names that match the identifier pattern.
std::string Identifier(const std::string& name);
bool IsIdentifier(const std::string& name);

// Prepares a new connection: on a library database with index generations, loads the
// engine's extension and configures the dictionary root of the active "runeseg" generation
// (else "<database folder>/.zelkor-search/dictionaries"); on a legacy library database whose
// `index_record_fts` uses `zelkor_runeseg_v1`, loads it and configures the "dictionaries"
// folder beside the extension; on any other database does nothing. Never fails: a connection
// without the extension reports the reason at its first search.
void PrepareConnection(sqlite3* db);

}  // namespace engine::ftstokenizer
