#include "mcp_server/state/state_store.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>
#include <ctime>

#include "mcp_server/common/error.h"
#include "mcp_server/state/private_dir.h"

namespace zelkor::mcp::state {
namespace {

constexpr int kBusyTimeoutMs = 2000;

constexpr const char* kVersion1 =
    "CREATE TABLE libraries(library_id TEXT PRIMARY KEY, source_identity TEXT NOT NULL);"
    "CREATE TABLE refs(ref TEXT PRIMARY KEY, library_id TEXT NOT NULL REFERENCES libraries, asset_id TEXT NOT "
    "NULL, layer TEXT NOT NULL, locator TEXT NOT NULL, content_hash TEXT NOT NULL);"
    "CREATE TABLE query_snapshots(query_id TEXT PRIMARY KEY, library_id TEXT NOT NULL REFERENCES libraries, owner "
    "TEXT NOT NULL, tool TEXT NOT NULL, arguments TEXT NOT NULL, policy_revision INTEGER NOT NULL, items TEXT NOT "
    "NULL, expires_at INTEGER NOT NULL, page_size INTEGER NOT NULL CHECK(page_size BETWEEN 1 AND 200));"
    "CREATE TABLE cursors(token TEXT PRIMARY KEY, query_id TEXT NOT NULL REFERENCES query_snapshots ON DELETE "
    "CASCADE, offset INTEGER NOT NULL, UNIQUE(query_id, offset));";

constexpr const char* kVersion2 =
    "CREATE TABLE audit(id INTEGER PRIMARY KEY,at INTEGER NOT NULL,tool TEXT NOT NULL,asset_ids TEXT NOT "
    "NULL,error_code TEXT);"
    "CREATE INDEX refs_lookup ON refs(library_id,asset_id,layer,content_hash);";

constexpr const char* kVersion3 =
    "CREATE TABLE legacy_exports(library_id TEXT NOT NULL,asset_id TEXT NOT NULL,guard TEXT NOT NULL,body TEXT NOT "
    "NULL,updated_at INTEGER NOT NULL,PRIMARY KEY(library_id,asset_id));";

void CreateFileIfMissing(const std::string& path) {
  // open(2) and SQLite would stop at an embedded NUL and use the file of a shorter name.
  if (path.find('\0') != std::string::npos) throw Error::Io(EINVAL);
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) {
    close(fd);
    return;
  }
  if (errno != EEXIST) throw Error::Io(errno);
}

// Steps 7 to 12 of an opening: header check, schema creation or upgrade, library binding.
void PrepareSchema(Database& db, const config::ValidatedConfig& config) {
  std::int64_t application_id = db.QueryInt("PRAGMA application_id");
  std::int64_t version = db.QueryInt("PRAGMA user_version");
  std::int64_t objects = db.QueryInt("SELECT count(*) FROM sqlite_schema WHERE name NOT LIKE 'sqlite_%'");
  bool fresh = application_id == 0 && version == 0 && objects == 0;
  if (fresh) {
    db.Exec(kVersion1);
    db.Exec("PRAGMA application_id=" + std::to_string(kApplicationId));
    db.Exec("PRAGMA user_version=" + std::to_string(kSchemaVersion));
  } else if (application_id != kApplicationId || version < 1 || version > kSchemaVersion) {
    throw Error::ForeignStateDatabase();
  }
  if (fresh || version == 1) {
    db.Exec(kVersion2);
    db.Exec("PRAGMA user_version=3");
  }
  if (fresh || version == 1 || version == 2) {
    db.Exec(kVersion3);
    db.Exec("PRAGMA user_version=3");
  }

  Statement bound = db.Prepare("SELECT source_identity FROM libraries WHERE library_id=?1");
  bound.Bind(1, std::string_view(config.library_id));
  if (bound.Step() && bound.Text(0) != config.source_identity) throw Error::LibraryChanged();
  db.Prepare("INSERT OR IGNORE INTO libraries VALUES (?1, ?2)")
      .Bind(1, std::string_view(config.library_id))
      .Bind(2, std::string_view(config.source_identity))
      .Run();
}

}  // namespace

std::int64_t UnixNow() { return static_cast<std::int64_t>(std::time(nullptr)); }

StateStore StateStore::Open(const config::ValidatedConfig& config) {
  const std::string& path = config.state_db;
  if (std::string parent = ParentFolder(path); !parent.empty()) create_private_dir(parent);
  CreateFileIfMissing(path);
  // While a new file is switched from its rollback journal to WAL, SQLite answers "database is
  // locked" at once instead of waiting when waiting could deadlock (a reader that wants to write
  // while another connection waits for exclusive access). Concurrent first openings would then
  // fail spuriously; they are tried again, on a fresh connection, within the busy timeout.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBusyTimeoutMs);
  for (int attempt = 1;; ++attempt) {
    try {
      return OpenPrepared(config);
    } catch (const Error& e) {
      if (e.kind() != ErrorKind::kSqlite || e.text() != sqlite3_errstr(SQLITE_BUSY) ||
          std::chrono::steady_clock::now() >= deadline) {
        throw;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5 * std::min(attempt, 10)));
  }
}

StateStore StateStore::OpenPrepared(const config::ValidatedConfig& config) {
  const std::string& path = config.state_db;
  Database db = Database::OpenExisting(path);
  if (sqlite3_busy_timeout(db.handle(), kBusyTimeoutMs) != SQLITE_OK) throw Error::Sqlite(sqlite3_errmsg(db.handle()));
  db.Exec("PRAGMA foreign_keys=1");
  {
    ImmediateTransaction transaction(db);
    PrepareSchema(db, config);
    transaction.Commit();
  }
  // The mode SQLite reports back is not checked: a file that cannot switch keeps its mode.
  db.Prepare("PRAGMA journal_mode=WAL").Run();
  return StateStore(std::move(db));
}

void StateStore::InitializeForService(config::ValidatedConfig& config) {
  try {
    Open(config);
    return;
  } catch (const Error& e) {
    if (e.kind() != ErrorKind::kLibraryChanged || !config.discovered) throw;
  }
  std::string folder = ParentFolder(config.state_db);
  std::string candidate = (folder == "/" ? "" : folder) + "/state-" + config.source_identity + ".sqlite";
  config.state_db = config::resolve_state_path(candidate, config.zelkor_data_root, config.library_db);
  Open(config);
}

nlohmann::json StateStatus::ToJson() const {
  return nlohmann::json{{"library_id", library_id},
                        {"journal_mode", journal_mode},
                        {"schema_checked", schema_checked},
                        {"stage", stage},
                        {"media_tools_ready", media_tools_ready}};
}

}  // namespace zelkor::mcp::state
