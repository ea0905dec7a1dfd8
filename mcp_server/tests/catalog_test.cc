// The scoped library catalog over real SQLite libraries made by the shared generator: what the
// policy and the library's own rules let through, the row budget, the people scope, one
// consistent state under a concurrent writer, and the signature that guards stored pages; the
// lookups, orders and metadata readers the tools use.
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <sqlite3.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "mcp_server/catalog/catalog.h"
#include "mcp_server/catalog/library_rows.h"
#include "mcp_server/catalog/people_scope.h"
#include "mcp_server/common/error.h"
#include "mcp_server/common/random_token.h"
#include "mcp_server/config/config.h"
#include "mcp_server/content/metadata.h"
#include "mcp_server/execution/execution.h"
#include "mcp_server/library/library_reader.h"
#include "mcp_server/policy/policy.h"
#include "mcp_server/state/state_store.h"
#include "support/library_db.h"
#include "support/test_support.h"

namespace zelkor::mcp::catalog {
namespace {

using nlohmann::json;
using zelkor::testing::LibraryDb;

class CatalogTest : public ::testing::Test {
 protected:
  void SetUp() override { config_.timezone = date::locate_zone("Europe/Berlin"); }

  // A library with the full schema (or the given one) at a fresh path.
  LibraryDb& Library(const LibraryDb::CatalogSchema& schema = {}) {
    db_ = std::make_unique<LibraryDb>(dir_.file("zelkor" + std::to_string(++libraries_) + ".sqlite"),
                                      LibraryDb::Index::kNone);
    db_->CreateCatalogTables(schema);
    config_.library_db = db_->path();
    return *db_;
  }
  Catalog Load(const policy::Policy& policy = {}, const PeopleScope& scope = PeopleScope::All()) {
    return Catalog::load_scoped(config_, policy, scope);
  }
  // The kind and text of the error a load throws, or "ok".
  std::string LoadError(const policy::Policy& policy = {}) {
    try {
      Load(policy);
    } catch (const Error& e) {
      return std::to_string(static_cast<int>(e.kind())) + " " + e.text();
    }
    return "ok";
  }

  // /lib (1), /lib/a (2), /lib/old removed (3) and added again (4); collection 3 of type 4 and
  // collection 5 of another type; files in each, a hidden one, and people.
  void Fixture() {
    Library().Exec(R"sql(
      INSERT INTO folder(id, parentId, name, path, deleted_at) VALUES
        (1, NULL, 'lib', '/lib', NULL), (2, 1, 'a', '/lib/a', NULL), (3, 1, 'old', '/lib/old', '2024-01-01'),
        (4, 1, 'old', '/lib/old', NULL);
      INSERT INTO asset(id, assetType, duration, meta) VALUES
        (10, 'video', 61000, '{"format":{"tags":{"com.apple.quicktime.make":"A","com.apple.quicktime.model":"B",
          "com.apple.quicktime.creationdate":"2024-03-01T10:00:00+0100"}},"z":1,"a":2}'),
        (11, 'word', 12.5, NULL), (12, 'Word', NULL, '5'), (13, 'audio', 5, NULL), (14, NULL, 7, NULL);
      INSERT INTO file(id, assetId, folderId, path, name, created_at, asrTaskId) VALUES
        (100, 10, 2, '/lib/a/x.mov', 'X', '2024-05-01 08:00:00', 77),
        (101, 11, 3, '/lib/old/y.doc', 'Y', 'not a time', NULL),
        (102, 12, 4, '/lib/old/z.doc', 'Z', '2024-05-01T08:00:00.250Z', NULL),
        (103, 13, 2, '/lib/a/hidden.m4a', 'H', NULL, NULL),
        (104, 14, NULL, '/elsewhere/w', 'W', NULL, NULL);
      INSERT INTO collection(id, name, type) VALUES (3, 'Trips', 4), (5, 'Smart', 2);
      INSERT INTO collection_item(assetId, collectionId) VALUES (10, 3), (10, 5), (12, 3);
      INSERT INTO project(id, fileId, source) VALUES (1, 100, 'recording'), (2, 100, 'internet'), (3, 102, 'other');
      INSERT INTO download_items(id, title) VALUES (1, 'Talk'), (2, ' Talk ');
      INSERT INTO project_download_item(project_id, download_item_id) VALUES (2, 1), (2, 2);
      INSERT INTO person(id, person_id, first_name, last_name) VALUES (7, 'ada', 'Ada', NULL), (8, 'bo', 'Bo', 'B');
      INSERT INTO person_alias(person_id, alias) VALUES ('ada', 'Countess'), ('ada', 'A.L.');
      INSERT INTO voice(id, person_id) VALUES (1, 7), (2, 8);
      INSERT INTO face(id, person_id) VALUES (1, 7);
      INSERT INTO clip(asset_id, voice_id, face_id, start, end) VALUES
        (10, 1, NULL, 0, 1000), (10, NULL, 1, 500, 900), (13, 2, NULL, 0, 10);
    )sql");
  }

  zelkor::testing::TempDir dir_;
  int libraries_ = 0;
  std::unique_ptr<LibraryDb> db_;
  config::ValidatedConfig config_;
};

TEST_F(CatalogTest, LoadKeepsWhatThePolicyAndTheFolderRulesLetThrough) {
  Fixture();
  policy::Policy policy;
  policy.hidden_asset_ids = {"13"};
  const Catalog c = Load(policy);

  std::vector<std::string> collections;
  for (const Collection& col : c.collections) collections.push_back(col.id + ":" + col.kind + ":" + col.name);
  EXPECT_EQ(collections, (std::vector<std::string>{"col_3:collection:Trips", "fld_1:folder:lib", "fld_2:folder:a",
                                                   "fld_4:folder:old", "source:meetings:source:Meetings",
                                                   "source:downloads:source:Downloads"}));
  ASSERT_EQ(c.files.size(), 3u);  // y.doc lies in the removed folder, hidden.m4a is hidden
  EXPECT_EQ(c.files[0].path, "/elsewhere/w");  // by path
  EXPECT_EQ(c.files[0].media_type, "unknown");
  const FileRecord& x = c.files[1];
  EXPECT_EQ(x.path, "/lib/a/x.mov");
  EXPECT_EQ(x.id, "10");
  EXPECT_EQ(x.title, "Talk");
  EXPECT_EQ(x.media_type, "video");
  EXPECT_EQ(x.duration_ms, 61000);
  EXPECT_EQ(x.added, "2024-05-01T10:00:00+02:00");
  EXPECT_EQ(x.recorded, "2024-03-01T10:00:00+01:00");
  EXPECT_EQ(x.recorded_timezone, "source");
  EXPECT_EQ(x.asr_task, 77);
  EXPECT_EQ(x.collections, (std::vector<std::string>{"col_3", "fld_1", "fld_2", "source:downloads", "source:meetings"}));
  const FileRecord& z = c.files[2];
  EXPECT_EQ(z.path, "/lib/old/z.doc");
  EXPECT_EQ(z.media_type, "Word");
  EXPECT_EQ(z.meta, json(5));
  EXPECT_EQ(z.added, "2024-05-01T10:00:00.250+02:00");
  EXPECT_FALSE(z.title);
  EXPECT_EQ(z.collections, (std::vector<std::string>{"col_3", "fld_1", "fld_4"}));

  ASSERT_EQ(c.links.size(), 2u);  // the hidden file's clip is gone, and with it person 8
  EXPECT_EQ(c.links[0].via, "speaks");
  EXPECT_EQ(c.links[1].via, "appears");
  ASSERT_EQ(c.people.size(), 1u);
  EXPECT_EQ(c.people[0].name, "Ada");
  EXPECT_EQ(c.people[0].aliases, (std::vector<std::string>{"A.L.", "Countess"}));
  EXPECT_TRUE(c.source_collections_supported);
}

TEST_F(CatalogTest, AllowedCollectionsNarrowFilesAndTheCollectionList) {
  Fixture();
  policy::Policy policy;
  policy.allowed_collections = std::vector<std::string>{"source:meetings"};
  const Catalog c = Load(policy);
  ASSERT_EQ(c.files.size(), 1u);
  EXPECT_EQ(c.files[0].file_id, 100);  // the only file from a recording
  std::vector<std::string> ids;
  for (const Collection& col : c.collections) ids.push_back(col.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"col_3", "fld_1", "fld_2", "source:meetings", "source:downloads"}));

  policy.allowed_collections = std::vector<std::string>{};
  EXPECT_TRUE(Load(policy).files.empty());
  policy.allowed_collections = std::vector<std::string>{"col_5"};  // not of the listed type
  EXPECT_EQ(LoadError(policy), std::to_string(static_cast<int>(ErrorKind::kPermission)) +
                                   " Update the access policy: an allowed collection is no longer available.");
}

TEST_F(CatalogTest, OlderSchemasUseTheirVariants) {
  LibraryDb::CatalogSchema schema;
  schema.collection_type = false;
  schema.projects = false;
  schema.file_folder_id = false;
  schema.folder_parent_id = false;
  Library(schema).Exec(
      "INSERT INTO collection(id, name) VALUES (3, 'A'), (5, 'B');"
      "INSERT INTO folder(id, name, path, deleted_at) VALUES (1, 'old', '/old', 'x');"
      "INSERT INTO asset(id, assetType) VALUES (1, 'audio'), (2, 'audio');"
      "INSERT INTO file(id, assetId, path, name) VALUES (1, 1, '/old/a', 'a'), (2, 2, '/new/b', 'b');");
  const Catalog c = Load();
  EXPECT_EQ(c.collections.size(), 2u);  // both collections, no sources
  EXPECT_FALSE(c.source_collections_supported);
  ASSERT_EQ(c.files.size(), 1u);  // without folder ids a removed folder's files cannot come back
  EXPECT_EQ(c.files[0].path, "/new/b");
  policy::Policy policy;
  policy.allowed_collections = std::vector<std::string>{"source:meetings"};
  EXPECT_NE(LoadError(policy).find("no longer available"), std::string::npos);
}

TEST_F(CatalogTest, PeopleScopes) {
  Fixture();
  EXPECT_EQ(Load({}, PeopleScope::Assets({"10"})).links.size(), 2u);
  EXPECT_EQ(Load({}, PeopleScope::Matching("talk")).links.size(), 2u);  // by download title
  EXPECT_EQ(Load({}, PeopleScope::Matching("hidden")).links.size(), 1u);
  const Catalog none = Load({}, PeopleScope::Matching("nothing matches"));
  EXPECT_TRUE(none.links.empty());
  EXPECT_TRUE(none.people.empty());
  EXPECT_EQ(none.files.size(), 4u);

  // An empty asset list runs no people query at all: a library without those tables loads.
  LibraryDb::CatalogSchema schema;
  schema.people = false;
  Library(schema).Exec("INSERT INTO asset(id, assetType) VALUES (1, 'audio');"
                       "INSERT INTO file(id, assetId, path, name) VALUES (1, 1, '/a', 'a');");
  EXPECT_EQ(Load({}, PeopleScope::Assets({})).files.size(), 1u);
  EXPECT_NE(LoadError().find("no such table"), std::string::npos);
}

TEST_F(CatalogTest, RowBudgetInvalidMetadataAndMissingLibrary) {
  Library().Exec(
      "INSERT INTO asset(id, assetType) VALUES (1, 'audio');"
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 50000)"
      " INSERT INTO file(id, assetId, path, name) SELECT i, 1, '/f/' || i, 'f' FROM n;");
  EXPECT_EQ(Load().files.size(), 50000u);
  db_->Exec("INSERT INTO file(id, assetId, path, name) VALUES (50001, 1, '/f/x', 'x');");
  EXPECT_EQ(LoadError(), std::to_string(static_cast<int>(ErrorKind::kTemporary)) +
                             " Narrow the library or scope; the source snapshot exceeds the current 50,000-row budget.");

  Library().Exec("INSERT INTO asset(id, assetType, meta) VALUES (1, 'audio', '{\"a\":1} x');"
                 "INSERT INTO file(id, assetId, path, name) VALUES (1, 1, '/a', 'a');");
  EXPECT_EQ(LoadError(), std::to_string(static_cast<int>(ErrorKind::kTemporary)) +
                             " Stored media metadata is invalid; repair it in Zelkor and retry.");

  config_.library_db = dir_.file("missing.sqlite");
  EXPECT_EQ(LoadError().rfind(std::to_string(static_cast<int>(ErrorKind::kSqlite)), 0), 0u);
  EXPECT_FALSE(std::filesystem::exists(config_.library_db));
}

// A second process commits a file and its collection membership together, again and again, into
// a WAL library while catalogs load: every catalog sees both or neither, and the loads never
// write the library.
TEST_F(CatalogTest, AConcurrentWriterIsNeverSeenHalf) {
  Library().Exec("PRAGMA journal_mode=WAL; INSERT INTO collection(id, name, type) VALUES (1, 'c', 4);");
  const std::string script =
      "import sqlite3, sys\n"
      "db = sqlite3.connect(sys.argv[1], timeout=10, isolation_level=None)\n"
      "for i in range(1, 301):\n"
      "    db.execute('BEGIN IMMEDIATE')\n"
      "    db.execute('INSERT INTO asset(id, assetType) VALUES (?, \"audio\")', (i,))\n"
      "    db.execute('INSERT INTO file(id, assetId, path, name) VALUES (?, ?, ?, \"f\")', (i, i, '/f/%d' % i))\n"
      "    db.execute('INSERT INTO collection_item(assetId, collectionId) VALUES (?, 1)', (i,))\n"
      "    db.execute('COMMIT')\n";
  auto writer = zelkor::testing::Process::Start(ZELKOR_SYSTEM_PYTHON, {"-c", script, db_->path()});
  int loads = 0;
  for (bool done = false; !done; ++loads) {
    done = !writer->running();
    for (const FileRecord& f : Load().files) {
      ASSERT_EQ(f.collections, (std::vector<std::string>{"col_1"})) << f.path;
    }
  }
  EXPECT_EQ(writer->Wait(std::chrono::seconds(60)), 0) << writer->AllOutput();
  EXPECT_EQ(Load().files.size(), 300u);
  EXPECT_GT(loads, 1);

  // Loading changes nothing in the library file.
  const std::string before = zelkor::testing::ReadFile(db_->path());
  Load();
  EXPECT_EQ(zelkor::testing::ReadFile(db_->path()), before);
}

TEST_F(CatalogTest, SignaturesFollowWhatTheCallerCouldSee) {
  LibraryDb::CatalogSchema no_sources;
  no_sources.projects = false;
  Library(no_sources);
  std::string empty = R"({"files":[],"collections":[],"people":[],"links":[],"source_collections_supported":false})";
  unsigned char digest[32];
  SHA256(reinterpret_cast<const unsigned char*>(empty.data()), empty.size(), digest);
  const Catalog none = Load();
  EXPECT_EQ(none.signature(), HexLower(digest, 32));

  Fixture();
  auto restricted = [&] { return Load().restricted({102}).signature(); };
  const std::string base = restricted();
  EXPECT_EQ(Load().restricted({102}).files.size(), 1u);
  db_->Exec("UPDATE file SET name = 'renamed' WHERE id = 100");  // outside the set
  EXPECT_EQ(restricted(), base);
  db_->Exec("UPDATE asset SET meta = '5.0' WHERE id = 12");  // the same number written otherwise
  EXPECT_NE(restricted(), base);
  db_->Exec("UPDATE asset SET meta = '5' WHERE id = 12");
  EXPECT_EQ(restricted(), base);
  db_->Exec("INSERT INTO clip(asset_id, voice_id, start, end) VALUES (10, 1, 5, 6)");  // outside the set
  EXPECT_EQ(restricted(), base);
  db_->Exec("INSERT INTO clip(asset_id, voice_id, start, end) VALUES (12, 1, 5, 6)");
  const std::string with_clip = restricted();
  EXPECT_NE(with_clip, base);
  db_->Exec("UPDATE folder SET name = 'other' WHERE id = 2");
  EXPECT_NE(restricted(), with_clip);

  const std::string full = Load().signature();
  db_->Exec(R"(UPDATE asset SET meta = '{"a":2,"z":1,"format":{"tags":{"com.apple.quicktime.model":"B",)"
            R"("com.apple.quicktime.creationdate":"2024-03-01T10:00:00+0100","com.apple.quicktime.make":"A"}}}' WHERE id = 10)");
  EXPECT_EQ(Load().signature(), full);  // metadata keys are written sorted
}

TEST_F(CatalogTest, InspectionNamesTheFirstMissingColumn) {
  Library().Exec("PRAGMA journal_mode=WAL");
  config_.library_id = "lib-1";
  auto reader = library::LibraryReader::open(config_);
  const state::StateStatus status = reader.inspect(config_);
  EXPECT_EQ(status.library_id, "lib-1");
  EXPECT_EQ(status.journal_mode, "wal");
  EXPECT_EQ(status.schema_checked, (std::vector<std::string>{"asset", "file", "folder", "collection", "collection_item",
                                                             "person", "person_alias", "voice", "face", "clip"}));
  EXPECT_EQ(status.stage, "M0-foundation");
  EXPECT_FALSE(status.media_tools_ready);
  EXPECT_THROW(reader.connection().Exec("INSERT INTO folder(id) VALUES (1)"), Error);  // query_only

  auto missing = [&](const std::string& sql) {
    Library().Exec(sql);
    try {
      library::LibraryReader::open(config_).inspect(config_);
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), ErrorKind::kUnsupportedSchema);
      return e.text();
    }
    return std::string("complete");
  };
  // The report's own columns first, in its order, even when later tables lack more.
  EXPECT_EQ(missing("ALTER TABLE file RENAME COLUMN assetId TO asset_id; DROP TABLE clip;"), "missing file.assetId");
  EXPECT_EQ(missing("DROP TABLE clip;"), "missing clip.asset_id");
  // Then what the catalog reads without probing.
  EXPECT_EQ(missing("ALTER TABLE asset DROP COLUMN meta;"), "missing asset.meta");
  EXPECT_EQ(missing("ALTER TABLE clip DROP COLUMN end;"), "missing clip.end");
  EXPECT_EQ(missing("ALTER TABLE asset ADD COLUMN extra TEXT; CREATE TABLE other(x);"), "complete");

  config_.library_db = dir_.file("absent.sqlite");
  EXPECT_THROW(library::LibraryReader::open(config_), Error);
  EXPECT_FALSE(std::filesystem::exists(config_.library_db));
}

TEST_F(CatalogTest, PeopleScopeFollowsTheToolAndItsArguments) {
  config_.library_id = "lib";
  config_.source_identity = std::string(64, 'a');
  config_.state_db = dir_.file("state/state.sqlite");
  state::StateStore store = state::StateStore::Open(config_);
  const std::string ref = store.create_ref("lib", "42", "transcript", json{{"file_id", 1}}, "h");
  auto scope = [&](const char* tool, const char* arguments) {
    const PeopleScope s = people_scope(store, "lib", tool, json::parse(arguments));
    std::string out = s.kind == PeopleScope::Kind::kAll ? "all" : s.kind == PeopleScope::Kind::kAssets ? "assets:" : "matching:";
    for (const auto& a : s.assets) out += a + ",";
    return out + s.matching;
  };
  EXPECT_EQ(scope("find_files", R"({"entities":["p_1"],"include":["media"]})"), "all");
  EXPECT_EQ(scope("find_files", R"({"include":["people"],"scope":{"files":["a",1,"b"]},"name":"x"})"), "assets:a,b,");
  EXPECT_EQ(scope("find_files", R"({"include":["people"],"name":"Straße"})"), "matching:straße");
  EXPECT_EQ(scope("find_files", R"({"include":["people"],"name":""})"), "all");
  EXPECT_EQ(scope("find_files", R"({"include":["media"],"scope":{"files":["a"]}})"), "assets:");
  EXPECT_EQ(scope("read_content", (R"({"file_ids":["7"],"refs":[")" + ref + R"("]})").c_str()), "assets:7,");
  EXPECT_EQ(scope("read_content", (R"({"refs":["unknown",")" + ref + R"("]})").c_str()), "assets:42,");
  EXPECT_EQ(scope("read_content", R"({"refs":"not a list"})"), "assets:");
  EXPECT_EQ(scope("search_moments", R"({"entities":null})"), "assets:");
  EXPECT_EQ(scope("search_moments", R"({"entities":[]})"), "all");
  EXPECT_EQ(scope("legacy_list_collections", "{}"), "assets:");
  EXPECT_EQ(scope("find_entities", "[]"), "all");
  json refs = json::array();
  for (int i = 0; i < 101; ++i) refs.push_back("r");
  try {
    people_scope(store, "lib", "read_content", json{{"refs", refs}});
    ADD_FAILURE() << "101 refs accepted";
  } catch (const Error& e) {
    EXPECT_EQ(e.text(), "read_content accepts at most 100 refs");
  }
}

TEST(CatalogLookups, PeopleTalkTimeReferencesAndMatches) {
  Catalog c;
  c.people = {{7, "p_9", "Ada", {}}, {9, "", "", {}}};
  c.links = {{"a", 7, "speaks", 0, 1000}, {"a", 7, "speaks", 500, 1500}, {"a", 7, "speaks", 3000, 3100},
             {"a", 7, "appears", 0, 10},  {"b", 9, "speaks", -50, 20}};
  const auto people = c.people_for("a", true);
  ASSERT_EQ(people.size(), 1u);
  EXPECT_EQ(people[0], json::parse(R"({"ref":"p_7","name":"Ada","role":["on_screen","speaker"],
                                        "identity":"candidate","talk_time":1600})"));
  EXPECT_EQ(c.people_for("b", false)[0]["name"], "Person 9");
  EXPECT_EQ(c.people_for("b", false)[0]["talk_time"], 20);
  EXPECT_EQ(c.matched("a", {7, 9}), (std::vector<json>{{{"ref", "p_7"}, {"via", "appears"}},
                                                        {{"ref", "p_7"}, {"via", "speaks"}}}));
  EXPECT_EQ(c.person_id("p_9"), 7);  // the legacy id of person 7 comes first
  EXPECT_EQ(c.person_id("p_7"), 7);
  EXPECT_FALSE(c.person_id(""));
  EXPECT_FALSE(c.person_id("P_7"));
}

TEST(LibraryRows, CollectionsFoldersPeopleAndPartialFolders) {
  const auto collections = parse_collection_row(
      {json{{"id", 3}, {"name", "A"}}, json{{"id", 4}, {"name", nullptr}}, json{{"id", 2.5}}, json("x")});
  std::vector<std::string> ids;
  for (const Collection& c : collections) ids.push_back(c.id + "/" + c.name);
  EXPECT_EQ(ids, (std::vector<std::string>{"col_3/A", "col_4/", "col_0/", "col_0/"}));
  const std::vector<json> folders = {json{{"deleted", nullptr}, {"path", "/a"}}, json{{"deleted", "t"}, {"path", "/b"}},
                                     json{{"deleted", 0}, {"path", "/c"}}, json{{"deleted", "t"}, {"path", nullptr}}};
  EXPECT_EQ(deleted_folder_paths(folders), (std::vector<std::string_view>{"/b", "/c"}));

  const std::vector<json> people = {json{{"id", 7}, {"legacy", ""}, {"first", " Ada"}, {"last", ""}},
                                    json{{"id", 8}, {"legacy", "b"}, {"first", "Bo"}}};
  const std::vector<json> aliases = {json{{"person", ""}, {"alias", "none"}}, json{{"person", "b"}, {"alias", 5}}};
  const auto persons = parse_person_rows(people, {{"1", 7, "speaks", 0, 1}}, aliases);
  ASSERT_EQ(persons.size(), 1u);  // person 8 appears nowhere
  EXPECT_EQ(persons[0].name, "Ada");
  EXPECT_TRUE(persons[0].aliases.empty());
  EXPECT_EQ(aliases_of(aliases, "b"), (std::vector<std::string>{""}));

  auto folder = [](const char* path, const char* match) { return json{{"kind", "folder"}, {"path", path}, {"match", match}}; };
  const std::vector<json> items = {folder("/A", "full"), folder("/A/B", "full"), folder("/A/B/C", "partial"),
                                   folder("/AB", "partial"), json{{"kind", "collection"}, {"match", "partial"}}};
  EXPECT_EQ(pair_partial_folders(items),
            (std::vector<std::optional<std::size_t>>{std::nullopt, std::nullopt, 0, std::nullopt, std::nullopt}));
  auto [ctx, cancel] = go::WithCancel(go::Context());
  cancel();
  EXPECT_THROW(execution::scoped_until(ctx, execution::Clock::now() + std::chrono::hours(1),
                                       [&] { return pair_partial_folders(items); }),
               Error);
}

TEST(CatalogLookups, RelativeUnder) {
  const struct {
    const char* root;
    const char* path;
    std::optional<std::string> want;
  } cases[] = {{"/lib/", "/lib/a", "a"},  {"/lib", "/lib", ""},        {"/lib", "/library", std::nullopt},
               {"/", "/x/y", "x/y"},      {"/lib/a", "/lib/ab", std::nullopt}, {"/lib", "/lib/", ""},
               {"/lib", "/lib/a/", "a/"}, {"", "/x", "x"}};
  for (const auto& c : cases) EXPECT_EQ(relative_under(c.root, c.path), c.want) << c.root << " " << c.path;
}

TEST(CatalogLookups, FileOrdersAndTheTimeWindow) {
  const auto* zone = date::locate_zone("UTC");
  auto file = [](std::string id, std::optional<std::string> recorded, std::string name) {
    FileRecord f;
    f.id = std::move(id);
    f.recorded = std::move(recorded);
    f.name = std::move(name);
    f.path = "/" + f.name;
    return f;
  };
  std::vector<FileRecord> files = {file("4", std::nullopt, "b"), file("3", "garbage", "B"),
                                   file("2", "2024-01-02T00:00:00Z", "a"), file("1", "2024-01-01T00:00:00Z", "c"),
                                   file("0", std::nullopt, "d")};
  auto ids = [](const std::vector<FileRecord>& fs) {
    std::string out;
    for (const auto& f : fs) out += f.id;
    return out;
  };
  sort_files(files, "recorded_desc", zone);
  EXPECT_EQ(ids(files), "21304");  // unreadable is earliest; files without a time last, by id
  sort_files(files, "recorded", zone);
  EXPECT_EQ(ids(files), "31204");
  sort_files(files, "name", zone);
  EXPECT_EQ(ids(files), "23410");  // "b" and "B" tie, then by id
  sort_files(files, "unknown", zone);
  EXPECT_EQ(ids(files), "32410");  // by path, byte order

  std::uint64_t unevaluated = 0;
  const Instant after = ParseTime("2024-01-01T00:00:00Z", zone), before = ParseTime("2024-01-02T00:00:00Z", zone);
  int kept = 0;
  for (const auto& f : files) kept += time_window_keeps(f, "recorded", after, before, zone, &unevaluated);
  EXPECT_EQ(kept, 1);
  EXPECT_EQ(unevaluated, 3u);
  unevaluated = 0;
  EXPECT_FALSE(time_window_keeps(files[0], "recorded", after, after, zone, &unevaluated));

  std::vector<json> values = {json{{"b", 1}, {"a", 2}}, json(1), json("x"), json{{"a", 1}}};
  sort_json_values(values);
  EXPECT_EQ(values, (std::vector<json>{json("x"), json(1), json{{"a", 1}}, json{{"a", 2}, {"b", 1}}}));

  EXPECT_EQ(format_time(ParseTime("2024-05-01T08:00:00.000001Z", zone), date::locate_zone("America/New_York")),
            "2024-05-01T04:00:00.000001-04:00");
  EXPECT_EQ(format_time(ParseTime("2024-05-01T08:00:00.123456789Z", zone), zone), "2024-05-01T08:00:00.123456789+00:00");
}

TEST(MediaMetadata, LanguagesRecordedTimesAndMatchingRows) {
  const struct {
    const char* in;
    std::optional<std::string> want;
  } languages[] = {{" zh-hans-cn ", "zh-Hans-CN"}, {"EN", "en"},   {"es-419", "es-419"},    {"mis", "mis"},
                   {"en_US", std::nullopt},        {"english", std::nullopt}, {"e", std::nullopt},
                   {"und", std::nullopt},          {"en-", std::nullopt},     {"en-US-x-abc", std::nullopt},
                   {"zh-Hans-CN-x", std::nullopt}};
  for (const auto& l : languages) EXPECT_EQ(metadata::normalize_language(l.in), l.want) << l.in;
  EXPECT_EQ(metadata::transcript_language(json::parse(R"([{"language":"en"},{"language":"EN"},{}])")), "en");
  EXPECT_FALSE(metadata::transcript_language(json::parse(R"([{"language":"en"},{"language":"fr"}])")));
  EXPECT_FALSE(metadata::transcript_language(json::parse(R"({"language":5})")));

  const auto* berlin = date::locate_zone("Europe/Berlin");
  auto probe = [](const char* model, const char* created) {
    return json{{"format", {{"tags", {{"com.apple.quicktime.make", "Maker"}, {"com.apple.quicktime.model", model},
                                      {"com.apple.quicktime.creationdate", created}}}}}};
  };
  auto source = metadata::parse_recorded_time(probe("M", "2024-03-01T10:00:00+0100"), berlin);
  ASSERT_TRUE(source);
  EXPECT_EQ(source->time, "2024-03-01T10:00:00+01:00");
  EXPECT_EQ(source->basis, "source");
  auto assumed = metadata::parse_recorded_time(probe("M", "2024-03-01 10:00:00"), berlin);
  ASSERT_TRUE(assumed);
  EXPECT_EQ(assumed->time, "2024-03-01T10:00:00+01:00");
  EXPECT_EQ(assumed->basis, "assumed");
  EXPECT_FALSE(metadata::parse_recorded_time(probe("  ", "2024-03-01 10:00:00"), berlin));
  EXPECT_FALSE(metadata::parse_recorded_time(probe("M", "2024-03-31 02:30:00"), berlin));  // skipped hour
  EXPECT_FALSE(metadata::parse_recorded_time(json(5), berlin));

  const std::vector<json> rows = {json{{"id", "1"}, {"file_id", 1}, {"name", "Beach Day.mov"}, {"path", "/x"}},
                                  json{{"id", "2"}, {"file_id", 2}, {"name", 3}, {"path", "/BEACH/a"}},
                                  json{{"id", "3"}, {"file_id", 3}, {"name", "n"}, {"path", "/p"}},
                                  json(7),
                                  json{{"id", 4}, {"file_id", 4}, {"name", "other"}, {"path", "/q"}}};
  const metadata::DownloadTitles titles = {{3, {"Beaches of Nice"}}, {4, {"beach", "Beach 2"}}};
  EXPECT_EQ(metadata::matching_ids(rows, titles, "beach"), (std::vector<std::string>{"1", "2", "3"}));
  EXPECT_EQ(metadata::matching_ids(rows, titles, "").size(), 4u);
}

}  // namespace
}  // namespace zelkor::mcp::catalog
