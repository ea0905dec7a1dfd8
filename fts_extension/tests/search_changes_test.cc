// Change tracking of the full-text content tables, on a real database file with the front
// end's log tables.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "extension_db.h"
#include "support/test_support.h"

namespace zelkor::fts::testing {
namespace {

class SearchChanges : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = std::make_unique<Db>(dir_.file("library.db"));
    db_->Configure();
    db_->Exec("CREATE VIRTUAL TABLE index_record_fts USING fts5(body, tokenize='" + db_->TokenizerName() + " " +
              db_->DefaultDictionary() + "')");
    db_->Exec("CREATE VIRTUAL TABLE index_keyword_fts USING fts5(body)");
    db_->Exec("CREATE TABLE other(x)");
    db_->Exec(
        "CREATE TABLE search_index_control(id INTEGER PRIMARY KEY, target_generation INTEGER, last_seq INTEGER);"
        "INSERT INTO search_index_control VALUES (1, 7, 0);"
        "CREATE TABLE search_index_mutations(kind TEXT, doc_id INTEGER, operation TEXT);"
        "CREATE TABLE search_index_source_revisions(kind TEXT, doc_id INTEGER, seq INTEGER, deleted INTEGER,"
        " UNIQUE(kind, doc_id));");
  }

  std::string Call(const std::string& function) {
    std::string error;
    return db_->Value("SELECT " + function + "()", {}, &error).value_or(error);
  }
  std::vector<std::string> Log() {
    return db_->Column("SELECT rowid || ' ' || kind || ' ' || doc_id || ' ' || operation FROM search_index_mutations"
                       " ORDER BY rowid");
  }

  zelkor::testing::TempDir dir_;
  std::unique_ptr<Db> db_;
};

TEST_F(SearchChanges, UntrackedConnectionsCommitFreely) {
  db_->Exec("INSERT INTO index_record_fts(rowid, body) VALUES (1, 'hello')");
  EXPECT_EQ(db_->Value("SELECT count(*) FROM index_record_fts"), "1");
  EXPECT_TRUE(Log().empty());
}

TEST_F(SearchChanges, AutocommitChangeIsRolledBack) {
  EXPECT_EQ(Call("zelkor_fts_track_changes"), "1");
  std::string error;
  EXPECT_EQ(db_->TryExec("INSERT INTO index_record_fts(rowid, body) VALUES (1, 'hello')", &error), SQLITE_CONSTRAINT);
  EXPECT_EQ(db_->Value("SELECT count(*) FROM index_record_fts"), "0");
  // The next transaction starts clean.
  db_->Exec("INSERT INTO other VALUES (1)");
}

TEST_F(SearchChanges, FlushWritesTheLogInChangeOrder) {
  Call("zelkor_fts_track_changes");
  db_->Exec("BEGIN");
  db_->Exec("INSERT INTO index_record_fts(rowid, body) VALUES (10, 'first')");
  db_->Exec("INSERT INTO index_keyword_fts(rowid, body) VALUES (20, 'word')");
  db_->Exec("DELETE FROM index_record_fts WHERE rowid = 10");
  db_->Exec("INSERT INTO other VALUES (1)");  // not a tracked table
  db_->Exec("INSERT INTO other VALUES (2)");
  const std::string rowid_before = db_->Value("SELECT last_insert_rowid()").value();
  EXPECT_EQ(Call("zelkor_fts_flush_changes"), "3");
  EXPECT_EQ(db_->Value("SELECT last_insert_rowid()"), rowid_before);
  db_->Exec("COMMIT");
  EXPECT_EQ(Log(), (std::vector<std::string>{"1 record 10 upsert", "2 keyword 20 upsert", "3 record 10 delete"}));
  EXPECT_EQ(db_->Column("SELECT kind || ' ' || doc_id || ' ' || seq || ' ' || deleted FROM "
                        "search_index_source_revisions ORDER BY kind"),
            (std::vector<std::string>{"keyword 20 2 0", "record 10 3 1"}));
  EXPECT_EQ(db_->Value("SELECT last_seq FROM search_index_control"), "3");
}

TEST_F(SearchChanges, CommitWithoutFlushRollsBack) {
  Call("zelkor_fts_track_changes");
  db_->Exec("BEGIN");
  db_->Exec("INSERT INTO index_record_fts(rowid, body) VALUES (1, 'lost')");
  std::string error;
  EXPECT_NE(db_->TryExec("COMMIT", &error), SQLITE_OK);
  db_->TryExec("ROLLBACK");
  EXPECT_EQ(db_->Value("SELECT count(*) FROM index_record_fts"), "0");
  db_->Exec("BEGIN; INSERT INTO other VALUES (1); COMMIT;");
}

TEST_F(SearchChanges, DiscardLetsTheCommitThroughWithoutLog) {
  Call("zelkor_fts_track_changes");
  db_->Exec("BEGIN");
  db_->Exec("INSERT INTO index_record_fts(rowid, body) VALUES (1, 'kept')");
  EXPECT_EQ(Call("zelkor_fts_discard_changes"), "NULL");
  db_->Exec("COMMIT");
  EXPECT_EQ(db_->Value("SELECT count(*) FROM index_record_fts"), "1");
  EXPECT_TRUE(Log().empty());
}

TEST_F(SearchChanges, FlushOutsideATransactionFails) {
  Call("zelkor_fts_track_changes");
  EXPECT_EQ(Call("zelkor_fts_flush_changes"), "0");  // nothing pending
  // Pending changes with no explicit transaction: the flush runs inside the autocommit
  // statement that made them.
  std::string error;
  EXPECT_EQ(db_->TryExec("INSERT INTO index_record_fts(rowid, body) VALUES (1, 'a'), (2, zelkor_fts_flush_changes())",
                         &error),
            SQLITE_ERROR);
  EXPECT_EQ(error, "Search changes require a source transaction");
  EXPECT_EQ(db_->Value("SELECT count(*) FROM index_record_fts"), "0");
  EXPECT_TRUE(Log().empty());
}

TEST_F(SearchChanges, NoBuildInProgressDropsTheChanges) {
  db_->Exec("UPDATE search_index_control SET target_generation = NULL");
  Call("zelkor_fts_track_changes");
  db_->Exec("BEGIN");
  db_->Exec("INSERT INTO index_record_fts(rowid, body) VALUES (1, 'x')");
  EXPECT_EQ(Call("zelkor_fts_flush_changes"), "0");
  db_->Exec("COMMIT");
  EXPECT_TRUE(Log().empty());
}

TEST_F(SearchChanges, MissingControlRowFailsAndForcesRollback) {
  db_->Exec("DELETE FROM search_index_control");
  Call("zelkor_fts_track_changes");
  db_->Exec("BEGIN");
  db_->Exec("INSERT INTO index_record_fts(rowid, body) VALUES (1, 'x')");
  std::string error;
  sqlite3_stmt* stmt = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db_->get(), "SELECT zelkor_fts_flush_changes()", -1, &stmt, nullptr), SQLITE_OK);
  EXPECT_EQ(sqlite3_step(stmt), SQLITE_CORRUPT);
  EXPECT_STREQ(sqlite3_errmsg(db_->get()), "Missing search index control");
  sqlite3_finalize(stmt);
  EXPECT_NE(db_->TryExec("COMMIT", &error), SQLITE_OK);
  db_->TryExec("ROLLBACK");
  EXPECT_EQ(db_->Value("SELECT count(*) FROM index_record_fts"), "0");
}

TEST_F(SearchChanges, AttachedDatabasesAreNotCaptured) {
  db_->Exec("ATTACH '" + dir_.file("other.db") + "' AS aux");
  db_->Exec("CREATE VIRTUAL TABLE aux.index_record_fts USING fts5(body)");
  Call("zelkor_fts_track_changes");
  db_->Exec("INSERT INTO aux.index_record_fts(rowid, body) VALUES (1, 'x')");
  EXPECT_EQ(db_->Value("SELECT count(*) FROM aux.index_record_fts"), "1");
}

TEST_F(SearchChanges, FunctionsAreRegisteredOncePerConnection) {
  Call("zelkor_fts_track_changes");
  std::string error;
  ASSERT_EQ(db_->Load("sqlite3_zelkorruneseg_init", &error), SQLITE_OK) << error;
  // Still the same state: the hooks installed before the second load still refuse commits.
  EXPECT_EQ(db_->TryExec("INSERT INTO index_record_fts(rowid, body) VALUES (1, 'x')", &error), SQLITE_CONSTRAINT);
}

}  // namespace
}  // namespace zelkor::fts::testing
