// Connection preparation and full-text index generations on real library databases made by
// the shared generator, with the built tokenizer extension.
#include "engine/internal/ftstokenizer/generation.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>

#include "engine/config/config.h"
#include "engine/functions/sqlite-vss/vector_search.h"
#include "engine/internal/ftstokenizer/prepare.h"
#include "support/library_db.h"
#include "support/test_support.h"
#include "zrpc/errors/errors.h"

namespace engine::ftstokenizer {
namespace {

using zelkor::testing::LibraryDb;

std::atomic<int> g_opens{0};
int CountOpen(sqlite3*, char**, const sqlite3_api_routines*) {
  ++g_opens;
  return SQLITE_OK;
}

class GenerationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(functions::vss::RegisterVectorExtensions());
    static bool counted = [] { return sqlite3_auto_extension(reinterpret_cast<void (*)()>(CountOpen)) == SQLITE_OK; }();
    ASSERT_TRUE(counted);
    config::GlobalConf().generic.AppData = dir_.path();
    setenv("ZELKOR_FTS_RUNESEG_EXTENSION", build_.extension.c_str(), 1);
  }
  void TearDown() override { unsetenv("ZELKOR_FTS_RUNESEG_EXTENSION"); }
  model::DBPtr Open(const std::string& path) {
    model::DBPtr db;
    EXPECT_FALSE(model::GetConnWithCache(ctx_, path, false, &db));
    return db;
  }
  // Whether a new connection to `path` has function `name`.
  bool HasFunction(const std::string& path, const std::string& name) {
    model::DBPtr db = Open(path);
    int64_t n = 0;
    EXPECT_FALSE(db->With(ctx_, [&](model::Conn& c) {
      return c.QueryRow(ctx_, "SELECT count(*) FROM pragma_function_list WHERE name = ?", {name},
                        [&](const model::Row& r) { n = r.Int(0); });
    }));
    model::CloseStandalone(ctx_, db);
    return n > 0;
  }
  // The rowids a search for `text` finds through the active generation.
  go::Error Search(const std::string& path, const std::string& text, std::vector<int64_t>* ids, Generation* seen = nullptr) {
    model::DBPtr db = Open(path);
    ids->clear();
    go::Error err = WithGeneration(ctx_, db, [&](model::Conn& tx, const Generation& g) {
      if (seen) *seen = g;
      return tx.Query(ctx_,
                      "SELECT r.rowid FROM " + g.RecordTable + " r WHERE " + g.RecordTable + " MATCH " +
                          MatchExpression(g, "?", 0) + " AND " + CurrentRecordPredicate(g, "r") + " ORDER BY r.rowid",
                      {text}, [&](const model::Row& r) {
                        ids->push_back(r.Int(0));
                        return go::Error();
                      });
    });
    model::CloseStandalone(ctx_, db);
    return err;
  }
  zelkor::testing::TempDir dir_;
  go::Context ctx_;
  zelkor::testing::RunesegBuild build_ = zelkor::testing::BundledRuneseg();
};

TEST_F(GenerationTest, PreparesLibraryDatabasesAndNothingElse) {
  const std::string version = build_.tokenizer + "_version";
  LibraryDb current(dir_.file("current.db"), LibraryDb::Index::kRunesegGeneration);
  LibraryDb legacy(dir_.file("legacy.db"), LibraryDb::Index::kLegacyRuneseg);
  LibraryDb porter(dir_.file("porter.db"), LibraryDb::Index::kLegacyPorter);
  LibraryDb none(dir_.file("none.db"), LibraryDb::Index::kNone);
  EXPECT_TRUE(HasFunction(current.path(), version));
  EXPECT_TRUE(HasFunction(legacy.path(), "zelkor_runeseg_version"));
  EXPECT_FALSE(HasFunction(porter.path(), "zelkor_runeseg_runtime"));
  EXPECT_FALSE(HasFunction(none.path(), "zelkor_runeseg_runtime"));
  // Loading stays closed to SQL on a prepared connection.
  model::DBPtr db = Open(current.path());
  go::Error sql_load = db->With(ctx_, [&](model::Conn& c) {
    return c.Exec(ctx_, "SELECT load_extension(?, 'sqlite3_zelkorruneseg_init')", {build_.extension});
  });
  EXPECT_NE(sql_load.Text().find("not authorized"), std::string::npos) << sql_load.Text();
  model::CloseStandalone(ctx_, db);

  // The generation records the real build, but only the bundle path is ever loaded: with the
  // bundle missing, the connection comes up without the extension and still works.
  setenv("ZELKOR_FTS_RUNESEG_EXTENSION", dir_.file("missing/zelkor_fts_runeseg.so").c_str(), 1);
  EXPECT_FALSE(HasFunction(current.path(), version));
  EXPECT_FALSE(HasFunction(legacy.path(), "zelkor_runeseg_version"));
  setenv("ZELKOR_FTS_RUNESEG_EXTENSION", "relative/zelkor_fts_runeseg.so", 1);
  std::string path;
  go::Error err = ExtensionPath(&path);
  EXPECT_EQ(zrpc::errors::ErrCode(err), 1000);
  EXPECT_EQ(zrpc::errors::ErrMsg(err), "Runeseg FTS requires an absolute extension path");
}

TEST_F(GenerationTest, SearchesThroughLegacyCurrentAndPorterGenerations) {
  struct Case {
    LibraryDb::Index index;
    std::string kind, query_function;
    bool legacy;
  };
  std::vector<Case> cases = {
      {LibraryDb::Index::kLegacyRuneseg, "runeseg", "zelkor_runeseg_query", true},
      {LibraryDb::Index::kRunesegGeneration, "runeseg", build_.tokenizer + "_query", false},
      {LibraryDb::Index::kPorterGeneration, "porter", "", false},
      {LibraryDb::Index::kLegacyPorter, "porter", "", true},
  };
  int n = 0;
  for (const Case& c : cases) {
    LibraryDb db(dir_.file("g" + std::to_string(n++) + ".db"), c.index);
    db.AddRecord(1, "Harbour lights over Köln");
    db.AddRecord(2, "Mountain trail");
    std::vector<int64_t> ids;
    Generation g;
    ASSERT_FALSE(Search(db.path(), "harbour", &ids, &g)) << n;
    EXPECT_EQ(ids, std::vector<int64_t>{1}) << n;
    EXPECT_EQ(g.Kind, c.kind) << n;
    EXPECT_EQ(g.QueryFunction, c.query_function) << n;
    EXPECT_EQ(g.Legacy, c.legacy) << n;
  }
  Generation legacy{.Kind = "runeseg", .QueryFunction = "zelkor_runeseg_query", .RecordTable = "index_record_fts", .Legacy = true};
  EXPECT_EQ(MatchExpression(legacy, "?", 1), "\"zelkor_runeseg_query\"(?, 1)");
  EXPECT_EQ(CurrentRecordPredicate(legacy, "r"), "1=1");
  Generation current{.ID = 4, .Kind = "runeseg", .DictionaryID = "abc", .QueryFunction = "zelkor_runeseg_x_query",
                     .RecordTable = "search_record_fts_g4"};
  EXPECT_EQ(MatchExpression(current, "?", 0), "\"zelkor_runeseg_x_query\"(?, 0, 'abc')");
  Generation porter{.Kind = "porter"};
  EXPECT_EQ(MatchExpression(porter, "?", 1), "?");
}

TEST_F(GenerationTest, ARecordWhoseAppliedRevisionLagsIsNotFound) {
  LibraryDb db(dir_.file("lag.db"), LibraryDb::Index::kRunesegGeneration);
  db.AddRecord(1, "harbour one");
  db.AddRecord(2, "harbour two");
  db.AddRecord(3, "harbour three");
  db.SetSourceRevision(2, 2);
  db.SetSourceRevision(3, 1, true);
  std::vector<int64_t> ids;
  ASSERT_FALSE(Search(db.path(), "harbour", &ids));
  EXPECT_EQ(ids, std::vector<int64_t>{1});
}

TEST_F(GenerationTest, RefusesUnusableGenerations) {
  struct Case {
    LibraryDb::Index index;
    std::string sql;
    std::string message;
  };
  const std::string u = "SEARCH_UNAVAILABLE: ";
  std::vector<Case> cases = {
      {LibraryDb::Index::kPlainTable, "", u + "search index has no active generation"},
      {LibraryDb::Index::kRunesegGeneration, "UPDATE search_index_control SET active_generation = 9",
       u + "search index is being prepared"},
      {LibraryDb::Index::kRunesegGeneration, "UPDATE search_index_generations SET record_table = 'search record'",
       u + "invalid generation table name"},
      {LibraryDb::Index::kRunesegGeneration, "UPDATE search_index_generations SET keyword_table = 'k\"; DROP TABLE x; --'",
       u + "invalid generation table name"},
      {LibraryDb::Index::kRunesegGeneration, "UPDATE search_index_generations SET extension_path = 'rel/x.so'",
       u + "invalid runtime path or tokenizer kind"},
      {LibraryDb::Index::kRunesegGeneration, "UPDATE search_index_generations SET kind = 'other'",
       u + "invalid runtime path or tokenizer kind"},
      {LibraryDb::Index::kRunesegGeneration, "UPDATE search_index_generations SET dictionary_id = 'XYZ'",
       u + "invalid runtime identity"},
      {LibraryDb::Index::kRunesegGeneration, "UPDATE search_index_generations SET dictionary_root = ''",
       u + "invalid runtime identity"},
      {LibraryDb::Index::kRunesegGeneration, "UPDATE search_index_generations SET fingerprint = 'built elsewhere'",
       u + "index and runtime fingerprints differ"},
      {LibraryDb::Index::kLegacyRuneseg, "UPDATE search_fts_metadata SET value = 'built elsewhere'",
       u + "index and runtime fingerprints differ"},
  };
  int n = 0;
  for (const Case& c : cases) {
    LibraryDb db(dir_.file("bad" + std::to_string(n++) + ".db"), c.index);
    if (!c.sql.empty()) db.Exec(c.sql);
    std::vector<int64_t> ids;
    go::Error err = Search(db.path(), "harbour", &ids);
    EXPECT_EQ(zrpc::errors::ErrCode(err), 1200) << c.sql;
    EXPECT_EQ(zrpc::errors::ErrMsg(err), c.message) << c.sql;
  }
  // Without a ready source, a control row without an active generation falls back to the
  // legacy index.
  LibraryDb db(dir_.file("fallback.db"), LibraryDb::Index::kRunesegGeneration);
  db.Exec("UPDATE search_index_control SET active_generation = 9, source_ready = 0");
  db.AddRecord(1, "harbour");
  std::vector<int64_t> ids;
  Generation g;
  ASSERT_FALSE(Search(db.path(), "harbour", &ids, &g));
  EXPECT_TRUE(g.Legacy);
  EXPECT_EQ(ids, std::vector<int64_t>{1});
}

TEST_F(GenerationTest, AFingerprintMismatchIsTriedOnceMoreOnAFreshConnection) {
  LibraryDb db(dir_.file("retry.db"), LibraryDb::Index::kRunesegGeneration);
  db.Exec("UPDATE search_index_generations SET fingerprint = 'built elsewhere'");
  model::DBPtr pool = Open(db.path());  // opens the first connection
  const int before = g_opens.load();
  bool called = false;
  go::Error err = WithGeneration(ctx_, pool, [&](model::Conn&, const Generation&) {
    called = true;
    return go::Error();
  });
  EXPECT_EQ(zrpc::errors::ErrMsg(err), "SEARCH_UNAVAILABLE: index and runtime fingerprints differ");
  EXPECT_FALSE(called);
  EXPECT_EQ(g_opens.load() - before, 1);  // the second attempt's fresh connection
  EXPECT_EQ(pool->stats().open, 0);       // both retired
  model::CloseStandalone(ctx_, pool);
}

}  // namespace
}  // namespace engine::ftstokenizer
