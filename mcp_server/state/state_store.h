// The server's own SQLite database, apart from the desktop library it only reads: content
// references, query snapshots with their paging cursors, the audit trail of tool calls and the
// cache of legacy transcript exports. Each request opens its own StateStore (one connection)
// and drops it when it ends; nothing is pooled.
//
// The file is marked as this server's with application_id "ZMCP" and carries its schema version
// in user_version (3). Versions 1 and 2 are upgraded in place; anything else is refused as a
// foreign database. A file is bound to each library it serves by the library's source
// identity; a library whose identity changed is refused rather than silently rebound.
//
// Stored times are whole Unix seconds; JSON is stored as canonical text.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "mcp_server/config/config.h"
#include "mcp_server/state/sqlite_db.h"

namespace zelkor::mcp::state {

inline constexpr std::int64_t kApplicationId = 0x5A4D4350;  // "ZMCP"
inline constexpr std::int64_t kSchemaVersion = 3;

struct StoredRef {
  std::string ref;
  std::string library_id;
  std::string asset_id;
  std::string layer;
  nlohmann::json locator;
  std::string content_hash;
};

struct NewSnapshot {
  std::string library_id;
  std::string owner;
  std::string tool;
  nlohmann::json arguments;
  std::vector<nlohmann::json> items;
  std::int64_t policy_revision = 0;
  std::int64_t expires_at = 0;
  std::uint64_t page_size = 0;
};

struct CursorQuery {
  std::string token;
  std::string library_id;
  std::string owner;
  std::string tool;
  // The presenting call's arguments, without the cursor itself.
  std::optional<nlohmann::json> arguments;
  std::int64_t policy_revision = 0;
  std::int64_t now = 0;
};

struct Page {
  std::vector<nlohmann::json> items;
  std::optional<std::string> next_cursor;
};

struct LegacyExport {
  std::string guard;
  nlohmann::json body;
};

class StateStore {
 public:
  // Creates the folder (0700) and the file (0600) when missing, opens it without letting SQLite
  // create it, and in one BEGIN IMMEDIATE transaction checks the header, creates or upgrades
  // the schema and binds the library. Throws Error::ForeignStateDatabase, Error::LibraryChanged,
  // Error::Io or Error::Sqlite; nothing of a failed opening is committed.
  static StateStore Open(const config::ValidatedConfig& config);

  // The `serve` command's one-time preparation. In discovered mode a library whose identity
  // changed moves the process to "state-<identity>.sqlite" beside the old file (rewriting
  // config.state_db); a configuration read from a file is never switched.
  static void InitializeForService(config::ValidatedConfig& config);

  // Content references. create_ref returns the existing token for the same library, asset,
  // layer, content hash and (canonical) locator, else a new "r_" token. Throws
  // Error::InvalidArgument for an empty asset, layer or hash, Error::Temporary when 100,000
  // references exist.
  std::string create_ref(const std::string& library_id, const std::string& asset_id, const std::string& layer,
                         const nlohmann::json& locator, const std::string& content_hash);
  // Nothing for an unknown token or a token of another library.
  std::optional<StoredRef> read_ref(const std::string& library_id, const std::string& token);

  // Query snapshots and cursors. create_snapshot returns the first cursor's token.
  std::string create_snapshot(const NewSnapshot& snapshot);
  // Error::ScopeChanged for an unknown, expired or foreign cursor (other library, owner, tool or
  // policy revision); Error::InvalidArgument when the call's arguments change or add a
  // parameter of the first call.
  Page read_page(const CursorQuery& query);
  nlohmann::json snapshot_arguments(const CursorQuery& query);

  // Audit trail of finished tool calls (the newest 10,000 kept).
  void audit(const std::string& tool, const std::vector<std::string>& asset_ids,
             const std::optional<std::string>& error_code);

  // Legacy transcript export cache (the 16 most recently written kept, 8 MiB per body).
  std::optional<LegacyExport> load_export(const std::string& library_id, const std::string& asset_id);
  void save_export(const std::string& library_id, const std::string& asset_id, const std::string& guard,
                   const nlohmann::json& body);
  void delete_export(const std::string& library_id, const std::string& asset_id);

  Database& database() { return db_; }

 private:
  explicit StateStore(Database db) : db_(std::move(db)) {}
  // One opening attempt on an existing file.
  static StateStore OpenPrepared(const config::ValidatedConfig& config);
  Database db_;
};

// Caches a legacy transcript export after checking that the asset's transcript guard did not
// change while the export was built. `current_guard` computes the present guard (its errors
// pass through unchanged). Throws Error::Temporary "Transcript changed during export; retry"
// when the guards differ; nothing is cached then.
void export_legacy_transcript(StateStore& store, const std::string& library_id, std::uint64_t asset_id,
                              const nlohmann::json& body, const std::string& guard,
                              const std::function<std::string()>& current_guard);

// The library report of the `doctor` command.
struct StateStatus {
  std::string library_id;
  std::string journal_mode;
  std::vector<std::string> schema_checked;
  std::string stage;
  bool media_tools_ready = false;

  nlohmann::json ToJson() const;
};

// Whole seconds since the Unix epoch.
std::int64_t UnixNow();

}  // namespace zelkor::mcp::state
