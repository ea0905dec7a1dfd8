// Entry point of the loadable extension: registers change tracking, the current tokenizer
// (named after this build's algorithm id) with its query, version and configure functions,
// the legacy tokenizer with its functions, and the runtime description.
#include <sqlite3ext.h>
#include <unicode/uchar.h>
#include <unicode/uversion.h>

#include <cstdio>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>

#include "runtime.h"
#include "search_changes.h"
#include "tokenizer.h"
#include "zelkor_runeseg/runeseg.h"

SQLITE_EXTENSION_INIT1

namespace zelkor::fts {
namespace {

std::string TokenizerName() { return std::string("zelkor_runeseg_") + zelkor_runeseg_algorithm(); }

void DestroyBinding(void* binding) { delete static_cast<Binding*>(binding); }

void VersionFunction(sqlite3_context* context, int, sqlite3_value** argv) {
  try {
    auto* binding = static_cast<Binding*>(sqlite3_user_data(context));
    if (binding->legacy) {
      sqlite3_result_text(context, zelkor_runeseg_fingerprint(), -1, SQLITE_STATIC);
      return;
    }
    const char* id = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
    if (id == nullptr) throw std::runtime_error("Missing Runeseg dictionary SHA-256");
    binding->runtime->Dictionary(id);  // proves the dictionary is present and intact
    std::string version = std::string("zelkor_runeseg_v2;algorithm=") + zelkor_runeseg_algorithm() +
                          ";dictionary=" + id;
    sqlite3_result_text(context, version.data(), static_cast<int>(version.size()), SQLITE_TRANSIENT);
  } catch (const std::bad_alloc&) {
    sqlite3_result_error_nomem(context);
  } catch (const std::exception& e) {
    sqlite3_result_error(context, e.what(), -1);
  } catch (...) {
    sqlite3_result_error(context, "Runeseg version validation failed", -1);
  }
}

void ConfigureFunction(sqlite3_context* context, int, sqlite3_value** argv) {
  try {
    auto* binding = static_cast<Binding*>(sqlite3_user_data(context));
    const char* root = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
    if (root == nullptr) throw std::runtime_error("Missing Runeseg dictionary root");
    binding->runtime->Configure(root);
    sqlite3_result_int(context, 1);
  } catch (const std::bad_alloc&) {
    sqlite3_result_error_nomem(context);
  } catch (const std::exception& e) {
    sqlite3_result_error(context, e.what(), -1);
  } catch (...) {
    sqlite3_result_error(context, "Runeseg configuration failed", -1);
  }
}

void RuntimeFunction(sqlite3_context* context, int, sqlite3_value**) {
  try {
    const std::string t = TokenizerName();
    std::string json = std::string("{\"algorithm_id\":\"") + zelkor_runeseg_algorithm() + "\",\"tokenizer\":\"" + t +
                       "\",\"configure\":\"" + t + "_configure\",\"query\":\"" + t + "_query\",\"version\":\"" + t +
                       "_version\",\"default_dictionary\":\"" + zelkor_runeseg_default_dictionary() +
                       "\",\"dictionary_format\":1,\"legacy_fingerprint\":\"" + zelkor_runeseg_fingerprint() + "\"}";
    sqlite3_result_text(context, json.data(), static_cast<int>(json.size()), SQLITE_TRANSIENT);
  } catch (...) {
    sqlite3_result_error_nomem(context);
  }
}

int RegisterFunction(sqlite3* db, const std::string& name, int nargs, int flags, const std::shared_ptr<Runtime>& runtime,
                     bool legacy, void (*fn)(sqlite3_context*, int, sqlite3_value**)) {
  auto* binding = new Binding{runtime, legacy};
  // SQLite frees the binding through the destroy callback, also when registration fails.
  return sqlite3_create_function_v2(db, name.c_str(), nargs, flags, binding, fn, nullptr, nullptr, DestroyBinding);
}

int RegisterRuntime(sqlite3* db, fts5_api* api, const std::shared_ptr<Runtime>& runtime, const std::string& name,
                    bool legacy) {
  fts5_tokenizer callbacks{CreateTokenizer, DeleteTokenizer, TokenizeFts};
  auto* binding = new Binding{runtime, legacy};
  int rc = api->xCreateTokenizer(api, name.c_str(), binding, &callbacks, DestroyBinding);
  if (rc != SQLITE_OK) {
    delete binding;
    return rc;
  }
  const int pure = SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS;
  rc = legacy ? RegisterFunction(db, "zelkor_runeseg_query", 2, pure, runtime, true, QueryFunction)
              : RegisterFunction(db, name + "_query", 3, pure, runtime, false, QueryFunction);
  if (rc != SQLITE_OK) return rc;
  rc = legacy ? RegisterFunction(db, "zelkor_runeseg_version", 0, pure, runtime, true, VersionFunction)
              : RegisterFunction(db, name + "_version", 1, pure, runtime, false, VersionFunction);
  if (rc != SQLITE_OK) return rc;
  if (!legacy) {
    rc = RegisterFunction(db, name + "_configure", 1, SQLITE_UTF8 | SQLITE_DIRECTONLY, runtime, false,
                          ConfigureFunction);
  }
  return rc;
}

fts5_api* FindFts5(sqlite3* db) {
  fts5_api* api = nullptr;
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT fts5(?1)", -1, &stmt, nullptr) == SQLITE_OK) {
    sqlite3_bind_pointer(stmt, 1, static_cast<void*>(&api), "fts5_api_ptr", nullptr);
    sqlite3_step(stmt);
  }
  sqlite3_finalize(stmt);
  return api;
}

// The token stream depends on ICU's data (break rules, dictionaries, normalisation), so an
// index is only valid for the ICU it was built with: refuse any other at run time.
bool SameIcu(char** error) {
  UVersionInfo runtime;
  u_getVersion(runtime);
  if (runtime[0] == U_ICU_VERSION_MAJOR_NUM && runtime[1] == U_ICU_VERSION_MINOR_NUM) return true;
  char found[U_MAX_VERSION_STRING_LENGTH];
  u_versionToString(runtime, found);
  *error = sqlite3_mprintf("zelkor Runeseg was built with ICU %s but ICU %s is loaded", U_ICU_VERSION, found);
  return false;
}

int Init(sqlite3* db, char** error) {
  try {
    if (!SameIcu(error)) return SQLITE_ERROR;
    int rc = RegisterSearchChanges(db);
    if (rc != SQLITE_OK) return rc;
    fts5_api* api = FindFts5(db);
    if (api == nullptr) {
      *error = sqlite3_mprintf("zelkor Runeseg requires SQLite FTS5");
      return SQLITE_ERROR;
    }
    const std::string name = TokenizerName();
    void* existing = nullptr;
    fts5_tokenizer found;
    // Already loaded into this connection: keep the first runtime and its configured root.
    if (api->xFindTokenizer(api, name.c_str(), &existing, &found) != SQLITE_OK) {
      auto runtime = std::make_shared<Runtime>();
      rc = RegisterRuntime(db, api, runtime, name, false);
      if (rc != SQLITE_OK) return rc;
      if (api->xFindTokenizer(api, "zelkor_runeseg_v1", &existing, &found) != SQLITE_OK) {
        rc = RegisterRuntime(db, api, runtime, "zelkor_runeseg_v1", true);
        if (rc != SQLITE_OK) return rc;
      }
    }
    return sqlite3_create_function_v2(db, "zelkor_runeseg_runtime", 0,
                                      SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_DIRECTONLY, nullptr, RuntimeFunction,
                                      nullptr, nullptr, nullptr);
  } catch (const std::bad_alloc&) {
    return SQLITE_NOMEM;
  } catch (...) {
    return SQLITE_ERROR;
  }
}

}  // namespace
}  // namespace zelkor::fts

extern "C" __attribute__((visibility("default"))) int sqlite3_zelkorruneseg_init(sqlite3* db, char** error,
                                                                                 const sqlite3_api_routines* api) {
  SQLITE_EXTENSION_INIT2(api);
  return zelkor::fts::Init(db, error);
}

extern "C" __attribute__((visibility("default"))) int sqlite3_extension_init(sqlite3* db, char** error,
                                                                            const sqlite3_api_routines* api) {
  SQLITE_EXTENSION_INIT2(api);
  return zelkor::fts::Init(db, error);
}
