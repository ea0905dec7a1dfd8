// Change tracking of the full-text content tables, on a real database file with the front
// end's log tables.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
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

// Changes undone inside the transaction (a savepoint rolled back, a statement that failed
// part-way) are still reported by the update hook but never committed. Whatever the log
// says must replay to exactly the committed rows: the builder that replays it drops a
// document on "delete" and indexes it on "upsert".
TEST_F(SearchChanges, UndoneChangesNeverReachTheLog) {
  struct Step {
    std::string sql;
    bool fails = false;
  };
  struct Case {
    std::string name;
    std::vector<Step> steps;
    std::vector<std::string> committed;  // rowids of index_record_fts afterwards
  };
  const std::string insert_failing_part_way =
      "INSERT INTO index_record_fts(rowid, body) SELECT value, CASE WHEN value = 7 THEN json('x') ELSE 'b' END"
      " FROM json_each('[5,6,7]')";
  const std::vector<Case> cases = {
      {"delete rolled back",
       {{"SAVEPOINT s"}, {"DELETE FROM index_record_fts WHERE rowid = 1"}, {"ROLLBACK TO s"}, {"RELEASE s"}},
       {"1", "2"}},
      {"insert rolled back",
       {{"SAVEPOINT s"}, {"INSERT INTO index_record_fts(rowid, body) VALUES (5, 'five')"}, {"ROLLBACK TO s"}},
       {"1", "2"}},
      {"update rolled back",
       {{"SAVEPOINT s"}, {"UPDATE index_record_fts SET body = 'changed' WHERE rowid = 2"}, {"ROLLBACK TO s"}},
       {"1", "2"}},
      {"re-insert of a deleted row rolled back",
       {{"DELETE FROM index_record_fts WHERE rowid = 1"},
        {"SAVEPOINT s"},
        {"INSERT INTO index_record_fts(rowid, body) VALUES (1, 'again')"},
        {"ROLLBACK TO s"}},
       {"2"}},
      {"insert, update and delete rolled back among kept changes",
       {{"INSERT INTO index_record_fts(rowid, body) VALUES (3, 'three')"},
        {"SAVEPOINT s"},
        {"INSERT INTO index_record_fts(rowid, body) VALUES (4, 'four')"},
        {"UPDATE index_record_fts SET body = 'changed' WHERE rowid = 3"},
        {"DELETE FROM index_record_fts WHERE rowid = 1"},
        {"ROLLBACK TO s"},
        {"DELETE FROM index_record_fts WHERE rowid = 2"},
        {"RELEASE s"}},
       {"1", "3"}},
      {"insert failing part-way", {{insert_failing_part_way, true}}, {"1", "2"}},
      {"delete failing part-way", {{"DELETE FROM doomed", true}}, {"1", "2"}},
  };
  db_->Exec("INSERT INTO index_record_fts(rowid, body) VALUES (1, 'one'), (2, 'two')");
  // Deleting from "doomed" deletes the matching documents, then aborts at the second row.
  db_->Exec(
      "CREATE TABLE doomed(id INTEGER PRIMARY KEY);"
      "INSERT INTO doomed VALUES (1), (2);"
      "CREATE TRIGGER doomed_delete AFTER DELETE ON doomed BEGIN"
      " DELETE FROM index_record_fts WHERE rowid = old.id;"
      " SELECT RAISE(ABORT, 'stop') WHERE old.id = 2;"
      " END;");
  db_->Exec("VACUUM INTO '" + dir_.file("start.db") + "'");
  db_.reset();

  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string path = dir_.file("case" + std::to_string(i) + ".db");
    zelkor::testing::WriteFile(path, zelkor::testing::ReadFile(dir_.file("start.db")));
    db_ = std::make_unique<Db>(path);
    db_->Configure();
    Call("zelkor_fts_track_changes");
    db_->Exec("BEGIN");
    for (const Step& step : c.steps) {
      std::string error;
      EXPECT_EQ(db_->TryExec(step.sql, &error) != SQLITE_OK, step.fails) << step.sql << ": " << error;
    }
    Call("zelkor_fts_flush_changes");
    db_->Exec("COMMIT");
    db_.reset();

    // Replay the log over the documents that existed before, on a fresh connection.
    db_ = std::make_unique<Db>(path);
    db_->Configure();
    ASSERT_EQ(db_->Column("SELECT rowid FROM index_record_fts ORDER BY rowid"), c.committed);
    std::set<std::string> replayed = {"1", "2"};
    for (const std::string& entry : db_->Column("SELECT doc_id || ' ' || operation FROM search_index_mutations"
                                                " WHERE kind = 'record' ORDER BY rowid")) {
      const std::string doc = entry.substr(0, entry.find(' '));
      if (entry.ends_with(" delete")) {
        replayed.erase(doc);
      } else {
        replayed.insert(doc);
      }
    }
    EXPECT_EQ(std::vector<std::string>(replayed.begin(), replayed.end()), c.committed);
    // The revision of every logged document says whether it is still there.
    for (const std::string& entry :
         db_->Column("SELECT doc_id || ' ' || deleted FROM search_index_source_revisions WHERE kind = 'record'")) {
      const std::string doc = entry.substr(0, entry.find(' '));
      const bool present = std::find(c.committed.begin(), c.committed.end(), doc) != c.committed.end();
      EXPECT_EQ(entry, doc + (present ? " 0" : " 1"));
    }
    if (!Log().empty()) {
      EXPECT_EQ(db_->Value("SELECT last_seq FROM search_index_control"),
                db_->Value("SELECT max(rowid) FROM search_index_mutations"));
    }
    db_.reset();
  }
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
