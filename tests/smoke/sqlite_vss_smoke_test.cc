// The sqlite-vss extensions load into Debian's SQLite and answer a nearest-neighbour query in
// the one form SQLite 3.40 accepts: vss_search(column, vss_search_params(query, k)).
#include <sqlite3.h>

#include <gtest/gtest.h>

#include <string>

namespace {

struct Db {
  sqlite3* db = nullptr;
  Db() { EXPECT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK); }
  ~Db() { sqlite3_close(db); }
  void Exec(const std::string& sql) {
    char* err = nullptr;
    int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err);
    ASSERT_EQ(rc, SQLITE_OK) << sql << ": " << (err ? err : "");
    sqlite3_free(err);
  }
};

TEST(SqliteVss, LoadsAndFindsNearestRowByInnerProduct) {
  Db d;
  ASSERT_EQ(sqlite3_enable_load_extension(d.db, 1), SQLITE_OK);
  for (const char* path : {ZELKOR_VECTOR0_PATH, ZELKOR_VSS0_PATH}) {
    char* err = nullptr;
    ASSERT_EQ(sqlite3_load_extension(d.db, path, nullptr, &err), SQLITE_OK) << path << ": " << (err ? err : "");
  }
  d.Exec("CREATE VIRTUAL TABLE frames USING vss0(embedding(3) factory=\"Flat,IDMap2\" metric_type=INNER_PRODUCT)");
  d.Exec(
      "INSERT INTO frames(rowid, embedding) VALUES (10, '[1,0,0]'), (20, '[0,1,0]'), (30, '[0,0.6,0.8]'), "
      "(40, '[0.7,0.7,0]')");

  sqlite3_stmt* stmt = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(d.db,
                               "SELECT rowid, distance FROM frames "
                               "WHERE vss_search(embedding, vss_search_params(?, ?))",
                               -1, &stmt, nullptr),
            SQLITE_OK)
      << sqlite3_errmsg(d.db);
  sqlite3_bind_text(stmt, 1, "[0.1, 0.2, 0.97]", -1, SQLITE_STATIC);
  sqlite3_bind_int(stmt, 2, 2);
  std::vector<sqlite3_int64> ids;
  while (sqlite3_step(stmt) == SQLITE_ROW) ids.push_back(sqlite3_column_int64(stmt, 0));
  sqlite3_finalize(stmt);
  // Inner products: 10 -> 0.1, 20 -> 0.2, 30 -> 0.896, 40 -> 0.21.
  ASSERT_EQ(ids, (std::vector<sqlite3_int64>{30, 40}));
}

}  // namespace
