// The extension as Debian's sqlite3 shell sees it: loaded by ".load", configured, indexing
// and finding mixed-language text, and tracking changes.
#include <gtest/gtest.h>

#include <string>

#include "extension_db.h"
#include "support/test_support.h"

namespace zelkor::fts::testing {
namespace {

using zelkor::testing::Run;
using zelkor::testing::TempDir;
using zelkor::testing::WriteFile;

std::string Shell(const std::string& db, const std::string& script, int* status = nullptr) {
  TempDir dir;
  WriteFile(dir.file("script.sql"), script);
  auto result = Run("/usr/bin/sqlite3", {"-bail", db, ".read " + dir.file("script.sql")},
                    std::chrono::seconds(60));
  if (status) *status = result.status;
  return result.out + result.err;
}

TEST(Sqlite3Shell, LoadsIndexesAndFinds) {
  TempDir dir;
  Db probe;  // names of this build
  const std::string t = probe.TokenizerName(), id = probe.DefaultDictionary();
  int status = -1;
  const std::string out = Shell(dir.file("library.db"),
                                ".load " + ExtensionPath() + " sqlite3_zelkorruneseg_init\n"
                                "SELECT json_extract(zelkor_runeseg_runtime(), '$.dictionary_format');\n"
                                "SELECT " + t + "_configure('" + DictionaryRoot() + "');\n"
                                "CREATE VIRTUAL TABLE docs USING fts5(body, tokenize='" + t + " " + id + "');\n"
                                "INSERT INTO docs(rowid, body) VALUES (1, 'Ein Café in Köln'), (2, '北京的图书馆'),"
                                " (3, 'カタカナのテスト'), (4, 'สวัสดีครับ'), (5, 'مرحبا بالعالم'), (6, 'Viva España');\n"
                                "SELECT group_concat(rowid) FROM docs WHERE docs MATCH " + t + "_query('CAFE', 0, '" +
                                    id + "');\n"
                                "SELECT group_concat(rowid) FROM docs WHERE docs MATCH " + t + "_query('图书馆 北京', 0, '" +
                                    id + "');\n"
                                "SELECT group_concat(rowid) FROM docs WHERE docs MATCH " + t + "_query('Spain', 0, '" +
                                    id + "');\n"
                                "SELECT group_concat(rowid) FROM docs WHERE docs MATCH " + t + "_query('بالعالم', 0, '" +
                                    id + "');\n",
                                &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(out, "1\n1\n1\n2\n6\n5\n");
}

TEST(Sqlite3Shell, DefaultEntryPointAndChangeTracking) {
  TempDir dir;
  int status = -1;
  const std::string out = Shell(dir.file("library.db"),
                                ".load " + ExtensionPath() + "\n"
                                "CREATE TABLE index_record_fts_content(id INTEGER PRIMARY KEY, body);\n"
                                "SELECT zelkor_fts_track_changes();\n"
                                "BEGIN;\n"
                                "INSERT INTO index_record_fts_content VALUES (1, 'x');\n"
                                "COMMIT;\n",
                                &status);
  EXPECT_NE(status, 0);
  EXPECT_EQ(out.rfind("1\n", 0), 0u) << out;
  // The commit with unflushed changes became a rollback.
  EXPECT_NE(out.find("constraint failed"), std::string::npos) << out;
  EXPECT_EQ(Shell(dir.file("library.db"), "SELECT count(*) FROM index_record_fts_content;\n"), "0\n");
}

}  // namespace
}  // namespace zelkor::fts::testing
