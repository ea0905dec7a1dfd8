// The engine's native vector search over the HNSW indexes the `vss0` module keeps:
// `brel_image_search(table, query, k)` and `brel_vector_search(table, query, k, effort)`.
// Both read the table's serialized index from its "_index" shadow table, keep it deserialized
// per connection until another connection commits (SQLite's data version), search it for one
// float32 query blob with the given breadth (1024 when not given) on the calling thread, and
// answer JSON text: [{"id":12,"score":0.812345684}, ...], best first.
//
// The functions are direct-only: a trigger, view or schema expression cannot call them.
//
// `sqlite3_vss_init_with_busy_timeout` is the automatic extension that gives every new
// connection `vss0` (through sqlite-vss's own initialisation, see RegisterVectorExtensions)
// and then these two functions. With the URI parameter "_vss_init_retry" set it waits at most
// 100 ms for a locked file, so that the SQLite connector's own retry loop decides.
#pragma once

#include <sqlite3.h>

#include <string>

#include "go/error.h"

namespace engine::functions::vss {

// Registers both functions on a connection with one shared per-connection cache.
int brel_image_search_init(sqlite3* db);

extern "C" int sqlite3_vss_init_with_busy_timeout(sqlite3* db, char** error, const sqlite3_api_routines* api);

// Loads sqlite-vss's `vector0.so` and `vss0.so` (RTLD_LOCAL: their own faiss copy never meets
// the engine's) and registers, as automatic extensions in this order, sqlite-vss's vector
// functions and sqlite3_vss_init_with_busy_timeout. Every connection the process opens
// afterwards has `vss0`, the vector functions and the two search functions. The libraries are
// looked for in $ZELKOR_VSS_DIR, else in "lib" beside the program's folder, else in the
// program's folder. Runs once per process; later calls return the first result.
go::Error RegisterVectorExtensions();

}  // namespace engine::functions::vss
