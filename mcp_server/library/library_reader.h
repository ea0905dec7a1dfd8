// The start-up check of the desktop application's library database: opened strictly read-only,
// it must have every table and column the catalog reads, else the server stops with a message
// naming the first one missing. The `doctor` command prints the same report.
#pragma once

#include "mcp_server/state/sqlite_db.h"
#include "mcp_server/state/state_store.h"

namespace zelkor::mcp::config {
struct ValidatedConfig;
}

namespace zelkor::mcp::library {

class LibraryReader {
 public:
  // Opens the configured library read-only (never created) with a 2000 ms busy timeout and
  // query_only set. Throws Error::Sqlite.
  static LibraryReader open(const config::ValidatedConfig& config);

  // Checks the schema table by table and reports it. Throws Error::UnsupportedSchema
  // "missing <table>.<column>" for the first column missing, Error::Sqlite for the rest.
  state::StateStatus inspect(const config::ValidatedConfig& config);

  state::Database& connection() { return db_; }

 private:
  explicit LibraryReader(state::Database db) : db_(std::move(db)) {}
  state::Database db_;
};

}  // namespace zelkor::mcp::library
