#include "engine/internal/ftstokenizer/prepare.h"

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>

#include "engine/utils/paths.h"
#include "engine/utils/text.h"
#include "zrpc/errors/errors.h"

namespace engine::ftstokenizer {

namespace {

std::string Directory(const std::string& path) { return std::filesystem::path(path).parent_path().string(); }

// Runs `SELECT <configure>(?)` with the root; the result is of no interest.
void RunConfigure(sqlite3* db, const std::string& name, const std::string& root) {
  if (!IsIdentifier(name)) return;
  std::string sql = "SELECT " + Identifier(name) + "(?)";
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) return;
  sqlite3_bind_text(stmt, 1, root.data(), static_cast<int>(root.size()), SQLITE_TRANSIENT);
  sqlite3_step(stmt);
  sqlite3_finalize(stmt);
}

std::string ConfigureName(sqlite3* db) {
  std::string runtime;
  if (Scalar(db, "SELECT zelkor_runeseg_runtime()", &runtime)) return "";
  nlohmann::json j = nlohmann::json::parse(runtime, nullptr, false);
  if (!j.is_object() || !j.contains("configure") || !j["configure"].is_string()) return "";
  return j["configure"].get<std::string>();
}

void ConfigureDiscoveredRuntime(sqlite3* db, const std::string& root) { RunConfigure(db, ConfigureName(db), root); }

}  // namespace

bool IsIdentifier(const std::string& name) { return utils::IsIdentifier(name); }

std::string Identifier(const std::string& name) { return "\"" + name + "\""; }

go::Error ExtensionPath(std::string* path) {
  std::string result;
  if (const char* env = std::getenv("ZELKOR_FTS_RUNESEG_EXTENSION"); env && *env) {
    result = env;
  } else {
    std::string dir;
    if (go::Error err = utils::GetCurrentAbsPathByExecutable(&dir)) {
      return zrpc::errors::Newf(1000, "resolve Runeseg bundle path failed: %+v", err);
    }
    result = dir + "/fts/zelkor_fts_runeseg.so";
  }
  if (result.empty() || result[0] != '/') return zrpc::errors::New(1000, "Runeseg FTS requires an absolute extension path");
  *path = result;
  return go::Error();
}

go::Error LoadExtension(sqlite3* db, const std::string& path) {
  int enabled = 0;
  sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 1, &enabled);
  char* message = nullptr;
  int rc = sqlite3_load_extension(db, path.c_str(), kEntryPoint, &message);
  sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, &enabled);
  if (rc == SQLITE_OK) return go::Error();
  go::Error err = go::New(message ? message : sqlite3_errstr(rc));
  sqlite3_free(message);
  return err;
}

go::Error Scalar(sqlite3* db, const std::string& sql, std::string* out) {
  out->clear();
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) return go::New(sqlite3_errmsg(db));
  go::Error err;
  int rc = sqlite3_step(stmt);
  if (rc == SQLITE_ROW) {
    int type = sqlite3_column_type(stmt, 0);
    if (type == SQLITE_TEXT || type == SQLITE_BLOB) {
      const void* data = type == SQLITE_TEXT ? static_cast<const void*>(sqlite3_column_text(stmt, 0)) : sqlite3_column_blob(stmt, 0);
      int size = sqlite3_column_bytes(stmt, 0);
      if (data) out->assign(static_cast<const char*>(data), static_cast<size_t>(size));
    } else {
      err = zrpc::errors::New(1200, "unexpected Runeseg FTS metadata value");
    }
  } else if (rc != SQLITE_DONE) {
    err = go::New(sqlite3_errmsg(db));
  }
  sqlite3_finalize(stmt);
  return err;
}

void PrepareConnection(sqlite3* db) {
  std::string control;
  if (Scalar(db, "SELECT name FROM sqlite_master WHERE name='search_index_control'", &control)) return;
  std::string path;
  if (!control.empty()) {
    // The active generation's dictionary root is data and is bound as a parameter; its
    // recorded extension path is not loaded (see the header).
    std::string row, root;
    if (!Scalar(db,
                "SELECT json_object('extension',g.extension_path,'root',g.dictionary_root) FROM "
                "search_index_generations g JOIN search_index_control c ON c.active_generation=g.id "
                "WHERE c.id=1 AND g.kind='runeseg'",
                &row) &&
        !row.empty()) {
      nlohmann::json j = nlohmann::json::parse(row, nullptr, false);
      if (j.is_object() && j.contains("root") && j["root"].is_string()) root = j["root"].get<std::string>();
    }
    if (ExtensionPath(&path) || LoadExtension(db, path)) return;
    if (root.empty()) {
      std::string file;
      sqlite3_stmt* stmt = nullptr;
      if (sqlite3_prepare_v2(db, "PRAGMA database_list", -1, &stmt, nullptr) == SQLITE_OK) {
        while (sqlite3_step(stmt) == SQLITE_ROW) {
          const char* name = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 1));
          const char* f = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 2));
          if (name && std::string(name) == "main" && f) file = f;
        }
        sqlite3_finalize(stmt);
      }
      root = Directory(file) + "/.zelkor-search/dictionaries";
    }
    ConfigureDiscoveredRuntime(db, root);
    return;
  }
  std::string definition;
  if (Scalar(db, "SELECT sql FROM sqlite_master WHERE type='table' AND name='index_record_fts'", &definition)) return;
  if (definition.find("zelkor_runeseg_v1") == std::string::npos) return;
  if (ExtensionPath(&path) || LoadExtension(db, path)) return;
  ConfigureDiscoveredRuntime(db, Directory(path) + "/dictionaries");
}

}  // namespace engine::ftstokenizer
