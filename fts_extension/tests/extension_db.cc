#include "extension_db.h"

namespace zelkor::fts::testing {

std::string RuntimeField(const std::string& json, const std::string& key) {
  const std::string needle = "\"" + key + "\":\"";
  size_t at = json.find(needle);
  if (at == std::string::npos) return "";
  at += needle.size();
  return json.substr(at, json.find('"', at) - at);
}

Db::Db(const std::string& path, bool load) {
  EXPECT_EQ(sqlite3_open(path.c_str(), &db_), SQLITE_OK);
  sqlite3_enable_load_extension(db_, 1);
  if (load) {
    std::string error;
    EXPECT_EQ(Load("sqlite3_zelkorruneseg_init", &error), SQLITE_OK) << error;
  }
}

Db::~Db() { sqlite3_close(db_); }

int Db::Load(const char* entry, std::string* error) {
  char* message = nullptr;
  int rc = sqlite3_load_extension(db_, ExtensionPath().c_str(), entry, &message);
  if (error) *error = message ? message : "";
  sqlite3_free(message);
  return rc;
}

void Db::Exec(const std::string& sql) {
  std::string error;
  ASSERT_EQ(TryExec(sql, &error), SQLITE_OK) << sql << ": " << error;
}

int Db::TryExec(const std::string& sql, std::string* error) {
  char* message = nullptr;
  int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message);
  if (error) *error = message ? message : "";
  sqlite3_free(message);
  return rc;
}

std::vector<std::string> Db::Column(const std::string& sql, const std::vector<std::string>& args) {
  std::vector<std::string> out;
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db_);
    return out;
  }
  for (size_t i = 0; i < args.size(); ++i) {
    sqlite3_bind_text(stmt, static_cast<int>(i + 1), args[i].data(), static_cast<int>(args[i].size()), SQLITE_TRANSIENT);
  }
  int rc;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    const unsigned char* text = sqlite3_column_text(stmt, 0);
    out.push_back(text ? std::string(reinterpret_cast<const char*>(text), sqlite3_column_bytes(stmt, 0)) : "NULL");
  }
  if (rc != SQLITE_DONE) ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db_);
  sqlite3_finalize(stmt);
  return out;
}

std::optional<std::string> Db::Value(const std::string& sql, const std::vector<std::string>& args, std::string* error) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
    if (error) *error = sqlite3_errmsg(db_);
    return std::nullopt;
  }
  for (size_t i = 0; i < args.size(); ++i) {
    sqlite3_bind_text(stmt, static_cast<int>(i + 1), args[i].data(), static_cast<int>(args[i].size()), SQLITE_TRANSIENT);
  }
  std::optional<std::string> out;
  if (sqlite3_step(stmt) == SQLITE_ROW) {
    const unsigned char* text = sqlite3_column_text(stmt, 0);
    out = text ? std::string(reinterpret_cast<const char*>(text), sqlite3_column_bytes(stmt, 0)) : "NULL";
  } else if (error) {
    *error = sqlite3_errmsg(db_);
  }
  sqlite3_finalize(stmt);
  return out;
}

std::string Db::Runtime() { return Value("SELECT zelkor_runeseg_runtime()").value_or(""); }
std::string Db::TokenizerName() { return RuntimeField(Runtime(), "tokenizer"); }
std::string Db::DefaultDictionary() { return RuntimeField(Runtime(), "default_dictionary"); }

void Db::Configure(const std::string& root) {
  std::string error;
  auto v = Value("SELECT " + RuntimeField(Runtime(), "configure") + "(?)", {root}, &error);
  ASSERT_EQ(v.value_or(error), "1");
}

}  // namespace zelkor::fts::testing
