// The native search functions on real SQLite files whose indexes sqlite-vss wrote, checked
// against Debian's faiss reading the same blob; argument and index errors; the per-connection
// cache; interruption; and crafted index blobs.
#include "engine/functions/sqlite-vss/vector_search.h"

#include <faiss/IndexFlat.h>
#include <faiss/IndexHNSW.h>
#include <faiss/IndexIDMap.h>
#include <faiss/impl/io.h>
#include <faiss/index_io.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <cstring>
#include <functional>
#include <variant>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace {

using engine::functions::vss::RegisterVectorExtensions;

struct Db {
  sqlite3* db = nullptr;
  explicit Db(const std::string& path) {
    EXPECT_FALSE(RegisterVectorExtensions()) << RegisterVectorExtensions().Text();
    EXPECT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK) << sqlite3_errmsg(db);
  }
  ~Db() { sqlite3_close(db); }
  void Exec(const std::string& sql) {
    char* err = nullptr;
    int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err);
    ASSERT_EQ(rc, SQLITE_OK) << sql << ": " << (err ? err : "");
    sqlite3_free(err);
  }
  // Runs `sql` with text, blob and integer parameters; returns the first column of the
  // first row, or nullopt with the message and result code.
  using Param = std::variant<std::string, std::vector<float>, int64_t, std::vector<uint8_t>>;
  std::optional<std::string> Query(const std::string& sql, const std::vector<Param>& params, std::string* error = nullptr,
                                   int* code = nullptr) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
      if (error) *error = sqlite3_errmsg(db);
      if (code) *code = sqlite3_errcode(db);
      return std::nullopt;
    }
    for (size_t i = 0; i < params.size(); ++i) {
      int at = static_cast<int>(i + 1);
      if (auto* s = std::get_if<std::string>(&params[i])) sqlite3_bind_text(stmt, at, s->data(), s->size(), SQLITE_TRANSIENT);
      if (auto* v = std::get_if<std::vector<float>>(&params[i])) sqlite3_bind_blob(stmt, at, v->data(), v->size() * 4, SQLITE_TRANSIENT);
      if (auto* n = std::get_if<int64_t>(&params[i])) sqlite3_bind_int64(stmt, at, *n);
      if (auto* b = std::get_if<std::vector<uint8_t>>(&params[i])) sqlite3_bind_blob(stmt, at, b->data(), b->size(), SQLITE_TRANSIENT);
    }
    std::optional<std::string> out;
    int rc = sqlite3_step(stmt);
    if (rc == SQLITE_ROW) {
      const unsigned char* text = sqlite3_column_text(stmt, 0);
      out = text ? reinterpret_cast<const char*>(text) : "";
    } else {
      if (error) *error = sqlite3_errmsg(db);
      if (code) *code = rc;
    }
    sqlite3_finalize(stmt);
    return out;
  }
  std::vector<uint8_t> Blob(const std::string& sql) {
    sqlite3_stmt* stmt = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    std::vector<uint8_t> out;
    if (sqlite3_step(stmt) == SQLITE_ROW) {
      auto* p = static_cast<const uint8_t*>(sqlite3_column_blob(stmt, 0));
      out.assign(p, p + sqlite3_column_bytes(stmt, 0));
    }
    sqlite3_finalize(stmt);
    return out;
  }
};

std::vector<float> RandomUnit(std::mt19937& rng, int d) {
  std::normal_distribution<float> g;
  std::vector<float> v(d);
  float norm = 0;
  for (float& x : v) norm += (x = g(rng)) * x;
  for (float& x : v) x /= std::sqrt(norm);
  return v;
}

std::string JsonVector(const std::vector<float>& v) {
  nlohmann::json j = v;
  return j.dump();
}

// A vss0 table `name` of dimension d holding `n` random unit vectors with rowids 10, 20, ...
std::vector<std::vector<float>> FillTable(Db& db, const std::string& name, int d, int n, const char* factory,
                                          uint32_t seed = 7) {
  db.Exec("CREATE VIRTUAL TABLE " + name + " USING vss0(headline_embedding(" + std::to_string(d) + ") factory=\"" +
          factory + "\" metric_type=INNER_PRODUCT)");
  std::mt19937 rng(seed);
  std::vector<std::vector<float>> rows;
  db.Exec("BEGIN");
  for (int i = 0; i < n; ++i) {
    rows.push_back(RandomUnit(rng, d));
    db.Exec("INSERT INTO " + name + "(rowid, headline_embedding) VALUES (" + std::to_string(10 * (i + 1)) + ", '" +
            JsonVector(rows.back()) + "')");
  }
  db.Exec("COMMIT");
  return rows;
}

std::vector<int64_t> Ids(const std::string& json) {
  std::vector<int64_t> ids;
  for (const auto& hit : nlohmann::json::parse(json)) ids.push_back(hit["id"].get<int64_t>());
  return ids;
}

TEST(VectorSearch, FindsWhatFaissFindsOnTheBlobSqliteVssWrote) {
  zelkor::testing::TempDir dir;
  Db db(dir.file("t.db"));
  const int d = 32;
  FillTable(db, "vecs", d, 400, "IDMap,HNSW");
  std::vector<uint8_t> blob = db.Blob("SELECT idx FROM vecs_index WHERE rowid = 0");
  faiss::VectorIOReader reader;
  reader.data = blob;
  std::unique_ptr<faiss::Index> reference(faiss::read_index(&reader));
  auto* hnsw = dynamic_cast<faiss::IndexHNSW*>(dynamic_cast<faiss::IndexIDMap*>(reference.get())->index);
  ASSERT_NE(hnsw, nullptr);

  std::mt19937 rng(99);
  for (int effort : {4, 64, 1024}) {
    hnsw->hnsw.efSearch = effort;
    for (int q = 0; q < 10; ++q) {
      std::vector<float> query = RandomUnit(rng, d);
      std::vector<float> scores(15);
      std::vector<faiss::Index::idx_t> want(15);
      reference->search(1, query.data(), 15, scores.data(), want.data());
      std::string error;
      std::optional<std::string> json =
          effort == 1024 ? db.Query("SELECT brel_image_search('vecs', ?, 15)", {query}, &error)
                         : db.Query("SELECT brel_vector_search('vecs', ?, 15, ?)", {query, int64_t{effort}}, &error);
      ASSERT_TRUE(json) << error;
      EXPECT_EQ(Ids(*json), std::vector<int64_t>(want.begin(), want.end())) << "effort " << effort;
      auto hits = nlohmann::json::parse(*json);
      EXPECT_NEAR(hits[0]["score"].get<double>(), scores[0], 1e-6);
    }
  }
}

TEST(VectorSearch, RefusesBadArgumentsTablesAndQueries) {
  zelkor::testing::TempDir dir;
  Db db(dir.file("t.db"));
  auto rows = FillTable(db, "vecs", 8, 3, "IDMap,HNSW");
  FillTable(db, "gallery", 8, 3, "Flat,IDMap2");
  std::vector<float> q = rows[0];
  std::vector<float> other_dim(9, 0.1f);
  std::vector<float> nan_query = q;
  nan_query[3] = std::nanf("");
  std::vector<uint8_t> ragged(8 * 4 + 2, 0);

  struct Case {
    std::string sql;
    std::vector<Db::Param> params;
    std::string error;  // empty: succeeds
  };
  const std::string p = "image vector search: ";
  std::vector<Case> cases = {
      {"SELECT brel_image_search('vecs', ?)", {q}, "wrong number of arguments"},
      {"SELECT brel_vector_search('vecs', ?, 3, 1, 1)", {q}, "wrong number of arguments"},
      {"SELECT brel_image_search('vecs', 'text', 3)", {}, p + "invalid image vector query"},
      {"SELECT brel_image_search(?, ?, 3)", {std::vector<float>{1}, q}, p + "invalid image vector query"},
      {"SELECT brel_image_search('vecs', ?, 0)", {q}, p + "invalid image vector query"},
      {"SELECT brel_image_search('vecs', ?, -2)", {q}, p + "invalid image vector query"},
      {"SELECT brel_vector_search('vecs', ?, 3, 2.5)", {q}, p + "invalid vector search effort"},
      {"SELECT brel_vector_search('vecs', ?, 3, '5')", {q}, p + "invalid vector search effort"},
      {"SELECT brel_vector_search('vecs', ?, 3, 0)", {q}, p + "invalid vector search effort"},
      {"SELECT brel_vector_search('vecs', ?, 3, 2147483648)", {q}, p + "invalid vector search effort"},
      {"SELECT brel_vector_search('vecs', ?, 3, 1)", {q}, ""},
      {"SELECT brel_image_search('ve cs', ?, 3)", {q}, p + "invalid image vector table name"},
      {"SELECT brel_image_search('ve\"cs', ?, 3)", {q}, p + "invalid image vector table name"},
      {"SELECT brel_image_search('vecs-1', ?, 3)", {q}, p + "invalid image vector table name"},
      {"SELECT brel_image_search('1vecs', ?, 3)", {q}, p + "invalid image vector table name"},
      {"SELECT brel_image_search('missing', ?, 3)", {q}, p + "no such table: missing_index"},
      {"SELECT brel_image_search('gallery', ?, 3)", {q}, p + "expected an IDMap HNSW inner-product image index"},
      {"SELECT brel_image_search('vecs', ?, 3)", {other_dim}, p + "image query dimension mismatch"},
      {"SELECT brel_image_search('vecs', ?, 3)", {ragged}, p + "image query dimension mismatch"},
      {"SELECT brel_image_search('vecs', ?, 3)", {nan_query}, p + "non-finite image query vector"},
  };
  for (const Case& c : cases) {
    std::string error;
    std::optional<std::string> out = db.Query(c.sql, c.params, &error);
    if (c.error.empty()) {
      EXPECT_TRUE(out) << c.sql << ": " << error;
    } else {
      EXPECT_FALSE(out) << c.sql;
      EXPECT_NE(error.find(c.error), std::string::npos) << c.sql << ": " << error;
    }
  }
  // k above the vector count returns every vector; the functions are direct-only.
  EXPECT_EQ(Ids(*db.Query("SELECT brel_image_search('vecs', ?, 10)", {q})).size(), 3u);
  db.Exec("CREATE VIEW v AS SELECT brel_image_search('vecs', x'00', 1)");
  std::string error;
  EXPECT_FALSE(db.Query("SELECT * FROM v", {}, &error));
  EXPECT_NE(error.find("unsafe use of brel_image_search"), std::string::npos) << error;
}

TEST(VectorSearch, LoadsOncePerConnectionUntilAnotherConnectionCommits) {
  zelkor::testing::TempDir dir;
  Db a(dir.file("t.db"));
  auto rows = FillTable(a, "vecs", 8, 20, "IDMap,HNSW");
  ASSERT_TRUE(a.Query("SELECT brel_image_search('vecs', ?, 5)", {rows[0]}));
  // A write through the same connection leaves SQLite's data version alone: the cached index
  // keeps answering even though the stored blob is now garbage.
  a.Exec("UPDATE vecs_index SET idx = x'00010203' WHERE rowid = 0");
  std::string error;
  ASSERT_TRUE(a.Query("SELECT brel_image_search('vecs', ?, 5)", {rows[0]}, &error)) << error;
  // A commit of another connection makes the next call read the blob again.
  Db b(dir.file("t.db"));
  b.Exec("CREATE TABLE touch(x)");
  EXPECT_FALSE(a.Query("SELECT brel_image_search('vecs', ?, 5)", {rows[0]}, &error));
  EXPECT_NE(error.find("expected an IDMap HNSW inner-product image index"), std::string::npos) << error;
}

void InterruptNow(sqlite3_context* ctx, int, sqlite3_value**) {
  sqlite3_interrupt(sqlite3_context_db_handle(ctx));
  sqlite3_result_int(ctx, 1);
}

TEST(VectorSearch, AnInterruptedStatementEndsWithInterrupt) {
  zelkor::testing::TempDir dir;
  Db db(dir.file("t.db"));
  auto rows = FillTable(db, "vecs", 8, 20, "IDMap,HNSW");
  sqlite3_create_function_v2(db.db, "interrupt_now", 0, SQLITE_UTF8, nullptr, InterruptNow, nullptr, nullptr, nullptr);
  int code = 0;
  std::string error;
  EXPECT_FALSE(db.Query("SELECT interrupt_now(), brel_image_search('vecs', ?, 5)", {rows[0]}, &error, &code));
  EXPECT_EQ(code, SQLITE_INTERRUPT) << error;
  // The connection serves the next statement normally.
  EXPECT_TRUE(db.Query("SELECT brel_image_search('vecs', ?, 5)", {rows[0]}, &error)) << error;
}

// An index built with Debian's faiss, damaged in memory, then serialised as sqlite-vss would.
std::vector<uint8_t> WriteIndex(const std::function<void(faiss::IndexHNSW&, faiss::IndexIDMap&)>& damage) {
  auto* hnsw = new faiss::IndexHNSWFlat(4, 4, faiss::METRIC_INNER_PRODUCT);
  faiss::IndexIDMap map(hnsw);
  map.own_fields = true;
  std::mt19937 rng(3);
  std::vector<float> data;
  std::vector<faiss::Index::idx_t> ids;
  for (int i = 0; i < 30; ++i) {
    auto v = RandomUnit(rng, 4);
    data.insert(data.end(), v.begin(), v.end());
    ids.push_back(100 + i);
  }
  map.add_with_ids(30, data.data(), ids.data());
  damage(*hnsw, map);
  faiss::VectorIOWriter writer;
  faiss::write_index(&map, &writer);
  return writer.data;
}

TEST(VectorSearch, CraftedIndexBlobsFailWithoutReadingOutsideThem) {
  zelkor::testing::TempDir dir;
  Db db(dir.file("t.db"));
  auto rows = FillTable(db, "vecs", 4, 3, "IDMap,HNSW");
  auto run = [&](const std::vector<uint8_t>& blob) {
    Db writer(dir.file("t.db"));  // another connection, so the reader reloads
    writer.Query("UPDATE vecs_index SET idx = ? WHERE rowid = 0", {blob});
    std::string error;
    std::optional<std::string> out = db.Query("SELECT brel_image_search('vecs', ?, 5)", {rows[0]}, &error);
    return out ? std::string("ok") : error;
  };
  const std::string truncated = "image vector search: truncated Faiss index";
  const std::string kind = "image vector search: expected an IDMap HNSW inner-product image index";

  std::vector<uint8_t> good = WriteIndex([](faiss::IndexHNSW&, faiss::IndexIDMap&) {});
  EXPECT_EQ(run(good), "ok");
  // Every prefix of a good blob fails cleanly.
  for (size_t len = 0; len < good.size(); len += (len < 120 ? 1 : 37)) {
    std::string error = run(std::vector<uint8_t>(good.begin(), good.begin() + len));
    EXPECT_TRUE(error == truncated || error == kind) << len << ": " << error;
  }
  // Declared lengths far beyond the blob: the first vector count (after two headers) and the
  // id list's count (the last vector) claim terabytes.
  for (size_t at : {size_t{74}, good.size() - 30 * 8 - 8}) {
    std::vector<uint8_t> bad = good;
    uint64_t huge = (uint64_t{1} << 39) + 1;
    std::memcpy(bad.data() + at, &huge, 8);
    EXPECT_EQ(run(bad), truncated) << at;
  }
  std::vector<uint8_t> fourcc = good;
  std::memcpy(fourcc.data(), "IxM2", 4);
  EXPECT_EQ(run(fourcc), kind);

  struct Damage {
    const char* name;
    std::function<void(faiss::IndexHNSW&, faiss::IndexIDMap&)> apply;
    std::string error;
  };
  std::vector<Damage> damages = {
      {"neighbour past the end", [](faiss::IndexHNSW& h, faiss::IndexIDMap&) { h.hnsw.neighbors[0] = 30; }, truncated},
      {"negative neighbour", [](faiss::IndexHNSW& h, faiss::IndexIDMap&) { h.hnsw.neighbors[1] = -7; }, truncated},
      {"level beyond the table", [](faiss::IndexHNSW& h, faiss::IndexIDMap&) { h.hnsw.levels[2] = 40; }, truncated},
      {"level zero", [](faiss::IndexHNSW& h, faiss::IndexIDMap&) { h.hnsw.levels[2] = 0; }, truncated},
      {"entry point out of range", [](faiss::IndexHNSW& h, faiss::IndexIDMap&) { h.hnsw.entry_point = 31; }, truncated},
      {"max level above the entry's", [](faiss::IndexHNSW& h, faiss::IndexIDMap&) { h.hnsw.max_level = 9; }, truncated},
      {"offset past the neighbours",
       [](faiss::IndexHNSW& h, faiss::IndexIDMap&) { h.hnsw.offsets.back() = h.hnsw.neighbors.size() + 100; }, truncated},
      {"id list shorter than the vectors", [](faiss::IndexHNSW&, faiss::IndexIDMap& m) { m.id_map.pop_back(); }, kind},
      {"L2 metric",
       [](faiss::IndexHNSW& h, faiss::IndexIDMap& m) {
         h.metric_type = m.metric_type = h.storage->metric_type = faiss::METRIC_L2;
       },
       kind},
  };
  for (const Damage& dmg : damages) {
    EXPECT_EQ(run(WriteIndex(dmg.apply)), dmg.error) << dmg.name;
  }
}

}  // namespace
