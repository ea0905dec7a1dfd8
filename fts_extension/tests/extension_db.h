// A real SQLite connection with the built extension loaded, for the extension's tests.
#pragma once

#include <sqlite3.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace zelkor::fts::testing {

inline std::string ExtensionPath() { return std::string(ZELKOR_BIN_DIR) + "/fts/zelkor_fts_runeseg.so"; }
inline std::string DictionaryRoot() { return std::string(ZELKOR_BIN_DIR) + "/fts/dictionaries"; }

// Value of a string member of the extension's runtime description.
std::string RuntimeField(const std::string& json, const std::string& key);

class Db {
 public:
  // Opens `path` (":memory:" by default) and, when `load`, loads the extension.
  explicit Db(const std::string& path = ":memory:", bool load = true);
  ~Db();
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  sqlite3* get() const { return db_; }
  // Loads the extension through `entry` (null: SQLite's default entry point). Returns the
  // result code and stores the error text in *error.
  int Load(const char* entry, std::string* error = nullptr);
  // Runs statements; fails the test on error.
  void Exec(const std::string& sql);
  // Runs statements; returns the result code and stores the message.
  int TryExec(const std::string& sql, std::string* error = nullptr);
  // The first column of every row, as text ("NULL" for NULL), binding `args` as text.
  std::vector<std::string> Column(const std::string& sql, const std::vector<std::string>& args = {});
  // The single value of a one-row query, or nullopt with *error set when it fails.
  std::optional<std::string> Value(const std::string& sql, const std::vector<std::string>& args = {},
                                   std::string* error = nullptr);

  // Names from zelkor_runeseg_runtime().
  std::string Runtime();
  std::string TokenizerName();
  std::string DefaultDictionary();
  // Configures the dictionary root through the current tokenizer's configure function.
  void Configure(const std::string& root = DictionaryRoot());

 private:
  sqlite3* db_ = nullptr;
};

}  // namespace zelkor::fts::testing
