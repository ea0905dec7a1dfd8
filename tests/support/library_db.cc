#include "support/library_db.h"

#include <sqlite3.h>

#include <gtest/gtest.h>

#include <stdexcept>

namespace zelkor::testing {

namespace {

std::string Field(const std::string& json, const std::string& key) {
  const std::string needle = "\"" + key + "\":\"";
  size_t at = json.find(needle);
  if (at == std::string::npos) return "";
  at += needle.size();
  return json.substr(at, json.find('"', at) - at);
}

void ExecOn(sqlite3* db, const std::string& sql) {
  char* err = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
    std::string message = err ? err : "";
    sqlite3_free(err);
    throw std::runtime_error(sql + ": " + message);
  }
}

std::string Scalar(sqlite3* db, const std::string& sql) {
  sqlite3_stmt* stmt = nullptr;
  std::string out;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK && sqlite3_step(stmt) == SQLITE_ROW) {
    const unsigned char* text = sqlite3_column_text(stmt, 0);
    out = text ? reinterpret_cast<const char*>(text) : "";
  }
  sqlite3_finalize(stmt);
  return out;
}

std::string Quote(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("''") : std::string(1, c);
  return out + "'";
}

}  // namespace

std::string RunesegBuild::Fingerprint() const {
  return "zelkor_runeseg_v2;algorithm=" + algorithm_id + ";dictionary=" + default_dictionary;
}

RunesegBuild BundledRuneseg() {
  RunesegBuild build;
  build.extension = std::string(ZELKOR_BIN_DIR) + "/fts/zelkor_fts_runeseg.so";
  build.dictionary_root = std::string(ZELKOR_BIN_DIR) + "/fts/dictionaries";
  sqlite3* db = nullptr;
  sqlite3_open(":memory:", &db);
  sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 1, nullptr);
  char* err = nullptr;
  if (sqlite3_load_extension(db, build.extension.c_str(), "sqlite3_zelkorruneseg_init", &err) != SQLITE_OK) {
    ADD_FAILURE() << "load " << build.extension << ": " << (err ? err : "");
    sqlite3_free(err);
  }
  std::string runtime = Scalar(db, "SELECT zelkor_runeseg_runtime()");
  sqlite3_close(db);
  build.algorithm_id = Field(runtime, "algorithm_id");
  build.tokenizer = Field(runtime, "tokenizer");
  build.default_dictionary = Field(runtime, "default_dictionary");
  build.legacy_fingerprint = Field(runtime, "legacy_fingerprint");
  return build;
}

sqlite3* LibraryDb::Open() {
  sqlite3* db = nullptr;
  sqlite3_open(path_.c_str(), &db);
  const RunesegBuild build = BundledRuneseg();
  sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 1, nullptr);
  sqlite3_load_extension(db, build.extension.c_str(), "sqlite3_zelkorruneseg_init", nullptr);
  ExecOn(db, "SELECT " + build.tokenizer + "_configure(" + Quote(build.dictionary_root) + ")");
  return db;
}

void LibraryDb::Exec(const std::string& sql) {
  sqlite3* db = Open();
  try {
    ExecOn(db, sql);
  } catch (const std::exception& e) {
    ADD_FAILURE() << e.what();
  }
  sqlite3_close(db);
}

void LibraryDb::CreateCatalogTables(const CatalogSchema& schema) {
  std::string sql = std::string("CREATE TABLE file(id INTEGER PRIMARY KEY, assetId INTEGER,") +
                    (schema.file_folder_id ? " folderId INTEGER," : "") +
                    " path TEXT, name TEXT, created_at TEXT, asrTaskId INTEGER, deleted_at TEXT);"
                    "CREATE TABLE asset(id INTEGER PRIMARY KEY, assetType TEXT, duration, meta, md5 TEXT, deleted_at TEXT);" +
                    "CREATE TABLE folder(id INTEGER PRIMARY KEY," + (schema.folder_parent_id ? " parentId INTEGER," : "") +
                    " name TEXT, path TEXT, deleted_at TEXT);"
                    "CREATE TABLE collection(id INTEGER PRIMARY KEY, name TEXT," +
                    (schema.collection_type ? " type INTEGER," : "") + " deleted_at TEXT);"
                    "CREATE TABLE collection_item(assetId INTEGER, collectionId INTEGER, deleted_at TEXT);";
  if (schema.projects) {
    sql += "CREATE TABLE project(id INTEGER PRIMARY KEY, fileId INTEGER, source TEXT, deleted_at TEXT);";
    if (schema.downloads) {
      sql += "CREATE TABLE project_download_item(project_id INTEGER, download_item_id INTEGER, deleted_at TEXT);"
             "CREATE TABLE download_items(id INTEGER PRIMARY KEY, title TEXT, deleted_at TEXT);";
    }
  }
  if (schema.people) {
    sql += "CREATE TABLE clip(asset_id INTEGER, voice_id INTEGER, face_id INTEGER, start INTEGER, end INTEGER,"
           " clip_source INTEGER DEFAULT 0, deleted_at TEXT);"
           "CREATE TABLE voice(id INTEGER PRIMARY KEY, person_id INTEGER, deleted_at TEXT);"
           "CREATE TABLE face(id INTEGER PRIMARY KEY, person_id INTEGER, deleted_at TEXT);"
           "CREATE TABLE person(id INTEGER PRIMARY KEY, person_id TEXT, first_name TEXT, last_name TEXT,"
           " deleted_at TEXT);"
           "CREATE TABLE person_alias(person_id TEXT, alias TEXT, deleted_at TEXT);";
  }
  Exec(sql);
}

void LibraryDb::CreateAnalysisTables() {
  Exec("CREATE TABLE task(id INTEGER PRIMARY KEY, status TEXT, assetId TEXT, type TEXT, deleted_at TEXT,"
       " completed_at TEXT, created_at TEXT);"
       "CREATE TABLE nvk_legacy_asset_compat(asset_id TEXT, state TEXT);"
       "CREATE VIRTUAL TABLE index_record_fts USING fts5(recordId UNINDEXED, type UNINDEXED, contentType UNINDEXED,"
       " start UNINDEXED, end UNINDEXED, content, pos UNINDEXED, tokenize='zelkor_runeseg_v1');");
}

LibraryDb::LibraryDb(std::string path, Index index) : path_(std::move(path)), index_(index) {
  const RunesegBuild build = BundledRuneseg();
  record_table_ = "index_record_fts";
  keyword_table_ = "index_keyword_fts";
  std::string sql;
  switch (index) {
    case Index::kNone:
      sql = "CREATE TABLE assets(id INTEGER PRIMARY KEY, path TEXT);";
      break;
    case Index::kPlainTable:
      sql = "CREATE TABLE index_record_fts(content TEXT);";
      break;
    case Index::kLegacyPorter:
      sql = "CREATE VIRTUAL TABLE index_record_fts USING fts5(content, tokenize='porter unicode61');"
            "CREATE VIRTUAL TABLE index_keyword_fts USING fts5(keyword, tokenize='porter unicode61');";
      break;
    case Index::kLegacyRuneseg:
      sql = "CREATE VIRTUAL TABLE index_record_fts USING fts5(content, tokenize='zelkor_runeseg_v1');"
            "CREATE VIRTUAL TABLE index_keyword_fts USING fts5(keyword, tokenize='zelkor_runeseg_v1');"
            "CREATE TABLE search_fts_metadata(key TEXT PRIMARY KEY, value TEXT);"
            "INSERT INTO search_fts_metadata VALUES ('tokenizer', " + Quote(build.legacy_fingerprint) + ");";
      break;
    case Index::kRunesegGeneration:
    case Index::kPorterGeneration: {
      const bool runeseg = index == Index::kRunesegGeneration;
      record_table_ = "search_record_fts_g1";
      keyword_table_ = "search_keyword_fts_g1";
      const std::string tokenize = runeseg ? build.tokenizer + " " + build.default_dictionary : "porter unicode61";
      sql = "CREATE VIRTUAL TABLE index_record_fts USING fts5(content, tokenize='porter unicode61');"
            "CREATE TABLE search_index_control(id INTEGER PRIMARY KEY, active_generation INTEGER, source_ready "
            "INTEGER NOT NULL DEFAULT 0);"
            "CREATE TABLE search_index_generations(id INTEGER PRIMARY KEY, kind TEXT, fingerprint TEXT, algorithm_id "
            "TEXT, dictionary_id TEXT, query_function TEXT, extension_path TEXT, runtime_json TEXT, dictionary_root "
            "TEXT, record_table TEXT, keyword_table TEXT);"
            "CREATE TABLE search_index_source_revisions(kind TEXT, doc_id INTEGER, seq INTEGER, deleted INTEGER, "
            "PRIMARY KEY(kind, doc_id));"
            "CREATE TABLE search_index_applied_revisions(generation INTEGER, kind TEXT, doc_id INTEGER, seq INTEGER, "
            "PRIMARY KEY(generation, kind, doc_id));"
            "CREATE VIRTUAL TABLE " + record_table_ + " USING fts5(content, tokenize=" + Quote(tokenize) + ");"
            "CREATE VIRTUAL TABLE " + keyword_table_ + " USING fts5(keyword, tokenize=" + Quote(tokenize) + ");"
            "INSERT INTO search_index_generations VALUES (1, " + Quote(runeseg ? "runeseg" : "porter") + ", " +
            Quote(runeseg ? build.Fingerprint() : "") + ", " + Quote(runeseg ? build.algorithm_id : "") + ", " +
            Quote(runeseg ? build.default_dictionary : "") + ", " +
            Quote(runeseg ? build.tokenizer + "_query" : "") + ", " + Quote(runeseg ? build.extension : "") +
            ", '', " + Quote(runeseg ? build.dictionary_root : "") + ", " + Quote(record_table_) + ", " +
            Quote(keyword_table_) + ");"
            "INSERT INTO search_index_control VALUES (1, 1, 1);";
      break;
    }
  }
  Exec(sql);
}

void LibraryDb::AddRecord(int64_t rowid, const std::string& content) {
  const std::string id = std::to_string(rowid);
  std::string sql = "INSERT INTO index_record_fts(rowid, content) VALUES (" + id + ", " + Quote(content) + ");";
  if (record_table_ != "index_record_fts") {
    sql += "INSERT INTO " + record_table_ + "(rowid, content) VALUES (" + id + ", " + Quote(content) + ");"
           "INSERT OR REPLACE INTO search_index_source_revisions VALUES ('record', " + id + ", 1, 0);"
           "INSERT OR REPLACE INTO search_index_applied_revisions VALUES (1, 'record', " + id + ", 1);";
  }
  Exec(sql);
}

void LibraryDb::SetSourceRevision(int64_t rowid, int64_t seq, bool deleted) {
  Exec("INSERT OR REPLACE INTO search_index_source_revisions VALUES ('record', " + std::to_string(rowid) + ", " +
       std::to_string(seq) + ", " + (deleted ? "1" : "0") + ")");
}

}  // namespace zelkor::testing
