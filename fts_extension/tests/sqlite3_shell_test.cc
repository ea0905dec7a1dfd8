// The extension as Debian's sqlite3 shell sees it: loaded by ".load", configured, indexing
// and finding mixed-language text, and tracking changes.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "extension_db.h"
#include "support/test_support.h"
#include "zelkor_runeseg/terms_file.h"

namespace zelkor::fts::testing {
namespace {

using zelkor::testing::ReadFile;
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
  auto find = [&](const std::string& words) {
    return "SELECT group_concat(rowid) FROM docs WHERE docs MATCH " + t + "_query('" + words + "', 0, '" + id + "');\n";
  };
  int status = -1;
  const std::string out = Shell(dir.file("library.db"),
                                ".load " + ExtensionPath() + " sqlite3_zelkorruneseg_init\n"
                                "SELECT json_extract(zelkor_runeseg_runtime(), '$.dictionary_format');\n"
                                "SELECT " + t + "_configure('" + DictionaryRoot() + "');\n"
                                "SELECT " + t + "_version('" + id + "') = 'zelkor_runeseg_v2;algorithm=' || "
                                "json_extract(zelkor_runeseg_runtime(), '$.algorithm_id') || ';dictionary=" + id + "';\n"
                                "CREATE VIRTUAL TABLE docs USING fts5(body, tokenize='" + t + " " + id + "');\n"
                                "INSERT INTO docs(rowid, body) VALUES (1, 'Ein Café in Köln'), (2, '北京的图书馆'),"
                                " (3, 'カタカナのテスト'), (4, 'สวัสดีครับ'), (5, 'مرحبا بالعالم'), (6, 'Viva España');\n" +
                                    find("CAFE") + find("图书馆 北京") + find("テスト") + find("สวัสดี") +
                                    find("بالعالم") + find("Spain") + find("Espagne"),
                                &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(out, "1\n1\n1\n1\n2\n3\n4\n5\n6\n6\n");
}

TEST(Sqlite3Shell, BadInputGetsErrors) {
  TempDir dir;
  Db probe;
  const std::string t = probe.TokenizerName(), id = probe.DefaultDictionary();
  // A dictionary whose terms file has one byte too many, in a folder named after its content.
  std::string fst = ReadFile(DictionaryRoot() + "/" + id + "/priority.fst");
  std::string terms = ReadFile(DictionaryRoot() + "/" + id + "/priority.terms") + "x";
  const std::string bad = runeseg::Sha256Hex({fst, terms});
  std::filesystem::create_directories(dir.file("dicts/" + bad));
  WriteFile(dir.file("dicts/" + bad + "/priority.fst"), fst);
  WriteFile(dir.file("dicts/" + bad + "/priority.terms"), terms);
  const std::string load = ".load " + ExtensionPath() + "\nSELECT " + t + "_configure('" + dir.file("dicts") + "');\n";
  int status = -1;
  std::string out = Shell(":memory:", load + "SELECT " + t + "_version('" + bad + "');\n", &status);
  EXPECT_NE(status, 0);
  EXPECT_NE(out.find("Cannot load or verify Runeseg dictionary " + bad + " under " + dir.file("dicts")),
            std::string::npos)
      << out;
  // Text that is not UTF-8 is refused and leaves no row.
  std::filesystem::create_directories(dir.file("dicts/" + id));
  std::filesystem::copy(DictionaryRoot() + "/" + id, dir.file("dicts/" + id),
                        std::filesystem::copy_options::overwrite_existing);
  out = Shell(dir.file("library.db"),
              load + "CREATE VIRTUAL TABLE docs USING fts5(body, tokenize='" + t + " " + id + "');\n"
                     "INSERT INTO docs VALUES (CAST(x'41ff42' AS TEXT));\n",
              &status);
  EXPECT_NE(status, 0);
  EXPECT_NE(out.find("SQL logic error"), std::string::npos) << out;
  EXPECT_EQ(Shell(dir.file("library.db"), load + "SELECT count(*) FROM docs;\n"), "1\n0\n");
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
