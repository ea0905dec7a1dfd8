// A library database as the desktop front end writes it, for tests of the parts that read it
// (the engine's full-text search and catalog, the MCP server's catalog). One generator: tests
// add what they need through it, so every reader is tested against the same layout.
//
// The full-text tables are real FTS5 tables filled through the built tokenizer extension
// (build/bin/fts/zelkor_fts_runeseg.so) with its default dictionary.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct sqlite3;

namespace zelkor::testing {

// What the built extension says about itself (zelkor_runeseg_runtime()).
struct RunesegBuild {
  std::string extension;           // absolute path of the .so
  std::string dictionary_root;     // the folder holding the default dictionary
  std::string algorithm_id;
  std::string tokenizer;           // "zelkor_runeseg_" + algorithm_id
  std::string default_dictionary;  // its id
  std::string legacy_fingerprint;  // what zelkor_runeseg_version() answers
  // What "<tokenizer>_version(dictionary)" answers for the default dictionary.
  std::string Fingerprint() const;
};
RunesegBuild BundledRuneseg();

class LibraryDb {
 public:
  enum class Index {
    kNone,            // no full-text tables at all
    kPlainTable,      // index_record_fts is an ordinary table (an unfinished migration)
    kLegacyPorter,    // index_record_fts with FTS5's porter tokenizer, no generations
    kLegacyRuneseg,   // index_record_fts with zelkor_runeseg_v1 and search_fts_metadata
    kRunesegGeneration,  // generation 1 of kind "runeseg", active
    kPorterGeneration,   // generation 1 of kind "porter", active
  };

  // Creates the database at `path` with the given index layout.
  LibraryDb(std::string path, Index index);

  const std::string& path() const { return path_; }
  // The active generation's tables (index_record_fts / index_keyword_fts for legacy layouts).
  const std::string& record_table() const { return record_table_; }
  const std::string& keyword_table() const { return keyword_table_; }

  // Adds a record to the canonical index_record_fts and, with a generation, to its record
  // table, with source and applied revision 1.
  void AddRecord(int64_t rowid, const std::string& content);
  // Sets the source revision of a record (and whether it is deleted); the applied revision of
  // the generation stays where it was.
  void SetSourceRevision(int64_t rowid, int64_t seq, bool deleted = false);
  // The tables and columns the MCP server's catalog reads, and nothing else; a `false` leaves
  // that column or table out, as older libraries do.
  struct CatalogSchema {
    bool file_folder_id = true;
    bool folder_parent_id = true;
    bool collection_type = true;
    bool projects = true;   // project, and with downloads the two download tables
    bool downloads = true;
    bool people = true;     // clip, voice, face, person, person_alias
  };
  void CreateCatalogTables(const CatalogSchema& schema);
  void CreateCatalogTables() { CreateCatalogTables(CatalogSchema{}); }
  // The desktop application's saved-analysis tables: `task`, `nvk_legacy_asset_compat`, and the
  // visual descriptions in `index_record_fts` (FTS5 with the bundled tokenizer), which needs
  // the Index::kNone layout.
  void CreateAnalysisTables();
  // Runs statements on the database with the extension loaded and configured; fails the test
  // on error.
  void Exec(const std::string& sql);

 private:
  sqlite3* Open();
  std::string path_;
  Index index_;
  std::string record_table_;
  std::string keyword_table_;
};

}  // namespace zelkor::testing
