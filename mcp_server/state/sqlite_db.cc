#include "mcp_server/state/sqlite_db.h"

#include "mcp_server/common/error.h"

namespace zelkor::mcp::state {

Statement::Statement(sqlite3* db, std::string_view sql) : db_(db) {
  if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr) != SQLITE_OK) Fail();
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

void Statement::Fail() const { throw Error::Sqlite(sqlite3_errmsg(db_)); }

Statement& Statement::Bind(int index, std::string_view text) {
  if (sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT) != SQLITE_OK) {
    Fail();
  }
  return *this;
}

Statement& Statement::Bind(int index, std::int64_t value) {
  if (sqlite3_bind_int64(stmt_, index, value) != SQLITE_OK) Fail();
  return *this;
}

Statement& Statement::Bind(int index, const std::optional<std::string>& text) {
  if (text) return Bind(index, std::string_view(*text));
  if (sqlite3_bind_null(stmt_, index) != SQLITE_OK) Fail();
  return *this;
}

bool Statement::Step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  Fail();
}

void Statement::Run() {
  while (Step()) {
  }
}

std::string Statement::Text(int column) const {
  const auto* data = sqlite3_column_text(stmt_, column);
  int size = sqlite3_column_bytes(stmt_, column);
  return data == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(data), static_cast<std::size_t>(size));
}

std::int64_t Statement::Int64(int column) const { return sqlite3_column_int64(stmt_, column); }

bool Statement::IsNull(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }

bool Statement::IsText(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_TEXT; }

bool Statement::IsInteger(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_INTEGER; }

Database Database::OpenExisting(const std::string& path) { return Open(path, SQLITE_OPEN_READWRITE); }

Database Database::OpenReadOnly(const std::string& path) {
  Database db = Open(path, SQLITE_OPEN_READONLY);
  db.Exec("PRAGMA query_only=1");
  if (sqlite3_busy_timeout(db.db_, 2000) != SQLITE_OK) throw Error::Sqlite(sqlite3_errmsg(db.db_));
  return db;
}

Database Database::Open(const std::string& path, int flags) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    std::string message = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close(db);
    throw Error::Sqlite(message);
  }
  sqlite3_extended_result_codes(db, 0);
  return Database(db);
}

Database& Database::operator=(Database&& other) noexcept {
  if (this != &other) {
    sqlite3_close(db_);
    db_ = other.db_;
    other.db_ = nullptr;
  }
  return *this;
}

Database::~Database() { sqlite3_close(db_); }

void Database::Exec(const std::string& sql) {
  char* message = nullptr;
  if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
    std::string text = message != nullptr ? message : sqlite3_errmsg(db_);
    sqlite3_free(message);
    throw Error::Sqlite(text);
  }
}

std::int64_t Database::QueryInt(std::string_view sql) {
  Statement s = Prepare(sql);
  if (!s.Step()) throw Error::Sqlite("query returned no rows");
  return s.Int64(0);
}

void Database::RollbackQuietly() {
  if (InTransaction()) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
}

ImmediateTransaction::ImmediateTransaction(Database& db) : db_(db) { db_.Exec("BEGIN IMMEDIATE"); }

ImmediateTransaction::~ImmediateTransaction() {
  if (!committed_) db_.RollbackQuietly();
}

void ImmediateTransaction::Commit() {
  db_.Exec("COMMIT");
  committed_ = true;
}

}  // namespace zelkor::mcp::state
