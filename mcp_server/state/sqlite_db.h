// A thin RAII layer over the SQLite C API for the state store and the read-only library: one connection, prepared
// statements with numbered parameters, and an immediate transaction that rolls back unless it
// was committed. Every SQLite failure is thrown as Error::Sqlite with SQLite's own message.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zelkor::mcp::state {

class Statement {
 public:
  Statement(sqlite3* db, std::string_view sql);
  ~Statement();
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  Statement& Bind(int index, std::string_view text);
  Statement& Bind(int index, std::int64_t value);
  Statement& Bind(int index, const std::optional<std::string>& text);  // NULL when absent
  // Steps once; true when a row is available.
  bool Step();
  // Steps to the end, for statements without rows.
  void Run();

  std::string Text(int column) const;
  std::int64_t Int64(int column) const;
  bool IsNull(int column) const;
  bool IsText(int column) const;
  bool IsInteger(int column) const;

 private:
  [[noreturn]] void Fail() const;
  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
};

class Database {
 public:
  // Opens an existing file for reading and writing; SQLite may not create it.
  static Database OpenExisting(const std::string& path);
  // Opens an existing file read-only (the library, the image store), never created, with
  // query_only set and a 2000 ms busy timeout: the desktop application or the engine may be
  // writing it, and nothing here may.
  static Database OpenReadOnly(const std::string& path);
  Database(Database&& other) noexcept : db_(other.db_) { other.db_ = nullptr; }
  Database& operator=(Database&& other) noexcept;
  ~Database();

  void Exec(const std::string& sql);
  Statement Prepare(std::string_view sql) { return Statement(db_, sql); }
  // The single integer a pragma or query returns.
  std::int64_t QueryInt(std::string_view sql);
  bool InTransaction() const { return sqlite3_get_autocommit(db_) == 0; }
  // ROLLBACK when inside a transaction; errors are ignored (this runs on failure paths).
  void RollbackQuietly();
  sqlite3* handle() const { return db_; }

 private:
  explicit Database(sqlite3* db) : db_(db) {}
  static Database Open(const std::string& path, int flags);
  sqlite3* db_;
};

// BEGIN IMMEDIATE on construction; ROLLBACK on destruction unless Commit() succeeded. A failed
// COMMIT is rolled back as well before its error is thrown.
class ImmediateTransaction {
 public:
  explicit ImmediateTransaction(Database& db);
  ~ImmediateTransaction();
  ImmediateTransaction(const ImmediateTransaction&) = delete;
  ImmediateTransaction& operator=(const ImmediateTransaction&) = delete;
  void Commit();

 private:
  Database& db_;
  bool committed_ = false;
};

}  // namespace zelkor::mcp::state
