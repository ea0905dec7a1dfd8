#include "mcp_server/library/library_reader.h"

#include <set>
#include <string>
#include <vector>

#include "mcp_server/common/error.h"
#include "mcp_server/config/config.h"

namespace zelkor::mcp::library {
namespace {

struct TableColumns {
  const char* table;
  std::vector<const char*> columns;
};

// The columns the report names, in its order.
const std::vector<TableColumns>& RequiredSchema() {
  static const std::vector<TableColumns> schema = {
      {"asset", {"id", "deleted_at"}},
      {"file", {"id", "assetId", "path", "name", "deleted_at"}},
      {"folder", {"id", "path", "name", "deleted_at"}},
      {"collection", {"id", "name", "deleted_at"}},
      {"collection_item", {"assetId", "collectionId", "deleted_at"}},
      {"person", {"id", "person_id", "deleted_at"}},
      {"person_alias", {"person_id", "alias", "deleted_at"}},
      {"voice", {"id", "person_id", "deleted_at"}},
      {"face", {"id", "person_id", "deleted_at"}},
      {"clip", {"asset_id", "voice_id", "face_id", "clip_source", "deleted_at"}},
  };
  return schema;
}

// The further columns the catalog's queries read without probing for them first: a library
// without one would pass the report and then fail every call with an SQLite error.
const std::vector<TableColumns>& CatalogReadColumns() {
  static const std::vector<TableColumns> columns = {
      {"asset", {"assetType", "duration", "meta"}},
      {"file", {"created_at", "asrTaskId"}},
      {"person", {"first_name", "last_name"}},
      {"clip", {"start", "end"}},
  };
  return columns;
}

std::set<std::string> ColumnNames(state::Database& db, const char* table) {
  // The name is one of ours, never outside input: quoting it is enough.
  state::Statement statement = db.Prepare(std::string("PRAGMA table_info(\"") + table + "\")");
  std::set<std::string> names;
  while (statement.Step()) names.insert(statement.Text(1));
  return names;
}

void Check(state::Database& db, const std::vector<TableColumns>& schema) {
  for (const TableColumns& t : schema) {
    const std::set<std::string> names = ColumnNames(db, t.table);
    for (const char* column : t.columns) {
      if (!names.contains(column)) throw Error::UnsupportedSchema(std::string("missing ") + t.table + "." + column);
    }
  }
}

}  // namespace

LibraryReader LibraryReader::open(const config::ValidatedConfig& config) {
  if (config.library_db.find('\0') != std::string::npos) throw Error::Sqlite("library path contains a NUL byte");
  return LibraryReader(state::Database::OpenReadOnly(config.library_db));
}

state::StateStatus LibraryReader::inspect(const config::ValidatedConfig& config) {
  Check(db_, RequiredSchema());
  Check(db_, CatalogReadColumns());
  state::Statement journal = db_.Prepare("PRAGMA journal_mode");
  if (!journal.Step()) throw Error::Sqlite("journal_mode returned no row");
  state::StateStatus status;
  status.library_id = config.library_id;
  status.journal_mode = journal.Text(0);
  for (const TableColumns& t : RequiredSchema()) status.schema_checked.push_back(t.table);
  status.stage = "M0-foundation";
  status.media_tools_ready = false;
  return status;
}

}  // namespace zelkor::mcp::library
