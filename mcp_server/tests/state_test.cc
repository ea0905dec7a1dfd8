// The state database on real SQLite files: opening, schema versions and library binding,
// content references, query snapshots and cursors, the audit trail and the export cache.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>

#include "mcp_server/common/error.h"
#include "mcp_server/tests/error_outcome.h"
#include "mcp_server/policy/policy.h"
#include "mcp_server/state/state_store.h"
#include "tests/support/test_support.h"

namespace zelkor::mcp::state {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using zelkor::testing::ReadFile;
using zelkor::testing::TempDir;
using zelkor::testing::WriteFile;

using zelkor::mcp::test::Outcome;

// Runs SQL on a separate connection, as another program would.
void RawExec(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  char* error = nullptr;
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "");
  sqlite3_free(error);
  sqlite3_close(db);
}

std::int64_t Int(StateStore& store, const std::string& sql) { return store.database().QueryInt(sql); }

class StateTest : public ::testing::Test {
 protected:
  config::ValidatedConfig Config(const std::string& library = "lib", const std::string& identity = Identity('a')) {
    config::ValidatedConfig c;
    c.library_id = library;
    c.source_identity = identity;
    c.state_db = dir_.file("state/db/state.sqlite");
    return c;
  }
  static std::string Identity(char c) { return std::string(64, c); }
  StateStore Open() { return StateStore::Open(Config()); }
  TempDir dir_;
};

TEST_F(StateTest, FirstOpeningCreatesPrivateFilesAndTheSchema) {
  StateStore store = Open();
  struct stat st {};
  ASSERT_EQ(stat(dir_.file("state").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(stat(dir_.file("state/db").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(stat(Config().state_db.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(Int(store, "PRAGMA application_id"), 0x5A4D4350);
  EXPECT_EQ(Int(store, "PRAGMA user_version"), 3);
  EXPECT_EQ(Int(store, "SELECT count(*) FROM libraries"), 1);
  EXPECT_EQ(Int(store, "SELECT count(*) FROM sqlite_schema WHERE name IN "
                       "('libraries','refs','query_snapshots','cursors','audit','refs_lookup','legacy_exports')"),
            7);
  EXPECT_EQ(Int(store, "PRAGMA foreign_keys"), 1);
  Statement mode = store.database().Prepare("PRAGMA journal_mode");
  ASSERT_TRUE(mode.Step());
  EXPECT_EQ(mode.Text(0), "wal");
}

TEST_F(StateTest, ExistingFolderKeepsItsModeAndEmptyFileIsNew) {
  fs::create_directories(dir_.file("state/db"));
  chmod(dir_.file("state/db").c_str(), 0755);
  WriteFile(Config().state_db, "");
  StateStore store = Open();
  struct stat st {};
  ASSERT_EQ(stat(dir_.file("state/db").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_EQ(Int(store, "PRAGMA user_version"), 3);
}

TEST_F(StateTest, ForeignDatabasesAreRefusedUnchanged) {
  std::string path = Config().state_db;
  fs::create_directories(dir_.file("state/db"));
  const char* headers[] = {
      "CREATE TABLE other(x);",
      "CREATE TABLE other(x); PRAGMA application_id=1515012944; PRAGMA user_version=4;",
      "CREATE TABLE other(x); PRAGMA application_id=1515012944; PRAGMA user_version=0;",
      "PRAGMA application_id=7;",
  };
  for (const char* sql : headers) {
    fs::remove(path);
    RawExec(path, sql);
    std::string before = ReadFile(path);
    EXPECT_EQ(Outcome([&] { Open(); }), "state database does not belong to this application") << sql;
    EXPECT_EQ(ReadFile(path), before) << sql;
  }
  fs::remove(path);
  WriteFile(path, std::string(4096, 'x'));
  EXPECT_EQ(Outcome([&] { Open(); }).substr(0, 14), "sqlite error: ");
}

TEST_F(StateTest, APathWithAnEmbeddedNulIsRefusedWithoutTouchingAShorterOne) {
  using namespace std::string_literals;
  for (const std::string& name : {"state\0.sqlite"s, "folder\0x/state.sqlite"s}) {
    config::ValidatedConfig c = Config();
    c.state_db = dir_.file("nul/") + name;
    EXPECT_EQ(Outcome([&] { StateStore::Open(c); }), "io error: Invalid argument");
  }
  EXPECT_FALSE(fs::exists(dir_.file("nul/state")));
  EXPECT_FALSE(fs::exists(dir_.file("nul/folder")));
}

TEST_F(StateTest, OlderVersionsAreUpgradedInPlace) {
  std::string path = Config().state_db;
  fs::create_directories(dir_.file("state/db"));
  const std::string v1 =
      "CREATE TABLE libraries(library_id TEXT PRIMARY KEY, source_identity TEXT NOT NULL);"
      "CREATE TABLE refs(ref TEXT PRIMARY KEY, library_id TEXT NOT NULL REFERENCES libraries, asset_id TEXT NOT "
      "NULL, layer TEXT NOT NULL, locator TEXT NOT NULL, content_hash TEXT NOT NULL);"
      "CREATE TABLE query_snapshots(query_id TEXT PRIMARY KEY, library_id TEXT NOT NULL REFERENCES libraries, owner "
      "TEXT NOT NULL, tool TEXT NOT NULL, arguments TEXT NOT NULL, policy_revision INTEGER NOT NULL, items TEXT NOT "
      "NULL, expires_at INTEGER NOT NULL, page_size INTEGER NOT NULL CHECK(page_size BETWEEN 1 AND 200));"
      "CREATE TABLE cursors(token TEXT PRIMARY KEY, query_id TEXT NOT NULL REFERENCES query_snapshots ON DELETE "
      "CASCADE, offset INTEGER NOT NULL, UNIQUE(query_id, offset));PRAGMA application_id=1515012944;";
  RawExec(path, v1 + "PRAGMA user_version=1;");
  {
    StateStore store = Open();
    EXPECT_EQ(Int(store, "PRAGMA user_version"), 3);
    EXPECT_EQ(Int(store, "SELECT count(*) FROM sqlite_schema WHERE name IN ('audit','refs_lookup','legacy_exports')"),
              3);
  }
  fs::remove(path);
  RawExec(path, v1 +
                    "CREATE TABLE audit(id INTEGER PRIMARY KEY,at INTEGER NOT NULL,tool TEXT NOT NULL,asset_ids TEXT "
                    "NOT NULL,error_code TEXT);CREATE INDEX refs_lookup ON refs(library_id,asset_id,layer,content_hash);"
                    "PRAGMA user_version=2;");
  StateStore store = Open();
  EXPECT_EQ(Int(store, "PRAGMA user_version"), 3);
  EXPECT_EQ(Int(store, "SELECT count(*) FROM sqlite_schema WHERE name='legacy_exports'"), 1);
}

TEST_F(StateTest, LibrariesAreBoundByIdentity) {
  StateStore::Open(Config("lib"));
  StateStore store = StateStore::Open(Config("second", Identity('b')));
  EXPECT_EQ(Int(store, "SELECT count(*) FROM libraries"), 2);
  std::string a = store.create_ref("lib", "1", "transcript", json{{"file_id", 1}}, "h");
  EXPECT_FALSE(store.read_ref("second", a));
  EXPECT_NE(store.create_ref("second", "1", "transcript", json{{"file_id", 1}}, "h"), a);

  EXPECT_EQ(Outcome([&] { StateStore::Open(Config("lib", Identity('c'))); }),
            "library identity changed; use a new state database or an explicit migration");
  auto configured = Config("lib", Identity('c'));
  EXPECT_EQ(Outcome([&] { StateStore::InitializeForService(configured); }),
            "library identity changed; use a new state database or an explicit migration");
  EXPECT_EQ(configured.state_db, Config().state_db);

  // Discovered mode moves the process to a state file of that identity beside the old one.
  auto discovered = Config("lib", Identity('c'));
  discovered.discovered = true;
  discovered.zelkor_data_root = dir_.file("data");
  discovered.library_db = dir_.file("data/zelkor.sqlite");
  fs::create_directories(discovered.zelkor_data_root);
  WriteFile(discovered.library_db, "");
  StateStore::InitializeForService(discovered);
  EXPECT_EQ(discovered.state_db,
            fs::canonical(dir_.file("state/db")).string() + "/state-" + Identity('c') + ".sqlite");
  EXPECT_TRUE(fs::exists(discovered.state_db));
  EXPECT_EQ(Outcome([&] { StateStore::Open(discovered); }), "ok");
}

TEST_F(StateTest, OpeningWaitsForAnotherWriter) {
  Open();
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(Config().state_db.c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  std::thread release([other] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr);
  });
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Outcome([&] { Open(); }), "ok");
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(250));
  release.join();
  sqlite3_close(other);
}

TEST_F(StateTest, ConcurrentFirstOpeningsCreateTheSchemaOnce) {
  std::vector<std::thread> threads;
  std::vector<std::string> outcomes(6);
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    threads.emplace_back([&, i] { outcomes[i] = Outcome([&] { Open(); }); });
  }
  for (auto& t : threads) t.join();
  for (const auto& o : outcomes) EXPECT_EQ(o, "ok");
  StateStore store = Open();
  EXPECT_EQ(Int(store, "SELECT count(*) FROM libraries"), 1);
  EXPECT_EQ(Int(store, "PRAGMA user_version"), 3);
}

TEST_F(StateTest, StatusJson) {
  StateStatus status{"lib", "wal", {}, "M0-foundation", false};
  EXPECT_EQ(status.ToJson().dump(),
            R"({"journal_mode":"wal","library_id":"lib","media_tools_ready":false,"schema_checked":[],)"
            R"("stage":"M0-foundation"})");
}

TEST_F(StateTest, ReferencesAreReusedAndResolved) {
  StateStore store = Open();
  json locator = json::parse(R"({"file_id":12,"start_ms":1000,"end_ms":2000})");
  std::string token = store.create_ref("lib", "12", "transcript", locator, "hash1");
  EXPECT_TRUE(std::regex_match(token, std::regex("r_[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}")));
  EXPECT_EQ(store.create_ref("lib", "12", "transcript", json::parse(R"({"end_ms":2000,"start_ms":1000,"file_id":12})"),
                             "hash1"),
            token);
  EXPECT_NE(store.create_ref("lib", "12", "transcript", locator, "hash2"), token);
  json visual = locator;
  visual["match_basis"] = "image_embedding";
  EXPECT_NE(store.create_ref("lib", "12", "transcript", visual, "hash1"), token);

  auto read = store.read_ref("lib", token);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->asset_id, "12");
  EXPECT_EQ(read->layer, "transcript");
  EXPECT_EQ(read->content_hash, "hash1");
  EXPECT_EQ(read->locator, locator);
  EXPECT_FALSE(store.read_ref("lib", "r_unknown"));

  EXPECT_EQ(Outcome([&] { store.create_ref("lib", "", "transcript", locator, "h"); }),
            "invalid_argument: ref requires asset, layer and content hash");
  store.database().Exec("UPDATE refs SET locator='not json' WHERE ref='" + token + "'");
  EXPECT_EQ(Outcome([&] { store.read_ref("lib", token); }).substr(0, 12), "json error: ");
}

TEST_F(StateTest, ReferenceStoreLimit) {
  StateStore store = Open();
  std::string kept = store.create_ref("lib", "1", "visual", json::object(), "h");
  store.database().Exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<99998) "
      "INSERT INTO refs SELECT 'r_fill'||i,'lib','a'||i,'t','{}','h' FROM n");
  EXPECT_EQ(Int(store, "SELECT count(*) FROM refs"), 99999);
  EXPECT_EQ(Outcome([&] { store.create_ref("lib", "2", "visual", json::object(), "h"); }), "ok");  // 99,999 -> 100,000
  EXPECT_EQ(Outcome([&] { store.create_ref("lib", "3", "visual", json::object(), "h"); }),
            "temporarily_unavailable: The reference store reached its limit. Export or reset development state "
            "before creating more references.");
  EXPECT_EQ(store.create_ref("lib", "1", "visual", json::object(), "h"), kept);
}

class SnapshotTest : public StateTest {
 protected:
  NewSnapshot Snapshot(int items, std::uint64_t page_size, json arguments = json{{"limit", 10}, {"name", "x"}}) {
    NewSnapshot s{"lib", "local-owner", "find_files", std::move(arguments), {}, 7, UnixNow() + 3600, page_size};
    for (int i = 0; i < items; ++i) s.items.push_back(json{{"i", i}});
    return s;
  }
  CursorQuery Query(const std::string& token) {
    return CursorQuery{token, "lib", "local-owner", "find_files", std::nullopt, 7, UnixNow()};
  }
  static std::vector<int> Indexes(const Page& page) {
    std::vector<int> out;
    for (const auto& item : page.items) out.push_back(item["i"].get<int>());
    return out;
  }
};

TEST_F(SnapshotTest, PagesAndStableCursors) {
  StateStore store = Open();
  std::string first = store.create_snapshot(Snapshot(5, 2));
  EXPECT_TRUE(std::regex_match(first, std::regex("c_[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}")));
  Page p1 = store.read_page(Query(first));
  EXPECT_EQ(Indexes(p1), (std::vector<int>{0, 1}));
  ASSERT_TRUE(p1.next_cursor);
  Page p2 = store.read_page(Query(*p1.next_cursor));
  EXPECT_EQ(Indexes(p2), (std::vector<int>{2, 3}));
  ASSERT_TRUE(p2.next_cursor);
  Page p3 = store.read_page(Query(*p2.next_cursor));
  EXPECT_EQ(Indexes(p3), (std::vector<int>{4}));
  EXPECT_FALSE(p3.next_cursor);
  Page again = store.read_page(Query(first));
  EXPECT_EQ(Indexes(again), (std::vector<int>{0, 1}));
  EXPECT_EQ(again.next_cursor, p1.next_cursor);

  Page even = store.read_page(Query(*store.read_page(Query(store.create_snapshot(Snapshot(4, 2)))).next_cursor));
  EXPECT_EQ(Indexes(even), (std::vector<int>{2, 3}));
  EXPECT_FALSE(even.next_cursor);
  Page empty = store.read_page(Query(store.create_snapshot(Snapshot(0, 1))));
  EXPECT_TRUE(empty.items.empty());
  EXPECT_FALSE(empty.next_cursor);

  EXPECT_EQ(store.snapshot_arguments(Query(first)), (json{{"limit", 10}, {"name", "x"}}));
}

TEST_F(SnapshotTest, CreationBudgets) {
  StateStore store = Open();
  EXPECT_EQ(Outcome([&] { store.create_snapshot(Snapshot(1, 1)); }), "ok");
  EXPECT_EQ(Outcome([&] { store.create_snapshot(Snapshot(1, 200)); }), "ok");
  EXPECT_EQ(Outcome([&] { store.create_snapshot(Snapshot(1, 0)); }), "invalid_argument: page_size must be 1..200");
  EXPECT_EQ(Outcome([&] { store.create_snapshot(Snapshot(1, 201)); }), "invalid_argument: page_size must be 1..200");
  EXPECT_EQ(Outcome([&] { store.create_snapshot(Snapshot(1, 1, json::array())); }),
            "invalid_argument: snapshot requires an owner, tool and argument object");
  NewSnapshot no_owner = Snapshot(1, 1);
  no_owner.owner.clear();
  EXPECT_EQ(Outcome([&] { store.create_snapshot(no_owner); }),
            "invalid_argument: snapshot requires an owner, tool and argument object");

  // Arguments "{}" (2 bytes) and items ["..."] (n + 4 bytes) together at the 4 MiB budget.
  NewSnapshot big = Snapshot(0, 1, json::object());
  big.items.push_back(std::string(4194304 - 6, 'x'));
  EXPECT_EQ(Outcome([&] { store.create_snapshot(big); }), "ok");
  big.items[0] = std::string(4194304 - 5, 'x');
  EXPECT_EQ(Outcome([&] { store.create_snapshot(big); }), "invalid_argument: foundation snapshot exceeds 4 MiB budget");
}

TEST_F(SnapshotTest, AtMost256LiveSnapshots) {
  StateStore store = Open();
  store.create_snapshot(Snapshot(1, 1));
  std::int64_t future = UnixNow() + 3600;
  store.database().Exec("INSERT INTO query_snapshots SELECT query_id||i,library_id,owner,tool,arguments,"
                        "policy_revision,items," + std::to_string(future) + ",page_size FROM query_snapshots, "
                        "(WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<254) SELECT i FROM n)");
  EXPECT_EQ(Int(store, "SELECT count(*) FROM query_snapshots"), 255);
  EXPECT_EQ(Outcome([&] { store.create_snapshot(Snapshot(1, 1)); }), "ok");
  const char* kFull = "temporarily_unavailable: The cursor cache is full. Wait for old cursors to expire or narrow the query.";
  EXPECT_EQ(Outcome([&] { store.create_snapshot(Snapshot(1, 1)); }), kFull);
  EXPECT_EQ(Int(store, "SELECT count(*) FROM query_snapshots"), 256);
  // Expired snapshots are removed (with their cursors) by the next creation.
  store.database().Exec("UPDATE query_snapshots SET expires_at=1 WHERE rowid IN (SELECT rowid FROM query_snapshots LIMIT 3)");
  EXPECT_EQ(Outcome([&] { store.create_snapshot(Snapshot(1, 1)); }), "ok");
  EXPECT_EQ(Int(store, "SELECT count(*) FROM query_snapshots"), 254);
  EXPECT_EQ(Int(store, "SELECT count(*) FROM cursors c LEFT JOIN query_snapshots q USING(query_id) "
                       "WHERE q.query_id IS NULL"), 0);
}

TEST_F(SnapshotTest, CursorsAreBoundToTheirScope) {
  StateStore store = Open();
  NewSnapshot s = Snapshot(3, 1);
  std::string token = store.create_snapshot(s);
  const std::string kChanged = "scope_changed: query is no longer available";
  CursorQuery q = Query(token);
  q.policy_revision = 8;
  EXPECT_EQ(Outcome([&] { store.read_page(q); }), kChanged);
  q = Query(token);
  q.owner = "someone";
  EXPECT_EQ(Outcome([&] { store.read_page(q); }), kChanged);
  q = Query(token);
  q.tool = "search_moments";
  EXPECT_EQ(Outcome([&] { store.read_page(q); }), kChanged);
  q = Query(token);
  q.library_id = "other";
  EXPECT_EQ(Outcome([&] { store.snapshot_arguments(q); }), kChanged);
  q = Query(token);
  q.now = s.expires_at;
  EXPECT_EQ(Outcome([&] { store.read_page(q); }), kChanged);
  EXPECT_EQ(Outcome([&] { store.read_page(Query("c_unknown")); }), kChanged);
  q.now = s.expires_at - 1;
  EXPECT_EQ(Outcome([&] { store.read_page(q); }), "ok");
}

TEST_F(SnapshotTest, PolicyChangeInvalidatesCursors) {
  TempDir dir;
  std::string path = dir.file("policy.json");
  WriteFile(path, R"({"hidden_asset_ids":["a"]})");
  StateStore store = Open();
  NewSnapshot s = Snapshot(3, 1);
  s.policy_revision = policy::Policy::Load(path).Revision();
  std::string token = store.create_snapshot(s);
  CursorQuery q = Query(token);
  q.policy_revision = policy::Policy::Load(path).Revision();
  EXPECT_EQ(Outcome([&] { store.read_page(q); }), "ok");
  WriteFile(path, R"({"hidden_asset_ids":["a","b"]})");
  q.policy_revision = policy::Policy::Load(path).Revision();
  EXPECT_EQ(Outcome([&] { store.read_page(q); }), "scope_changed: query is no longer available");
}

TEST_F(SnapshotTest, FollowUpArgumentsMayOnlyRepeatTheFirstCall) {
  StateStore store = Open();
  std::string token = store.create_snapshot(Snapshot(3, 1));
  const std::string kDiffer = "invalid_argument: cursor parameters differ from original query";
  struct Case {
    json arguments;
    std::string outcome;
  };
  const Case cases[] = {
      {json::parse(R"({"limit":10,"name":"x"})"), "ok"},
      {json::parse(R"({"name":"x"})"), "ok"},
      {json::object(), "ok"},
      {json::parse(R"({"limit":20})"), kDiffer},
      {json::parse(R"({"limit":10.0})"), kDiffer},
      {json::parse(R"({"limit":10,"sort":"name"})"), kDiffer},
      {json::array(), "invalid_argument: arguments must be an object"},
  };
  for (const auto& c : cases) {
    CursorQuery q = Query(token);
    q.arguments = c.arguments;
    EXPECT_EQ(Outcome([&] { store.read_page(q); }), c.outcome) << c.arguments.dump();
  }
}

TEST_F(StateTest, AuditKeepsTheNewest10000) {
  StateStore store = Open();
  store.database().Exec("BEGIN");
  for (int i = 0; i < 10001; ++i) store.audit("find_files", {}, std::nullopt);
  store.database().Exec("COMMIT");
  store.audit("read_content", {"12", "7"}, std::string("scope_changed"));
  EXPECT_EQ(Int(store, "SELECT count(*) FROM audit"), 10000);
  EXPECT_EQ(Int(store, "SELECT min(id) FROM audit"), 3);
  EXPECT_EQ(Int(store, "SELECT count(*) FROM audit WHERE asset_ids='[]' AND error_code IS NULL"), 9999);
  EXPECT_EQ(Int(store, "SELECT count(*) FROM audit WHERE asset_ids='[\"12\",\"7\"]' AND error_code='scope_changed'"),
            1);
}

TEST_F(StateTest, ExportCache) {
  StateStore store = Open();
  EXPECT_FALSE(store.load_export("lib", "1"));
  for (int i = 1; i <= 17; ++i) store.save_export("lib", std::to_string(i), "g", json{{"n", i}});
  EXPECT_EQ(Int(store, "SELECT count(*) FROM legacy_exports"), 16);
  EXPECT_FALSE(store.load_export("lib", "1"));
  store.save_export("lib", "5", "g2", json{{"n", 50}});
  auto cached = store.load_export("lib", "5");
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached->guard, "g2");
  EXPECT_EQ(cached->body, (json{{"n", 50}}));
  EXPECT_EQ(Int(store, "SELECT count(*) FROM legacy_exports WHERE asset_id='5'"), 1);
  store.delete_export("lib", "5");
  store.delete_export("lib", "5");
  EXPECT_FALSE(store.load_export("lib", "5"));

  EXPECT_EQ(Outcome([&] { store.save_export("lib", "big", "g", std::string(8388606, 'x')); }), "ok");
  EXPECT_EQ(Outcome([&] { store.save_export("lib", "big2", "g", std::string(8388607, 'x')); }),
            "temporarily_unavailable: Transcript cache exceeds 8 MiB");
  EXPECT_FALSE(store.load_export("lib", "big2"));

  EXPECT_EQ(Outcome([&] { export_legacy_transcript(store, "lib", 42, json::array(), "old", [] { return "new"; }); }),
            "temporarily_unavailable: Transcript changed during export; retry");
  EXPECT_FALSE(store.load_export("lib", "42"));
  export_legacy_transcript(store, "lib", 42, json::array(), "same", [] { return "same"; });
  EXPECT_EQ(store.load_export("lib", "42")->guard, "same");
}

}  // namespace
}  // namespace zelkor::mcp::state
