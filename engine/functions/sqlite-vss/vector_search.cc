#include "engine/functions/sqlite-vss/vector_search.h"

#include <dlfcn.h>
#include <omp.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include <faiss/IndexHNSW.h>
#include <faiss/impl/FaissException.h>

#include "engine/functions/sqlite-vss/faiss_blob.h"
#include "engine/utils/paths.h"
#include "engine/utils/text.h"

namespace engine::functions::vss {
namespace {

constexpr int kDefaultEffort = 1024;

// One per connection, shared by both functions' registrations; the last registration to go
// deletes it (and the index it holds).
struct Cache {
  sqlite3* db = nullptr;
  std::string table;
  int64_t data_version = -1;
  std::unique_ptr<faiss::IndexIDMap> index;
};

void ReleaseCache(void* p) {
  auto* holder = static_cast<std::shared_ptr<Cache>*>(p);
  delete holder;
}

// Failures that end the call with SQLITE_INTERRUPT and no message.
struct Interrupted {};

// Whether the running statement was interrupted. SQLite 3.40 offers no direct question, but
// a statement started while the connection's interrupt flag is up stops at once with
// SQLITE_INTERRUPT, and the flag stays up while the outer statement runs.
bool IsInterrupted(sqlite3* db) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT 1", -1, &stmt, nullptr) != SQLITE_OK) {
    return sqlite3_errcode(db) == SQLITE_INTERRUPT;
  }
  int rc = sqlite3_step(stmt);
  sqlite3_finalize(stmt);
  return rc == SQLITE_INTERRUPT;
}

struct Finalizer {
  sqlite3_stmt* stmt = nullptr;
  ~Finalizer() { sqlite3_finalize(stmt); }
};

int64_t DataVersion(sqlite3* db) {
  Finalizer f;
  if (sqlite3_prepare_v2(db, "PRAGMA data_version", -1, &f.stmt, nullptr) != SQLITE_OK) {
    if (sqlite3_errcode(db) == SQLITE_INTERRUPT) throw Interrupted{};
    throw std::runtime_error(sqlite3_errmsg(db));
  }
  int rc = sqlite3_step(f.stmt);
  if (rc == SQLITE_INTERRUPT) throw Interrupted{};
  if (rc != SQLITE_ROW) throw std::runtime_error(sqlite3_errmsg(db));
  return sqlite3_column_int64(f.stmt, 0);
}

void LoadIndex(Cache& cache, const std::string& table, int64_t version) {
  Finalizer f;
  // The name was checked against the identifier pattern, so quoting cannot be escaped.
  std::string sql = "SELECT idx FROM \"" + table + "_index\" WHERE rowid = 0";
  if (sqlite3_prepare_v2(cache.db, sql.c_str(), -1, &f.stmt, nullptr) != SQLITE_OK) {
    throw std::runtime_error(sqlite3_errmsg(cache.db));
  }
  int rc = sqlite3_step(f.stmt);
  if (rc == SQLITE_INTERRUPT) throw Interrupted{};
  if (rc != SQLITE_ROW) {
    if (rc != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(cache.db));
    throw std::runtime_error("missing serialized image index");
  }
  const void* blob = sqlite3_column_blob(f.stmt, 0);
  size_t size = static_cast<size_t>(sqlite3_column_bytes(f.stmt, 0));
  std::unique_ptr<faiss::IndexIDMap> index = LoadCheckedIndex(blob ? blob : "", size);
  static_cast<faiss::IndexHNSW*>(index->index)->hnsw.efSearch = kDefaultEffort;
  cache.index = std::move(index);
  cache.table = table;
  cache.data_version = version;
}

// %.9g in the C locale, whatever the process locale is.
void AppendScore(std::string* out, float score) {
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%.9g", static_cast<double>(score));
  for (int i = 0; i < n; ++i) {
    if (buf[i] == ',') buf[i] = '.';
  }
  out->append(buf, n);
}

std::string Search(Cache& cache, int argc, sqlite3_value** argv) {
  if ((argc != 3 && argc != 4) || sqlite3_value_type(argv[0]) != SQLITE_TEXT ||
      sqlite3_value_type(argv[1]) != SQLITE_BLOB || sqlite3_value_int64(argv[2]) < 1) {
    throw std::runtime_error("invalid image vector query");
  }
  int effort = kDefaultEffort;
  if (argc == 4) {
    sqlite3_int64 e = sqlite3_value_int64(argv[3]);
    if (sqlite3_value_type(argv[3]) != SQLITE_INTEGER || e < 1 || e > 2147483647) {
      throw std::runtime_error("invalid vector search effort");
    }
    effort = static_cast<int>(e);
  }
  int64_t k = sqlite3_value_int64(argv[2]);
  if (IsInterrupted(cache.db)) throw Interrupted{};
  const unsigned char* name = sqlite3_value_text(argv[0]);
  int name_len = sqlite3_value_bytes(argv[0]);
  std::string table(reinterpret_cast<const char*>(name), static_cast<size_t>(name_len));
  if (!utils::IsIdentifier(table)) throw std::runtime_error("invalid image vector table name");
  int64_t version = DataVersion(cache.db);
  if (!cache.index || cache.table != table || cache.data_version != version) LoadIndex(cache, table, version);
  auto* hnsw = static_cast<faiss::IndexHNSW*>(cache.index->index);
  hnsw->hnsw.efSearch = effort;

  const int d = cache.index->d;
  size_t bytes = static_cast<size_t>(sqlite3_value_bytes(argv[1]));
  if (bytes % 4 != 0 || bytes / 4 != static_cast<size_t>(d)) throw std::runtime_error("image query dimension mismatch");
  std::vector<float> query(static_cast<size_t>(d));
  std::memcpy(query.data(), sqlite3_value_blob(argv[1]), bytes);
  for (float v : query) {
    if (!std::isfinite(v)) throw std::runtime_error("non-finite image query vector");
  }

  if (k > cache.index->ntotal) k = cache.index->ntotal;
  std::vector<float> scores(static_cast<size_t>(k > 0 ? k : 0));
  std::vector<faiss::Index::idx_t> ids(scores.size());
  if (k > 0) {
    // One thread: callers search shards in parallel on their own connections.
    int threads = omp_get_max_threads();
    omp_set_num_threads(1);
    try {
      cache.index->search(1, query.data(), k, scores.data(), ids.data());
    } catch (...) {
      omp_set_num_threads(threads);
      throw;
    }
    omp_set_num_threads(threads);
  }
  if (IsInterrupted(cache.db)) throw Interrupted{};

  std::string out = "[";
  bool first = true;
  for (size_t i = 0; i < ids.size(); ++i) {
    if (ids[i] == -1) continue;
    if (!std::isfinite(scores[i])) throw std::runtime_error("non-finite image result score");
    if (!first) out += ',';
    first = false;
    out += "{\"id\":" + std::to_string(ids[i]) + ",\"score\":";
    AppendScore(&out, scores[i]);
    out += '}';
  }
  out += ']';
  return out;
}

void SearchFunction(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  Cache& cache = **static_cast<std::shared_ptr<Cache>*>(sqlite3_user_data(ctx));
  try {
    std::string json = Search(cache, argc, argv);
    sqlite3_result_text(ctx, json.data(), static_cast<int>(json.size()), SQLITE_TRANSIENT);
  } catch (const Interrupted&) {
    sqlite3_result_error_code(ctx, SQLITE_INTERRUPT);
  } catch (const std::bad_alloc&) {
    sqlite3_result_error_nomem(ctx);
  } catch (const std::exception& e) {
    if (IsInterrupted(cache.db)) {
      sqlite3_result_error_code(ctx, SQLITE_INTERRUPT);
      return;
    }
    std::string message = std::string("image vector search: ") + e.what();
    sqlite3_result_error(ctx, message.c_str(), -1);
  } catch (...) {
    sqlite3_result_error(ctx, "image vector search: unexpected native failure", -1);
  }
}

constexpr int kFlags = SQLITE_UTF8 | SQLITE_DIRECTONLY;

// sqlite-vss's own initialisation, found by RegisterVectorExtensions.
using InitFn = int (*)(sqlite3*, char**, const sqlite3_api_routines*);
InitFn g_vss_init = nullptr;

}  // namespace

int brel_image_search_init(sqlite3* db) {
  try {
    auto cache = std::make_shared<Cache>();
    cache->db = db;
    int rc = sqlite3_create_function_v2(db, "brel_image_search", 3, kFlags, new std::shared_ptr<Cache>(cache),
                                        SearchFunction, nullptr, nullptr, ReleaseCache);
    if (rc != SQLITE_OK) return rc;
    rc = sqlite3_create_function_v2(db, "brel_vector_search", 4, kFlags, new std::shared_ptr<Cache>(cache),
                                    SearchFunction, nullptr, nullptr, ReleaseCache);
    if (rc != SQLITE_OK) {
      sqlite3_create_function_v2(db, "brel_image_search", 3, kFlags, nullptr, nullptr, nullptr, nullptr, nullptr);
      return rc;
    }
    return SQLITE_OK;
  } catch (const std::bad_alloc&) {
    return SQLITE_NOMEM;
  } catch (...) {
    return SQLITE_ERROR;
  }
}

extern "C" int sqlite3_vss_init_with_busy_timeout(sqlite3* db, char** error, const sqlite3_api_routines* api) {
  const char* file = sqlite3_db_filename(db, "main");
  bool retry = file && sqlite3_uri_boolean(file, "_vss_init_retry", 0);
  int rc = sqlite3_busy_timeout(db, retry ? 100 : 5000);
  if (rc != SQLITE_OK) return rc;
  rc = g_vss_init ? g_vss_init(db, error, api) : SQLITE_ERROR;
  if (rc == SQLITE_OK) {
    sqlite3_busy_timeout(db, 0);
    return brel_image_search_init(db);
  }
  int extended = sqlite3_extended_errcode(db);
  if ((extended & 0xff) == SQLITE_BUSY || (extended & 0xff) == SQLITE_LOCKED) {
    if (error) {
      sqlite3_free(*error);
      *error = sqlite3_mprintf("VSS initialization: %s", sqlite3_errmsg(db));
    }
    sqlite3_busy_timeout(db, 0);
    return extended;
  }
  sqlite3_busy_timeout(db, 0);
  return rc;
}

go::Error RegisterVectorExtensions() {
  static std::once_flag once;
  static go::Error result;
  std::call_once(once, [] {
    std::vector<std::string> dirs;
    if (const char* env = std::getenv("ZELKOR_VSS_DIR"); env && *env) dirs.push_back(env);
    std::string exe_dir;
    if (!utils::GetCurrentAbsPathByExecutable(&exe_dir)) {
      dirs.push_back(exe_dir + "/../lib");
      dirs.push_back(exe_dir);
    }
    for (const std::string& dir : dirs) {
      std::string vector_path = dir + "/vector0.so", vss_path = dir + "/vss0.so";
      if (access(vector_path.c_str(), R_OK) != 0 || access(vss_path.c_str(), R_OK) != 0) continue;
      void* vector_lib = dlopen(vector_path.c_str(), RTLD_NOW | RTLD_LOCAL);
      if (!vector_lib) {
        result = go::New(std::string("load ") + vector_path + ": " + dlerror());
        return;
      }
      void* vss_lib = dlopen(vss_path.c_str(), RTLD_NOW | RTLD_LOCAL);
      if (!vss_lib) {
        result = go::New(std::string("load ") + vss_path + ": " + dlerror());
        return;
      }
      auto vector_init = reinterpret_cast<void (*)()>(dlsym(vector_lib, "sqlite3_vector_init"));
      g_vss_init = reinterpret_cast<InitFn>(dlsym(vss_lib, "sqlite3_vss_init"));
      if (!vector_init || !g_vss_init) {
        result = go::New("sqlite-vss entry points are missing in " + dir);
        return;
      }
      sqlite3_auto_extension(vector_init);
      sqlite3_auto_extension(reinterpret_cast<void (*)()>(sqlite3_vss_init_with_busy_timeout));
      return;
    }
    result = go::New("sqlite-vss libraries vector0.so and vss0.so not found");
  });
  return result;
}

}  // namespace engine::functions::vss
